// final_check.cpp: the file after the run.

#include "final_check.h"

#include <algorithm>
#include <chrono>

#include "commit_log.h"
#include "common/locked_retry.h"

namespace varnel_stress {

namespace {

// Every process has ended, so no lock of the run should be left; a store
// may still take a moment to notice that its holders died.
constexpr int kOpenAttempts = 500;
constexpr auto kOpenPause = std::chrono::milliseconds(10);

int OpenAtTheEnd(VrnDatabase* db, const std::string& path) {
  return varnel_tools::RetryWhileLocked(
      [&] { return OpenLedger(db, path, VRN_MODE_READ); }, kOpenAttempts,
      kOpenPause);
}

std::string StatusText(int rc) {
  return std::to_string(rc) + " (" + VrnStatusText(rc) + ")";
}

// Both walks of the file, the descending one turned around.
std::string WalkBothWays(VrnDatabase* db, Walk* ascending) {
  std::string broken = WalkAll(db, true, ascending);
  if (!broken.empty()) return "ascending: " + broken;
  Walk descending;
  broken = WalkAll(db, false, &descending);
  if (!broken.empty()) return "descending: " + broken;
  std::reverse(descending.begin(), descending.end());
  if (descending != *ascending) {
    return "the descending walk is not the ascending one turned around";
  }
  return "";
}

}  // namespace

std::vector<std::string> FinalCheck(const RunContext& run, Data* counter,
                                    Unknown* unknown) {
  VrnDatabase db{};
  int rc = OpenAtTheEnd(&db, run.path);
  if (rc != VRN_OK) {
    return {"the file after the run: VrnOpen in mode 'R' returned " +
            StatusText(rc)};
  }
  std::vector<std::string> problems;
  rc = VrnVerifyContents(&db, 1);
  if (rc != VRN_OK) {
    problems.push_back("the file after the run: VrnVerifyContents returned " +
                       StatusText(rc));
  }
  Walk walk;
  std::string broken = WalkBothWays(&db, &walk);
  if (broken.empty()) broken = CheckLedger(walk, run.slots, counter);
  VrnClose(&db);
  if (!broken.empty()) {
    problems.push_back("the file after the run: " + broken);
    return problems;
  }
  for (int64_t slot = 0; slot < run.slots; ++slot) {
    broken =
        CheckLogged(walk, slot, ReadCommitLog(LogPath(run, slot)), unknown);
    if (!broken.empty()) {
      problems.push_back("the file after the run lost a commit of process " +
                         std::to_string(slot) + ": " + broken);
    }
  }
  return problems;
}

}  // namespace varnel_stress
