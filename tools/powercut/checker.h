// The check of one crash state: in a fresh process, through the store, an R
// open of test.dbf, VrnVerifyContents(1), a full ascending traversal and
// lookups, compared with the contents the state may hold.
#ifndef VARNEL_TOOLS_POWERCUT_CHECKER_H
#define VARNEL_TOOLS_POWERCUT_CHECKER_H

#include <filesystem>
#include <string>
#include <vector>

#include "recording.h"
#include "workloads.h"

namespace powercut {

struct Candidate {
  std::string label;  // "close 3 (812 records)"
  const Contents* contents;
};

// What a state cut after `cut` calls may hold: the records of the last
// close that had returned 0, or of a close under way. Before the first close
// returns, the state before it, no records, may also refuse to open.
struct Expectation {
  std::vector<Candidate> candidates;
  bool refusalAllowed = false;

  std::string Describe() const;
};

Expectation ExpectationAt(const Recording& recording, size_t cut,
                          const Workload& workload);

// Says "" when `recording` is one the expectations can be judged by: the
// workload exited 0 and every close it marked returned 0.
std::string WorkloadFault(const Recording& recording, const Workload& workload);

struct Verdict {
  bool good = false;
  std::string held;  // what the store returned, in words
};

// Checks the state in `folder` in a child process; a child that crashes or
// runs past `timeoutSeconds` makes the state bad.
Verdict CheckState(const std::filesystem::path& folder,
                   const Expectation& expectation, unsigned timeoutSeconds);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_CHECKER_H
