// workloads.h: the named workloads, each one timed on its own against the
// file that the workloads before it left.
#ifndef VARNEL_TOOLS_BENCH_WORKLOADS_H
#define VARNEL_TOOLS_BENCH_WORKLOADS_H

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "options.h"
#include "report.h"
#include "varnel.h"

namespace varnel_bench {

// Every workload's name, in the order of a default run.
std::vector<std::string> WorkloadNames();

// Whether the workload empties the file and fills it, so that the ones after
// it know what it holds; every run starts with one.
bool IsFill(const std::string& name);

// Runs one workload and returns its figures; the checks it draws count in
// `result.mismatches`. `contents` is what the file holds before, and after.
// `position` is the workload's place in the run, which varies its random
// order from that of the workloads before it.
Result RunWorkload(VrnDatabase* db, const Options& options,
                   const WorkloadRequest& request, size_t position,
                   Contents* contents);

}  // namespace varnel_bench

#endif  // VARNEL_TOOLS_BENCH_WORKLOADS_H
