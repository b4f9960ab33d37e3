#include "crash_plan.h"

#include <algorithm>
#include <random>
#include <set>

namespace powercut {

namespace {

// Which files hold writes that no sync has covered yet, as the recording
// goes on; a range sync leaves its file counted, which costs at most two
// states that tear nothing.
class Unsynced {
 public:
  void Note(const Op& op) {
    if (IsDataChange(op) && !op.synchronous) dirty_.insert(op.node);
    if (op.kind == OpKind::kSyncFile) dirty_.erase(op.node);
    if (op.kind == OpKind::kSyncAll) dirty_.clear();
  }
  // At the cut before `next`: a synchronous write under way is pending too.
  bool Any(const Op* next) const {
    return !dirty_.empty() ||
           (next && IsDataChange(*next) && next->synchronous);
  }

 private:
  std::set<NodeId> dirty_;
};

constexpr Selection kRequired[] = {Selection::kNothingKept, Selection::kAllKept,
                                   Selection::kTornEnds,
                                   Selection::kTornMiddle};

size_t RequiredOf(const Interval& interval) {
  return interval.writesPending ? 4 : 2;
}

}  // namespace

std::vector<Interval> SyncIntervals(const Recording& recording) {
  std::vector<Interval> intervals;
  Unsynced unsynced;
  size_t first = 0;
  for (size_t n = 0; n < recording.ops.size(); ++n) {
    const Op& op = recording.ops[n];
    if (IsSync(op)) {
      // The cut before the sync runs still belongs to the interval it ends.
      intervals.push_back({first, n, unsynced.Any(&op)});
      first = n + 1;
    }
    unsynced.Note(op);
  }
  intervals.push_back({first, recording.ops.size(), unsynced.Any(nullptr)});
  return intervals;
}

size_t RequiredStateCount(const std::vector<Interval>& intervals) {
  size_t count = 0;
  for (const Interval& interval : intervals) count += RequiredOf(interval);
  return count;
}

size_t DefaultStateCount(const std::vector<Interval>& intervals) {
  return std::max<size_t>(300,
                          RequiredStateCount(intervals) + intervals.size());
}

std::vector<PlannedState> PlanStates(const std::vector<Interval>& intervals,
                                     size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<PlannedState> states;
  for (size_t n = 0; n < intervals.size(); ++n) {
    for (size_t k = 0; k < RequiredOf(intervals[n]); ++k)
      states.push_back({intervals[n].last, n, kRequired[k], 0});
  }
  size_t next = intervals.empty() ? 0 : random() % intervals.size();
  while (states.size() < count) {
    const Interval& interval = intervals[next];
    std::uniform_int_distribution<size_t> cut(interval.first, interval.last);
    states.push_back({cut(random), next, Selection::kRandom, random()});
    next = (next + 1) % intervals.size();
  }
  std::stable_sort(states.begin(), states.end(),
                   [](const PlannedState& a, const PlannedState& b) {
                     return a.cut < b.cut;
                   });
  return states;
}

size_t CoveredIntervals(const std::vector<Interval>& intervals,
                        const std::vector<PlannedState>& plan) {
  std::vector<size_t> found(intervals.size());
  for (const PlannedState& state : plan) {
    if (state.selection != Selection::kRandom &&
        state.cut == intervals[state.interval].last)
      ++found[state.interval];
  }
  size_t covered = 0;
  for (size_t n = 0; n < intervals.size(); ++n)
    covered += found[n] >= RequiredOf(intervals[n]) ? 1 : 0;
  return covered;
}

namespace {

// A proper subset of `count` sectors (count >= 2): a front, a back or a
// scatter, a third of the time each.
std::vector<bool> RandomTear(uint64_t count, std::mt19937_64& random) {
  std::vector<bool> kept(count);
  uint64_t shape = random() % 3;
  uint64_t boundary = 1 + random() % (count - 1);
  for (uint64_t n = 0; n < count; ++n) {
    if (shape == 0) kept[n] = n < boundary;
    if (shape == 1) kept[n] = n >= boundary;
    if (shape == 2) kept[n] = random() % 2 == 1;
  }
  // A scatter that kept all or none keeps all but one, or one.
  if (std::all_of(kept.begin(), kept.end(), [](bool k) { return k; }) ||
      std::none_of(kept.begin(), kept.end(), [](bool k) { return k; }))
    kept[random() % count] = !kept[0];
  return kept;
}

Fate RandomFate(const Op& op, bool changesSize, std::mt19937_64& random) {
  Fate fate;
  uint64_t sectors = SectorCount(op);
  // Lost, kept and torn a third of the time each where it can tear.
  uint64_t draw = random() % (sectors >= 2 ? 3 : 2);
  fate.kind = draw == 0 ? Fate::kLost : draw == 1 ? Fate::kKept : Fate::kTorn;
  if (fate.kind == Fate::kTorn) fate.sectors = RandomTear(sectors, random);
  fate.size = fate.kind != Fate::kLost;
  // A write that grows its file: a quarter of the time its size alone, or its
  // data alone.
  if (op.kind == OpKind::kWrite && changesSize && random() % 4 == 0)
    fate.size = !fate.size;
  return fate;
}

// Every write torn: its first and last sectors kept, or all the others.
Fate TornEverywhere(const Op& op, bool ends) {
  uint64_t count = SectorCount(op);
  if (count == 0) return kKeptFate;
  if (count == 1) return ends ? Fate{Fate::kLost, true, {}} : kKeptFate;
  std::vector<bool> kept(count, !ends);
  kept[0] = ends;
  if (count > 2) kept[count - 1] = ends;
  return TornFate(std::move(kept));
}

}  // namespace

std::vector<Fate> ChooseFates(const Recording& recording,
                              const StateBuilder& builder,
                              const std::vector<size_t>& pending,
                              const PlannedState& state) {
  std::vector<Fate> fates(pending.size());
  std::mt19937_64 random(state.seed);
  for (size_t n = 0; n < pending.size(); ++n) {
    const Op& op = recording.ops[pending[n]];
    switch (state.selection) {
      case Selection::kNothingKept:
        break;
      case Selection::kAllKept:
        fates[n] = kKeptFate;
        break;
      case Selection::kTornEnds:
      case Selection::kTornMiddle:
        fates[n] = TornEverywhere(op, state.selection == Selection::kTornEnds);
        break;
      case Selection::kRandom:
        fates[n] = RandomFate(op, builder.ChangesSize(pending[n]), random);
        break;
    }
  }
  return fates;
}

}  // namespace powercut
