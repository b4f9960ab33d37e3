// The oracle run: many short sessions in random modes over a few thousand
// possible keys, so that adds meet stored keys and deletes missing ones, and
// every kind of step meets both.

#include "oracle.h"

namespace conformance {

namespace {

constexpr KeyRange kNarrowRange = {-3, 3, -400, 400};
constexpr int kSessions = 100;
constexpr int kStepsPerSession = 3000;

Verdict RandomOperations(const CaseContext& context) {
  OracleRun run(context.DatabasePath(), context.strict, context.seed,
                kNarrowRange, 1);
  const int modes[10] = {'T', 'R', 'R', 'R', 'W', 'W', 'W', 'W', 'W', 'W'};
  varnel_tools::Progress progress = context.ProgressOf(kSessions, "sessions");
  for (int session = 0; session < kSessions; ++session) {
    progress.Show(uint64_t(session));
    int mode = session == 0 ? 'T' : modes[run.rng()() % 10];
    Verdict verdict = run.Open(mode);
    for (int step = 0; verdict.passed() && step < kStepsPerSession; ++step) {
      verdict = run.RandomStep();
    }
    if (!verdict.passed()) return verdict;
    verdict = run.Close();
    if (!verdict.passed()) return verdict;
  }
  Verdict verdict = run.Open(VRN_MODE_READ);
  if (!verdict.passed()) return verdict;
  return run.Close();
}

}  // namespace

std::vector<Case> OracleCases() {
  return {
      {"oracle.random-operations", false,
       "300,000 random calls of every kind against a std::map of what must "
       "be stored, over 100 sessions in random modes (strict: named "
       "statuses, steps from any key and changes between steps too)",
       RandomOperations},
  };
}

}  // namespace conformance
