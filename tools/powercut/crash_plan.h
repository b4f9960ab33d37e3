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
  bool writesPending;  // at the last cut: some write not yet durable
};

std::vector<Interval> SyncIntervals(const Recording& recording);

// Nothing unsynced kept; everything kept; every write torn, keeping its first
// and last sectors (a one-sector write: its size alone), everything else
// kept; the same with every write keeping what the first kept not; and a
// random selection.
enum class Selection {
  kNothingKept,
  kAllKept,
  kTornEnds,
  kTornMiddle,
  kRandom
};

struct PlannedState {
  size_t cut;
  size_t interval;
  Selection selection;
  uint64_t seed;  // of a random selection's fates
};

// The states that no run skips: each interval's two extremes, and the two
// tears of its writes when any is pending.
size_t RequiredStateCount(const std::vector<Interval>& intervals);

// The default number of states: the required ones and one random state per
// interval, at least 300.
size_t DefaultStateCount(const std::vector<Interval>& intervals);

// max(`count`, RequiredStateCount) states in ascending order of their cuts.
// Each interval gets its required states at its last cut, where the most is
// pending; the rest are random selections at random cuts, dealt to the
// intervals in turn. The same seed gives the same states.
std::vector<PlannedState> PlanStates(const std::vector<Interval>& intervals,
                                     size_t count, uint64_t seed);

// The intervals of which `plan` holds every required state.
size_t CoveredIntervals(const std::vector<Interval>& intervals,
                        const std::vector<PlannedState>& plan);

// The fate of each of `pending` (indices into the recording) in `state`.
std::vector<Fate> ChooseFates(const Recording& recording,
                              const StateBuilder& builder,
                              const std::vector<size_t>& pending,
                              const PlannedState& state);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_CRASH_PLAN_H
