// Sweeps of power cuts: the workload runs once to count its syncs and
// writes, then once per cut point and per way of losing the unsynced
// writes. After the restart the file must open read-only, verify, hold
// either the last commit or the one under way, and take a new commit.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "workload.h"

namespace varnel_faults {
namespace {

struct PowerCutCase {
  const char* name;
  const Workload& (*workload)();
  Call at;  // kSync: before a sync takes effect; kWrite: during a write
  CutMode mode;
  uint64_t stride = 1;  // every stride-th call is a cut point
};

void PrintTo(const PowerCutCase& c, std::ostream* out) { *out << c.name; }

class PowerCutSweep : public testing::TestWithParam<PowerCutCase> {};

testing::AssertionResult SurvivesCut(const Workload& workload,
                                     const PowerCutCase& c, uint64_t k) {
  FaultyFileSystem fs;
  fs.CutAt(c.at, k, c.mode);
  Outcome out = RunWorkload(fs, workload);
  if (!fs.powerIsOut())
    return testing::AssertionFailure() << "the cut point was never reached";
  if (!out.interrupted || out.firstFailure != VRN_IO_ERROR)
    return testing::AssertionFailure() << "the call that lost power returned "
                                       << StatusName(out.firstFailure);
  fs.Restart();
  std::vector<State> allowed = {out.committed, out.attempted};
  size_t matched = 0;
  testing::AssertionResult holds = HoldsOneOf(fs, allowed, &matched);
  if (!holds) return holds;
  return TakesNewCommit(fs, allowed[matched]);
}

TEST_P(PowerCutSweep, FileHoldsACommit) {
  const PowerCutCase& c = GetParam();
  const Workload& workload = c.workload();
  const uint64_t total = CleanCallCount(workload, c.at);
  ASSERT_GT(total, 0u);

  uint64_t cases = 0;
  for (uint64_t k = 1; k <= total; k += c.stride) {
    SCOPED_TRACE("power cut at " + std::string(CallName(c.at)) + " " +
                 std::to_string(k) + " of " + std::to_string(total) + ", " +
                 CutModeName(c.mode));
    EXPECT_TRUE(SurvivesCut(workload, c, k));
    ++cases;
  }
  // The state after the whole workload survives a cut as well.
  FaultyFileSystem fs;
  Outcome out = RunWorkload(fs, workload);
  fs.Restart();
  EXPECT_TRUE(HoldsOneOf(fs, {out.committed})) << "after the last close";
  ++cases;
  std::printf("sweep %s power-cut-at-%s %s: %llu cases\n",
              workload.name.c_str(), CallName(c.at), CutModeName(c.mode),
              static_cast<unsigned long long>(cases));
}

const PowerCutCase kCases[] = {
    {"Depth2SyncDrop", SmallWorkload, Call::kSync, CutMode::kDropUnsynced},
    {"Depth2SyncDropTearLast", SmallWorkload, Call::kSync,
     CutMode::kDropUnsyncedTearLast},
    {"Depth2SyncKeepTearLast", SmallWorkload, Call::kSync,
     CutMode::kKeepUnsyncedTearLast},
    {"Depth2WriteDropTearLast", SmallWorkload, Call::kWrite,
     CutMode::kDropUnsyncedTearLast},
    {"Depth2WriteKeepTearLast", SmallWorkload, Call::kWrite,
     CutMode::kKeepUnsyncedTearLast},
    {"Depth3SyncDrop", DeepWorkload, Call::kSync, CutMode::kDropUnsynced},
    {"Depth3SyncDropTearLast", DeepWorkload, Call::kSync,
     CutMode::kDropUnsyncedTearLast},
    {"Depth3SyncKeepTearLast", DeepWorkload, Call::kSync,
     CutMode::kKeepUnsyncedTearLast},
    {"ReaderSyncDropTearLast", ReaderWorkload, Call::kSync,
     CutMode::kDropUnsyncedTearLast},
    {"ReaderWriteKeepTearLast", ReaderWorkload, Call::kWrite,
     CutMode::kKeepUnsyncedTearLast},
    {"SpillingSyncDrop", SpillingWorkload, Call::kSync, CutMode::kDropUnsynced},
    {"SpillingSyncKeepTearLast", SpillingWorkload, Call::kSync,
     CutMode::kKeepUnsyncedTearLast},
    {"SpillingWriteDropTearLast", SpillingWorkload, Call::kWrite,
     CutMode::kDropUnsyncedTearLast, 997},
    {"SpillingWriteKeepTearLast", SpillingWorkload, Call::kWrite,
     CutMode::kKeepUnsyncedTearLast, 991},
};

INSTANTIATE_TEST_SUITE_P(
    All, PowerCutSweep, testing::ValuesIn(kCases),
    CaseName());

}  // namespace
}  // namespace varnel_faults
