// Sweeps of failed calls: the workload runs once to count its reads, writes,
// syncs and truncates, then once for every k with the k-th call of one kind
// failing, either once or from then on. Each run must report VRN_IO_ERROR
// from the failing call and from every later change and close; the file
// must still open read-only, verify and hold the last commit (or, when the
// failing call was a write or a sync, possibly the commit under way, whose
// meta page may already be visible); after a power cut it must hold the
// last commit alone; and it must take a new commit afterwards.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "database.h"
#include "faulty_file_system.h"
#include "workload.h"

namespace varnel_faults {
namespace {

// The sweeps mean something only if the workload reaches its depth, and
// it must run clean to the state its oracle ends in.
struct WorkloadCase {
  const char* name;
  const Workload& (*workload)();
};

void PrintTo(const WorkloadCase& c, std::ostream* out) { *out << c.name; }

class WorkloadTest : public testing::TestWithParam<WorkloadCase> {};

TEST_P(WorkloadTest, ReachesItsDepthAndEndsInItsOracle) {
  const Workload& workload = GetParam().workload();
  FaultyFileSystem fs;
  Outcome out = RunWorkload(fs, workload, true);
  ASSERT_FALSE(out.interrupted) << StatusName(out.firstFailure);
  EXPECT_EQ(out.commitsDone, workload.commits.size());
  EXPECT_GE(out.deepest, workload.deepest);
  EXPECT_TRUE(HoldsOneOf(fs, {out.committed}));
  for (int i = 0; i < kCallKinds; ++i)
    std::printf("workload %s: %llu %s calls\n", workload.name.c_str(),
                static_cast<unsigned long long>(fs.count(Call(i))),
                CallName(Call(i)));
}

const WorkloadCase kWorkloads[] = {{"Depth2", SmallWorkload},
                                   {"Depth2Reader", ReaderWorkload},
                                   {"Depth3", DeepWorkload},
                                   {"Depth2Spilling", SpillingWorkload}};

INSTANTIATE_TEST_SUITE_P(
    All, WorkloadTest, testing::ValuesIn(kWorkloads),
    CaseName());

struct CallFailureCase {
  const char* name;
  const Workload& (*workload)();
  Call call;
  bool persistent;
  // Every `stride`-th k is run: 1 where every call is cheap enough to fail.
  uint64_t stride;
  // Of those, this shard runs every `shards`-th from the `shard`-th, so that
  // ctest -j can spread one sweep over several processes.
  uint64_t shard;
  uint64_t shards;
};

// A broken store fails at many k; the first few tell the story.
constexpr int kFailuresShown = 4;

void PrintTo(const CallFailureCase& c, std::ostream* out) { *out << c.name; }

class CallFailureSweep : public testing::TestWithParam<CallFailureCase> {};

// The failing call and everything after it in its commit report I/O errors.
testing::AssertionResult ReportsIoError(const Outcome& out) {
  if (out.firstFailure != VRN_IO_ERROR)
    return testing::AssertionFailure()
           << "the failing call returned " << StatusName(out.firstFailure);
  if (!out.notIoError.empty())
    return testing::AssertionFailure() << out.notIoError;
  return testing::AssertionSuccess();
}

// What the file may show once the disk works again, before any power cut.
// A failed write may have landed in part and a failed sync may have come
// after the meta page's write, so the commit under way may be visible:
// it is in doubt until a sync or a power cut settles it.
std::vector<State> VisibleStates(Call call, const Outcome& out) {
  std::vector<State> states = {out.committed};
  if (call == Call::kWrite || call == Call::kSync)
    states.push_back(out.attempted);
  return states;
}

// Runs the workload with the k-th call failing and checks the file as the
// disk recovers, then after a power cut, then as it takes one more commit.
testing::AssertionResult SurvivesThenPowerCut(const Workload& workload,
                                              const CallFailureCase& c,
                                              uint64_t k) {
  FaultyFileSystem fs;
  fs.FailAt(c.call, k, c.persistent);
  Outcome out = RunWorkload(fs, workload);
  fs.Heal();
  if (!out.interrupted) {
    // A T open does without the committed free list, since it frees every
    // committed page anyway; nothing else may go unnoticed.
    if (c.call != Call::kRead)
      return testing::AssertionFailure() << "the failed call went unnoticed";
    return HoldsOneOf(fs, {out.committed});
  }
  testing::AssertionResult reported = ReportsIoError(out);
  if (!reported) return reported;
  testing::AssertionResult visible = HoldsOneOf(fs, VisibleStates(c.call, out));
  if (!visible) return visible;
  fs.Restart();
  // Checking "no database" above made an empty one.
  std::vector<State> durable = {out.committed};
  if (!out.committed.exists) durable.push_back(State{true, {}});
  size_t matched = 0;
  testing::AssertionResult settled = HoldsOneOf(fs, durable, &matched);
  if (!settled) return settled << " (after a power cut)";
  return TakesNewCommit(fs, durable[matched]);
}

// The same fault, but the next commit builds on whatever the file shows
// while its in-doubt writes are still unsynced; a power cut after that
// commit must leave exactly what it committed.
testing::AssertionResult NextCommitIsDurable(const Workload& workload,
                                             const CallFailureCase& c,
                                             uint64_t k) {
  FaultyFileSystem fs;
  fs.FailAt(c.call, k, c.persistent);
  Outcome out = RunWorkload(fs, workload);
  fs.Heal();
  if (!out.interrupted) return testing::AssertionSuccess();
  std::vector<State> visible = VisibleStates(c.call, out);
  size_t matched = 0;
  testing::AssertionResult holds = HoldsOneOf(fs, visible, &matched);
  if (!holds) return holds;
  State next;
  testing::AssertionResult committed =
      TakesNewCommit(fs, visible[matched], &next);
  if (!committed) return committed;
  fs.Restart();
  return HoldsOneOf(fs, {next}) << " (after the next commit and a power cut)";
}

TEST_P(CallFailureSweep, LastCommitSurvives) {
  const CallFailureCase& c = GetParam();
  const Workload& workload = c.workload();
  const uint64_t total = CleanCallCount(workload, c.call);
  ASSERT_GT(total, 0u);

  uint64_t cases = 0;
  int failures = 0;
  for (uint64_t k = 1 + c.shard * c.stride; k <= total;
       k += c.shards * c.stride) {
    SCOPED_TRACE(std::string(CallName(c.call)) + " " + std::to_string(k) +
                 " of " + std::to_string(total) +
                 (c.persistent ? " fails from then on" : " fails once"));
    testing::AssertionResult result = SurvivesThenPowerCut(workload, c, k);
    if (result) result = NextCommitIsDurable(workload, c, k);
    EXPECT_TRUE(result);
    ++cases;
    if (!result && ++failures == kFailuresShown) break;
  }
  std::printf(
      "sweep %s %s-%s shard %llu/%llu: %llu cases (of %llu calls, "
      "every %llu-th)\n",
      workload.name.c_str(), CallName(c.call),
      c.persistent ? "persistent" : "once",
      static_cast<unsigned long long>(c.shard + 1),
      static_cast<unsigned long long>(c.shards),
      static_cast<unsigned long long>(cases),
      static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(c.stride));
}

const CallFailureCase kCases[] = {
    {"Depth2WriteOnce", SmallWorkload, Call::kWrite, false, 1, 0, 1},
    {"Depth2WriteFromThenOn", SmallWorkload, Call::kWrite, true, 1, 0, 1},
    {"Depth2SyncOnce", SmallWorkload, Call::kSync, false, 1, 0, 1},
    {"Depth2SyncFromThenOn", SmallWorkload, Call::kSync, true, 1, 0, 1},
    {"Depth2TruncateOnce", SmallWorkload, Call::kTruncate, false, 1, 0, 1},
    {"Depth2ReadOnceShard1", SmallWorkload, Call::kRead, false, 1, 0, 2},
    {"Depth2ReadOnceShard2", SmallWorkload, Call::kRead, false, 1, 1, 2},
    {"Depth2ReadFromThenOn", SmallWorkload, Call::kRead, true, 7, 0, 1},
    {"ReaderWriteOnce", ReaderWorkload, Call::kWrite, false, 1, 0, 1},
    {"ReaderSyncFromThenOn", ReaderWorkload, Call::kSync, true, 1, 0, 1},
    {"ReaderTruncateOnce", ReaderWorkload, Call::kTruncate, false, 1, 0, 1},
    {"ReaderReadOnce", ReaderWorkload, Call::kRead, false, 3, 0, 1},
    {"Depth3WriteOnceShard1", DeepWorkload, Call::kWrite, false, 1, 0, 2},
    {"Depth3WriteOnceShard2", DeepWorkload, Call::kWrite, false, 1, 1, 2},
    {"Depth3SyncOnce", DeepWorkload, Call::kSync, false, 1, 0, 1},
    {"Depth3TruncateOnce", DeepWorkload, Call::kTruncate, false, 1, 0, 1},
    {"Depth3ReadOnce", DeepWorkload, Call::kRead, false, 157, 0, 1},
    // Almost every call of the spilling workload writes or reads a page of
    // the transaction; a sample of them spreads over every commit.
    {"SpillingWriteOnce", SpillingWorkload, Call::kWrite, false, 997, 0, 1},
    {"SpillingWriteFromThenOn", SpillingWorkload, Call::kWrite, true, 1999, 0,
     1},
    {"SpillingReadOnce", SpillingWorkload, Call::kRead, false, 1009, 0, 1},
    {"SpillingSyncOnce", SpillingWorkload, Call::kSync, false, 1, 0, 1},
    {"SpillingTruncateOnce", SpillingWorkload, Call::kTruncate, false, 1, 0,
     1},
};

INSTANTIATE_TEST_SUITE_P(
    All, CallFailureSweep, testing::ValuesIn(kCases),
    CaseName());

// A T open that fails after creating the file leaves the file behind, and
// an open that retries finds it there, as an existing file. The commit of
// that open must still make the file's name durable, or a power cut after
// its successful close loses the whole database.
struct RetryCase {
  const char* name;
  Call failing;
  uint64_t nth;
  int retryMode;
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class RetryAfterFailedCreate : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryAfterFailedCreate, CommitSurvivesPowerCut) {
  const RetryCase& c = GetParam();
  FaultyFileSystem fs;
  fs.FailAt(c.failing, c.nth, false);
  std::unique_ptr<varnel::Database> db;
  ASSERT_EQ(varnel::Database::Open(fs, kDatabasePath, VRN_MODE_TRUNCATE,
                                   kLayout, &db),
            VRN_IO_ERROR);
  ASSERT_EQ(
      varnel::Database::Open(fs, kDatabasePath, c.retryMode, kLayout, &db),
      VRN_OK);
  const Key key = {1, 2};
  const Data data = {3, 4};
  ASSERT_EQ(db->Add(key.data(), data.data()), VRN_OK);
  ASSERT_EQ(db->Close(), VRN_OK);
  db.reset();
  fs.Restart();
  EXPECT_TRUE(HoldsOneOf(fs, {State{true, {{key, data}}}}));
}

// The creating open writes both meta pages, syncs, then syncs the directory.
const RetryCase kRetryCases[] = {
    {"TOpenAfterFailedWrite", Call::kWrite, 1, VRN_MODE_TRUNCATE},
    {"TOpenAfterFailedTruncate", Call::kTruncate, 1, VRN_MODE_TRUNCATE},
    {"WOpenAfterFailedSync", Call::kSync, 1, VRN_MODE_WRITE},
    {"WOpenAfterFailedDirectorySync", Call::kSync, 2, VRN_MODE_WRITE},
};

INSTANTIATE_TEST_SUITE_P(All, RetryAfterFailedCreate,
                         testing::ValuesIn(kRetryCases),
                         CaseName());

}  // namespace
}  // namespace varnel_faults
