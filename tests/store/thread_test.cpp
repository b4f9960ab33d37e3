// Readers in several threads of one process beside a writer in another, each
// on its own descriptor: every R open sees one commit whole; and writers in
// several threads that wait for each other with VARNEL_LOCK_WAIT. The records
// are accounts whose balances always sum to zero and a counter of commits;
// a writer moves money between two accounts and counts its commit. Built on
// its own, so that .ci/tsan can run it under ThreadSanitizer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "varnel.h"

namespace {

constexpr int kAccounts = 2000;
constexpr int kCommits = 150;
constexpr int kReaders = 3;
constexpr int kWriters = 4;
constexpr int kCommitsPerWriter = 40;
constexpr int32_t kCounterKey[2] = {1, 0};

int Open(VrnDatabase* db, const std::string& path, int mode) {
  return VrnOpen(db, path.c_str(), mode, 6, 2, 0, 7, 4, 0, 0);
}

// A walk of one open: the sum of the balances and the counter, or a
// failure. Nonzero status on any fault.
struct View {
  int64_t sum = 0;
  int64_t counter = -1;
  int accounts = 0;
};

int Walk(VrnDatabase* db, View* view) {
  *view = View{};
  int32_t key[2];
  int64_t data[2];
  int rc = VrnGetNextMinRecord(db, key, data, 1);
  for (; rc == VRN_OK; rc = VrnGetNextMinRecord(db, key, data, 0)) {
    if (key[0] == kCounterKey[0]) {
      view->counter = data[0];
    } else {
      view->sum += data[0];
      ++view->accounts;
    }
  }
  return rc == VRN_NO_MORE ? VRN_OK : rc;
}

// Reads until the writer is done; counts what broke the invariant.
void Read(const std::string& path, const std::atomic<bool>& done,
          std::atomic<int>* faults, std::atomic<int>* reads) {
  int64_t lastCounter = -1;
  while (!done.load()) {
    VrnDatabase db{};
    if (Open(&db, path, VRN_MODE_READ) != VRN_OK) {
      ++*faults;
      return;
    }
    View first, again;
    int rc = Walk(&db, &first);
    if (rc == VRN_OK) rc = Walk(&db, &again);
    bool whole = rc == VRN_OK && first.sum == 0 &&
                 first.accounts == kAccounts && first.counter >= lastCounter &&
                 again.sum == first.sum && again.counter == first.counter;
    if (!whole) ++*faults;
    lastCounter = first.counter;
    if (VrnClose(&db) != VRN_OK) ++*faults;
    ++*reads;
  }
}

// One commit: a transfer, and the counter one up.
int Transfer(const std::string& path, std::mt19937_64& rng) {
  VrnDatabase db{};
  int rc = Open(&db, path, VRN_MODE_WRITE);
  if (rc != VRN_OK) return rc;
  int64_t amount = int64_t(rng() % 1000);
  for (int side = 0; side < 2 && rc == VRN_OK; ++side) {
    const int32_t key[2] = {0, int32_t(rng() % kAccounts)};
    int64_t data[2];
    rc = VrnGetData(&db, key, data);
    data[0] += side == 0 ? -amount : amount;
    if (rc == VRN_OK) rc = VrnChangeData(&db, key, data);
  }
  int64_t counter[2];
  if (rc == VRN_OK) rc = VrnGetData(&db, kCounterKey, counter);
  ++counter[0];
  if (rc == VRN_OK) rc = VrnChangeData(&db, kCounterKey, counter);
  int closed = VrnClose(&db);
  return rc != VRN_OK ? rc : closed;
}

// The accounts, all at 0, and the counter at 0.
int CreateAccounts(const std::string& path) {
  VrnDatabase db{};
  int rc = Open(&db, path, VRN_MODE_TRUNCATE);
  if (rc != VRN_OK) return rc;
  for (int i = 0; i < kAccounts && rc == VRN_OK; ++i) {
    const int32_t key[2] = {0, i};
    const int64_t data[2] = {0, 0};
    rc = VrnAddRecord(&db, key, data);
  }
  const int64_t counter[2] = {0, 0};
  if (rc == VRN_OK) rc = VrnAddRecord(&db, kCounterKey, counter);
  int closed = VrnClose(&db);
  return rc != VRN_OK ? rc : closed;
}

// The file holds `commits` commits, its balances sum to 0 and it verifies.
void ExpectCommits(const std::string& path, int64_t commits) {
  VrnDatabase db{};
  ASSERT_EQ(Open(&db, path, VRN_MODE_READ), VRN_OK);
  View last;
  EXPECT_EQ(Walk(&db, &last), VRN_OK);
  EXPECT_EQ(last.counter, commits);
  EXPECT_EQ(last.sum, 0);
  EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_OK);
  EXPECT_EQ(VrnClose(&db), VRN_OK);
}

TEST(Threads, ReadersInSeveralThreadsSeeOneCommitBesideAWriter) {
  char folder[] = "/tmp/varnel-threads-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/accounts.dbf";
  ASSERT_EQ(CreateAccounts(path), VRN_OK);

  std::atomic<bool> done{false};
  std::atomic<int> faults{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back(Read, path, std::cref(done), &faults, &reads);
  std::mt19937_64 rng(20261224);
  int failed = VRN_OK;
  for (int commit = 1; commit <= kCommits && failed == VRN_OK; ++commit)
    failed = Transfer(path, rng);
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failed, VRN_OK);
  EXPECT_EQ(faults.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  ExpectCommits(path, kCommits);
  std::filesystem::remove_all(folder);
}

// A writer's commits, each retried while its wait runs out; counts the
// statuses other than VRN_OK and VRN_LOCKED, and the VRN_LOCKED ones.
void Write(const std::string& path, uint64_t seed, std::atomic<int>* faults,
           std::atomic<int>* locked) {
  std::mt19937_64 rng(seed);
  for (int commit = 0; commit < kCommitsPerWriter;) {
    int rc = Transfer(path, rng);
    if (rc == VRN_OK) ++commit;
    if (rc == VRN_LOCKED) ++*locked;
    if (rc != VRN_OK && rc != VRN_LOCKED) {
      ++*faults;
      return;
    }
  }
}

struct Waiting {
  const char* wait;
  bool mayRunOut;  // short enough that a writer meets VRN_LOCKED
};

class WaitingWriters : public testing::TestWithParam<Waiting> {};

// Writers in threads, each on its own descriptor, as in other processes:
// a wait without end blocks in the open, one with an end in a thread of its
// own, which one that runs out leaves behind to let go of the lock.
TEST_P(WaitingWriters, CommitAllTheirTransfers) {
  char folder[] = "/tmp/varnel-threads-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/accounts.dbf";
  ASSERT_EQ(CreateAccounts(path), VRN_OK);
  setenv("VARNEL_LOCK_WAIT", GetParam().wait, 1);
  std::atomic<int> faults{0}, locked{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back(Write, path, uint64_t(i), &faults, &locked);
  for (std::thread& writer : writers) writer.join();
  unsetenv("VARNEL_LOCK_WAIT");
  EXPECT_EQ(faults.load(), 0);
  if (!GetParam().mayRunOut) {
    EXPECT_EQ(locked.load(), 0);
  }
  ExpectCommits(path, int64_t(kWriters) * kCommitsPerWriter);
  std::filesystem::remove_all(folder);
}

const Waiting kWaits[] = {{"forever", false}, {"60000", false}, {"1", true}};

std::string WaitName(const testing::TestParamInfo<Waiting>& param) {
  return std::string("wait_") + param.param.wait;
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitingWriters, testing::ValuesIn(kWaits),
                         WaitName);

}  // namespace
