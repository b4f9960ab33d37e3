// Which crash states to check: cut points spread over every interval
// between two syncs, and for each the fate of every change not yet durable.
#ifndef VARNEL_TOOLS_POWERCUT_CRASH_PLAN_H
#define VARNEL_TOOLS_POWERCUT_CRASH_PLAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recording.h"
#include "state_builder.h"

namespace powercut {

// The cuts after `first` .. `last` calls of the recording, which see the
// same syncs.
struct Interval {
  size_t first;
  size_t last;
};

std::vector<Interval> SyncIntervals(const Recording& recording);

enum class Selection { kNothingKept, kAllKept, kRandom };

struct PlannedState {
  size_t cut;
  size_t interval;
  Selection selection;
  uint64_t seed;  // of a random selection's fates
};

// The default number of states: three for each interval, at least 300.
size_t DefaultStateCount(size_t intervals);

// `count` states in ascending order of their cuts. Each interval gets its
// two extremes at its last cut, where the most is pending, while `count`
// allows; the rest are random selections at random cuts, dealt to the
// intervals in turn. The same seed gives the same states.
std::vector<PlannedState> PlanStates(const std::vector<Interval>& intervals,
                                     size_t count, uint64_t seed);

// The fate of each of `pending` (indices into the recording) in `state`.
std::vector<Fate> ChooseFates(const Recording& recording,
                              const std::vector<size_t>& pending,
                              const PlannedState& state);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_CRASH_PLAN_H
