// report.h: a run's figures, as text for people or as JSON for scripts, on
// standard output.
#ifndef VARNEL_TOOLS_STRESS_REPORT_H
#define VARNEL_TOOLS_STRESS_REPORT_H

#include <string>

#include "ledger.h"
#include "options.h"
#include "supervisor.h"

namespace varnel_stress {

void Report(const Options& options, const std::string& store,
            const Tally& tally, const Data& counter);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_REPORT_H
