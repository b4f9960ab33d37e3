// Writers that wait for each other with VARNEL_LOCK_WAIT: a second writer
// waits in the kernel and commits once the first closes, or is killed; one
// whose wait runs out gets VRN_LOCKED no sooner, and leaves the lock to the
// next; a reader never waits.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "store_harness.h"

namespace varnel_test {
namespace {

using conformance::StepChild;
using conformance::StepReport;
using Clock = std::chrono::steady_clock;

const Oracle kBase = {{{1, 1}, {10, 10}}, {{2, 2}, {20, 20}}};
const Key kHolderKey = {7, 7};
const Key kWaiterKey = {8, 8};
const Data kAdded = {70, 80};

// How long the parent looks for a waiter's blocked lock before it calls
// the waiter lost; a bound on a broken run, never a measure.
constexpr auto kLookLimit = std::chrono::seconds(30);

// Whether process `pid` has a blocked flock request, as /proc/locks lists
// one: "N: -> FLOCK  ADVISORY  WRITE <pid> <device:inode> 0 EOF".
bool WaitsForFlock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() > 5 && fields[1] == "->" && fields[2] == "FLOCK" &&
        fields[5] == std::to_string(pid))
      return true;
  }
  return false;
}

// Until the child waits in the kernel, or the limit passes.
bool SeenWaiting(pid_t pid) {
  for (auto limit = Clock::now() + kLookLimit; Clock::now() < limit;) {
    if (WaitsForFlock(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

Oracle With(Oracle records, const Key& key) {
  records.emplace(key, kAdded);
  return records;
}

// A writer in a child process, forked before anything opens the file, so
// that it holds no descriptor of another open. Its steps: it opens the file
// in `mode` with VARNEL_LOCK_WAIT set to `wait` and checks that it reads
// `expected`; it adds `key`; it closes.
class WriterChild {
 public:
  WriterChild(const std::string& path, int mode, const char* wait,
              const Oracle& expected, const Key& key)
      : child_({[=, this] { return Open(path, mode, wait, expected); },
                [=, this] { return Add(key); }, [this] { return Close(); }}) {}

  StepChild& steps() { return child_; }
  pid_t pid() const { return child_.pid(); }
  // Runs its next step, which must not wait, and gives its words.
  testing::AssertionResult Step() {
    StepReport report;
    if (!child_.Step(60, &report))
      return testing::AssertionFailure() << "the writer's step never ended";
    if (report.code != VRN_OK)
      return testing::AssertionFailure() << report.text;
    return testing::AssertionSuccess();
  }

 private:
  StepReport Open(const std::string& path, int mode, const char* wait,
                  const Oracle& expected) {
    setenv(varnel::kLockWaitVariable, wait, 1);
    int rc = OpenStore(&db_, path, mode);
    if (rc != VRN_OK)
      return {rc, "its open returned " + conformance::StatusText(rc)};
    testing::AssertionResult read = Holds(&db_, expected);
    return {read ? VRN_OK : -1, read ? "" : read.message()};
  }

  StepReport Add(const Key& key) {
    int rc = VrnAddRecord(&db_, key.data(), kAdded.data());
    return {rc, "its add returned " + conformance::StatusText(rc)};
  }

  StepReport Close() {
    int rc = VrnClose(&db_);
    return {rc, "its close returned " + conformance::StatusText(rc)};
  }

  VrnDatabase db_{};
  StepChild child_;
};

struct Waiting {
  int holder;
  int waiter;
  const char* wait;
};

class LockWaitTest : public StoreTest,
                     public testing::WithParamInterface<Waiting> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A child that ran its last step has ended: the word to stop that its
    // StepChild writes then must not end the test.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(WriteDatabase(dbPath(), kBase));
  }
  void TearDown() override {
    unsetenv(varnel::kLockWaitVariable);
    StoreTest::TearDown();
  }

  static Oracle Committed(int mode) {
    return mode == VRN_MODE_TRUNCATE ? Oracle{} : kBase;
  }

  // Opens the holder in `mode`, with kHolderKey added: what its close
  // commits.
  Oracle OpenHolder(VrnDatabase* holder, int mode) {
    EXPECT_EQ(OpenStore(holder, dbPath(), mode), VRN_OK);
    EXPECT_EQ(VrnAddRecord(holder, kHolderKey.data(), kAdded.data()), VRN_OK);
    return With(Committed(mode), kHolderKey);
  }

  // The waiter's open, which must still wait in the kernel.
  testing::AssertionResult Waits(WriterChild& waiter) {
    StepReport report;
    if (waiter.steps().Step(0, &report))
      return testing::AssertionFailure()
             << "the waiter's open returned beside the holder: " << report.text;
    if (!SeenWaiting(waiter.pid()))
      return testing::AssertionFailure() << "no blocked flock of the waiter";
    return testing::AssertionSuccess();
  }

  // The waiter's open, once it returns, then its add and close: the file
  // then holds what it read and its own record.
  void WaiterCommits(WriterChild& waiter, const Oracle& seen) {
    StepReport report;
    ASSERT_TRUE(waiter.steps().Finish(&report));
    ASSERT_EQ(report.code, VRN_OK) << report.text;
    ASSERT_TRUE(waiter.Step());
    ASSERT_TRUE(waiter.Step());
    EXPECT_TRUE(FileHolds(dbPath(), With(seen, kWaiterKey)));
  }
};

// Waits that outlast the test.
class LongWaitTest : public LockWaitTest {};
// Waits that run out while the holder holds the file.
class ShortWaitTest : public LockWaitTest {};

// The holder's commit comes first: the waiter reads it, and its own
// commit follows it.
TEST_P(LongWaitTest, SecondWriterWaitsAndCommitsAfterTheFirstCloses) {
  const Waiting& c = GetParam();
  Oracle holderCommit = With(Committed(c.holder), kHolderKey);
  Oracle seen = c.waiter == VRN_MODE_TRUNCATE ? Oracle{} : holderCommit;
  WriterChild waiter(dbPath(), c.waiter, c.wait, seen, kWaiterKey);
  ASSERT_TRUE(waiter.steps().started());
  VrnDatabase holder{};
  OpenHolder(&holder, c.holder);
  ASSERT_TRUE(Waits(waiter));
  ASSERT_EQ(VrnClose(&holder), VRN_OK);
  WaiterCommits(waiter, seen);
}

// A holder killed inside its transaction hands the lock on: the waiter
// reads the last commit, without the holder's change.
TEST_P(LongWaitTest, KilledHolderHandsTheLockOn) {
  const Waiting& c = GetParam();
  Oracle seen = Committed(c.waiter);
  WriterChild holder(dbPath(), c.holder, "0", Committed(c.holder), kHolderKey);
  WriterChild waiter(dbPath(), c.waiter, c.wait, seen, kWaiterKey);
  ASSERT_TRUE(holder.Step());
  ASSERT_TRUE(holder.Step());
  ASSERT_TRUE(Waits(waiter));
  kill(holder.pid(), SIGKILL);
  WaiterCommits(waiter, seen);
}

// In this process: the second open returns VRN_LOCKED, not before its wait
// is over; the waiting it left behind lets go of the lock, so that a writer
// with no end to its wait gets in once the holder closes; and a reader
// beside the holder is let in whatever the setting.
TEST_P(ShortWaitTest, WaitThatRunsOutReturnsLocked) {
  const Waiting& c = GetParam();
  VrnDatabase holder{};
  Oracle holderCommit = OpenHolder(&holder, c.holder);
  setenv(varnel::kLockWaitVariable, c.wait, 1);
  VrnDatabase second{};
  auto start = Clock::now();
  EXPECT_EQ(OpenStore(&second, dbPath(), c.waiter), VRN_LOCKED);
  EXPECT_GE(Clock::now() - start,
            std::chrono::milliseconds(std::stoll(c.wait)));
  setenv(varnel::kLockWaitVariable, "forever", 1);
  VrnDatabase reader{};
  ASSERT_EQ(OpenStore(&reader, dbPath(), VRN_MODE_READ), VRN_OK);
  EXPECT_EQ(VrnClose(&reader), VRN_OK);
  ASSERT_EQ(VrnClose(&holder), VRN_OK);
  ASSERT_EQ(OpenStore(&second, dbPath(), VRN_MODE_WRITE), VRN_OK);
  EXPECT_TRUE(Holds(&second, holderCommit));
  EXPECT_EQ(VrnClose(&second), VRN_OK);
}

std::string WaitingName(const testing::TestParamInfo<Waiting>& info) {
  return std::string(1, char(info.param.holder)) + "_then_" +
         char(info.param.waiter) + "_waiting_" + info.param.wait;
}

// A wait without end blocks in the open itself, one with an end in a thread
// of its own: both, with T and W on either side.
const Waiting kLongWaits[] = {
    {VRN_MODE_WRITE, VRN_MODE_WRITE, "forever"},
    {VRN_MODE_WRITE, VRN_MODE_WRITE, "60000"},
    {VRN_MODE_TRUNCATE, VRN_MODE_WRITE, "60000"},
    {VRN_MODE_WRITE, VRN_MODE_TRUNCATE, "forever"},
};
INSTANTIATE_TEST_SUITE_P(Writers, LongWaitTest, testing::ValuesIn(kLongWaits),
                         WaitingName);

const Waiting kShortWaits[] = {
    {VRN_MODE_WRITE, VRN_MODE_WRITE, "300"},
    {VRN_MODE_TRUNCATE, VRN_MODE_WRITE, "1"},
    {VRN_MODE_WRITE, VRN_MODE_TRUNCATE, "50"},
};
INSTANTIATE_TEST_SUITE_P(Writers, ShortWaitTest, testing::ValuesIn(kShortWaits),
                         WaitingName);

}  // namespace
}  // namespace varnel_test
