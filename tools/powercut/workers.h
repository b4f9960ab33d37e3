// The checks of the planned states, shared among worker processes. Each
// worker has its own state builder and copies, takes every jobs-th state of
// the plan (so its cuts still ascend), and sends back each verdict; the
// results come out in the plan's order whatever the number of workers.
#ifndef VARNEL_TOOLS_POWERCUT_WORKERS_H
#define VARNEL_TOOLS_POWERCUT_WORKERS_H

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crash_plan.h"
#include "recording.h"
#include "report.h"
#include "workloads.h"

namespace powercut {

struct CheckSettings {
  std::filesystem::path scratch;  // the workers' folders go here
  std::filesystem::path keep;     // where bad states' files go, or ""
  unsigned timeoutSeconds = 120;  // of one state's check
  int jobs = 1;
};

// The default number of workers: the processors this process may use, at
// most four.
int DefaultJobs();

// Checks every state of `plan`; calls `done` once per state, in the plan's
// order, with nullptr for a good state, and with the smallest cause filled
// in for the first bad states. Returns "" or why the checks could not all be
// made.
std::string CheckStates(
    const Recording& recording, const Workload& workload,
    const std::vector<PlannedState>& plan, const CheckSettings& settings,
    const std::function<void(size_t number, const BadState* bad)>& done);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_WORKERS_H
