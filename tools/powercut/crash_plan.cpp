/*
 * Splits a recording at its syncs, picks cuts from the resulting intervals and decides which
 * pending changes survive each cut. SyncIntervals feeds PlanStates, and ChooseFates later turns
 * one planned state into fates. All randomness stems from the seed given, so a run can be
 * repeated.
 */
#include "crash_plan.h"

#include <algorithm>
#include <random>

namespace powercut {

std::vector<Interval> SyncIntervals(const Recording& recording) {
  std::vector<Interval> intervals;
  // A cut of n means calls 0 to n-1 have run. Five calls with a sync at index 2 give {0, 2} and
  // {3, 5}.
  size_t first = 0;
  for (size_t n = 0; n < recording.ops.size(); ++n) {
    if (!IsSync(recording.ops[n])) continue;
    // The cut before the sync runs still belongs to the interval it ends.
    intervals.push_back({first, n});
    first = n + 1;
  }
  // Added even when nothing follows the last sync; an empty recording gives {0, 0}.
  intervals.push_back({first, recording.ops.size()});
  return intervals;
}

size_t DefaultStateCount(size_t intervals) {
  return std::max<size_t>(300, 3 * intervals);
}

std::vector<PlannedState> PlanStates(const std::vector<Interval>& intervals,
                                     size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<PlannedState> states;
  // A count of 10 over 20 intervals gives 5, so the extremes go to intervals 0, 4, 8, 12 and 16.
  size_t extremes = std::min(count / 2, intervals.size());
  for (size_t n = 0; n < extremes; ++n) {
    // Spread over all intervals when there are too few states for each.
    size_t interval = n * intervals.size() / extremes;
    size_t cut = intervals[interval].last;
    states.push_back({cut, interval, Selection::kNothingKept, 0});
    states.push_back({cut, interval, Selection::kAllKept, 0});
  }
  size_t next = intervals.empty() ? 0 : random() % intervals.size();
  while (states.size() < count) {
    const Interval& interval = intervals[next];
    std::uniform_int_distribution<size_t> cut(interval.first, interval.last);
    // Braces evaluate left to right, so the cut is always drawn before the seed.
    states.push_back({cut(random), next, Selection::kRandom, random()});
    next = (next + 1) % intervals.size();
  }
  std::stable_sort(states.begin(), states.end(),
                   [](const PlannedState& a, const PlannedState& b) {
                     return a.cut < b.cut;
                   });
  return states;
}

namespace {

Fate RandomFate(const Op& op, std::mt19937_64& random) {
  if (!CanTear(op)) {
    return {random() % 2 ? Fate::kKept : Fate::kLost, 0};
  }
  // Lost, kept and torn a third of the time each.
  uint64_t draw = random() % 6;
  if (draw < 2) return {Fate::kLost, 0};
  if (draw < 4) return {Fate::kKept, 0};
  // Only boundaries strictly inside the write count: with a unit of 512, 1000 bytes at 100 can
  // tear at 512 or 1024. The write must cross one, or the modulus below is zero.
  uint64_t firstBoundary = op.offset / kTearUnit + 1;
  uint64_t lastBoundary = (op.offset + op.bytes.size() - 1) / kTearUnit;
  uint64_t boundary =
      firstBoundary + random() % (lastBoundary - firstBoundary + 1);
  return {draw == 4 ? Fate::kFrontKept : Fate::kBackKept, boundary * kTearUnit};
}

}  // namespace

std::vector<Fate> ChooseFates(const Recording& recording,
                              const std::vector<size_t>& pending,
                              const PlannedState& state) {
  std::vector<Fate> fates(pending.size());
  if (state.selection == Selection::kNothingKept) return fates;
  if (state.selection == Selection::kAllKept) {
    for (Fate& fate : fates) fate.kind = Fate::kKept;
    return fates;
  }
  // A generator of its own makes a state's fates independent of the order in which states are
  // checked.
  std::mt19937_64 random(state.seed);
  for (size_t n = 0; n < pending.size(); ++n)
    fates[n] = RandomFate(recording.ops[pending[n]], random);
  return fates;
}

}  // namespace powercut
