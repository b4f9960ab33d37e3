// final_check.h: what the file must hold once every process of a run has
// ended: a database that verifies, the ledger's invariant in both
// directions, and every commit that a process logged.
#ifndef VARNEL_TOOLS_STRESS_FINAL_CHECK_H
#define VARNEL_TOOLS_STRESS_FINAL_CHECK_H

#include <string>
#include <vector>

#include "ledger.h"
#include "processes.h"

namespace varnel_stress {

// The problems found, none when the file is sound; `counter` gets the
// counter record's data, `unknown` what became of the commits whose close
// never returned.
std::vector<std::string> FinalCheck(const RunContext& run, Data* counter,
                                    Unknown* unknown);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_FINAL_CHECK_H
