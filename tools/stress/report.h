// report.h: a run's figures, as text for people or as JSON for scripts, on
// standard output.
#ifndef VARNEL_TOOLS_STRESS_REPORT_H
#define VARNEL_TOOLS_STRESS_REPORT_H

#include <string>

#include "ledger.h"
#include "options.h"
#include "supervisor.h"

namespace varnel_stress {

// Whether the run checked anything: only a commit puts the ledger's invariant
// and the commit logs to the test. A run in which no commit returned (the
// long readers of a store whose readers keep writers out) checked the ledger
// as it was created, which any store passes.
bool CommitChecked(const Tally& tally, const Data& counter);

// What CommitChecked false means, in a line: no commit returned, and so the
// ledger's invariant and the commit logs were not checked.
std::string NothingChecked(const Options& options, const Tally& tally);

void Report(const Options& options, const std::string& store,
            const Tally& tally, const Data& counter);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_REPORT_H
