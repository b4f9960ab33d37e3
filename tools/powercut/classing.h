// Every bad state of a run classed by its smallest cause, for a bounded
// number of checks: the bad states are grouped by what the store returned,
// the first of each group is searched (cause.h), the others confirm one of
// the causes found by checking only its choices, and what none confirms is
// searched in the next round; after the last round each state left gets a
// smaller search of its own.
#ifndef VARNEL_TOOLS_POWERCUT_CLASSING_H
#define VARNEL_TOOLS_POWERCUT_CLASSING_H

#include <string>
#include <vector>

#include "recording.h"
#include "report.h"
#include "workers.h"
#include "workloads.h"

namespace powercut {

// Fills in the cause of every state of `bads`, whose cuts ascend, with the
// workers of `settings`. Returns "" or why the checks could not be made.
std::string ClassBadStates(const Recording& recording, const Workload& workload,
                           const CheckSettings& settings,
                           std::vector<BadState>& bads);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_CLASSING_H
