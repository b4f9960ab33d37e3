// Processes killed with SIGKILL during a run of commits: the file must open
// at the last commit whose close returned, or at the one in progress, whole.
// (A kill before the close is a case of the conformance kit.)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "store_harness.h"

namespace varnel_test {
namespace {

constexpr int kKillPoints = 30;
constexpr int kMaxCommits = 1000;  // more than any kill point waits for
constexpr int kStepsPerCommit = 3000;
constexpr size_t kTargetSize = 20000;

// Every seventh commit is a T open that builds the tree again from nothing,
// so that kills also land in a commit that frees a whole tree.
int ModeOf(int commit) {
  return commit % 7 == 0 ? VRN_MODE_TRUNCATE : VRN_MODE_WRITE;
}

// One commit's changes, drawn from `seed` and `commit` alone and applied to
// `records`, and to the store when `db` is given: clustered runs of adds,
// ranges of deletes, which empty neighbouring leaves, and scattered changes.
// Run returns VRN_OK, or the first store status that `records` did not
// predict.
class CommitBatch {
 public:
  CommitBatch(uint64_t seed, int commit, Oracle& records, VrnDatabase* db)
      : rng_(seed * 1000003 + uint64_t(commit)),
        commit_(commit),
        records_(records),
        db_(db) {}

  int Run() {
    if (ModeOf(commit_) == VRN_MODE_TRUNCATE) {
      records_.clear();
      while (records_.size() < kTargetSize && rc_ == VRN_OK) AddRun(80);
    }
    for (int steps = 0; steps < kStepsPerCommit && rc_ == VRN_OK;) {
      // Leaning towards the target size keeps the tree from drifting away.
      uint64_t addShare = records_.size() < kTargetSize ? 55 : 30;
      uint64_t pick = rng_() % 100;
      int length = int(1 + rng_() % 80);
      if (pick < addShare) {
        AddRun(length);
      } else if (pick < 80) {
        DeleteRange(length);
      } else {
        ChangeScattered(length);
      }
      steps += length;
    }
    return rc_;
  }

 private:
  Key RandomKey() {
    return {int32_t(rng_() % 41) - 20, int32_t(rng_() % 2000001) - 1000000};
  }

  Oracle::iterator NearRandomKey() {
    auto it = records_.lower_bound(RandomKey());
    return it == records_.end() ? records_.begin() : it;
  }

  void Expect(int actual, int expected) {
    if (rc_ == VRN_OK && actual != expected)
      rc_ = actual == VRN_OK ? -1 : actual;
  }

  void AddRun(int length) {
    Key key = RandomKey();
    for (int i = 0; i < length; ++i, ++key[1]) {
      Data data = RandomData(rng_);
      auto [it, added] = records_.emplace(key, data);
      if (!added) it->second = data;
      if (!db_) continue;
      Expect(added ? VrnAddRecord(db_, key.data(), data.data())
                   : VrnChangeData(db_, key.data(), data.data()),
             VRN_OK);
    }
  }

  void DeleteRange(int length) {
    auto it = NearRandomKey();
    for (int i = 0; i < length && it != records_.end(); ++i) {
      if (db_) Expect(VrnDeleteRecord(db_, it->first.data()), VRN_OK);
      it = records_.erase(it);
    }
  }

  void ChangeScattered(int count) {
    for (int i = 0; i < count && !records_.empty(); ++i) {
      auto it = NearRandomKey();
      it->second = RandomData(rng_);
      if (db_) {
        Expect(VrnChangeData(db_, it->first.data(), it->second.data()), VRN_OK);
      }
    }
  }

  std::mt19937_64 rng_;
  int commit_;
  Oracle& records_;
  VrnDatabase* db_;
  int rc_ = VRN_OK;
};

Oracle StateAfter(const Oracle& base, uint64_t seed, int commits) {
  Oracle records = base;
  for (int commit = 1; commit <= commits; ++commit) {
    CommitBatch(seed, commit, records, nullptr).Run();
  }
  return records;
}

// The child's workload: one open, batch and close per commit, each close
// acknowledged through `acks` once it has returned.
int CommitUntilKilled(const std::string& path, const Oracle& base,
                      uint64_t seed, int acks) {
  Oracle records = base;
  for (int commit = 1; commit <= kMaxCommits; ++commit) {
    VrnDatabase db{};
    if (OpenStore(&db, path, ModeOf(commit)) != VRN_OK) return 1;
    if (CommitBatch(seed, commit, records, &db).Run() != VRN_OK) return 2;
    if (VrnClose(&db) != VRN_OK) return 3;
    if (!WriteInt(acks, commit)) return 4;
  }
  return 0;
}

class CrashTest : public StoreTest {};

// Kill points spread over commits 1 to 30, each at a different fraction of
// a commit's time past the last acknowledgement, so that kills land in the
// batch, in the page writes, in the syncs and in the meta write. After each
// the file must open read-only, pass the verifier, hold one of the two
// possible states, and take a further commit.
TEST_F(CrashTest, KilledDuringCommitsOpensAtACommit) {
  const uint64_t seed = TestSeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const Oracle base = RandomRecords(kTargetSize, rng);
  ASSERT_TRUE(WriteDatabase(dbPath(), base));
  const std::string baseBytes = ReadBytes(dbPath());
  auto commitTime = std::chrono::microseconds(3000);  // refined as acks come
  int inProgressSeen = 0;

  for (int point = 0; point < kKillPoints; ++point) {
    SCOPED_TRACE(testing::Message() << "kill point " << point);
    WriteBytes(dbPath(), baseBytes);
    Pipe acks;
    const std::string path = dbPath();
    pid_t child = StartChild([&]() {
      acks.CloseRead();
      return CommitUntilKilled(path, base, seed, acks.writeEnd());
    });
    ASSERT_GT(child, 0);
    acks.CloseWrite();

    int last = 0;
    auto start = std::chrono::steady_clock::now();
    while (last < point && ReadInt(acks.readEnd(), &last)) {
    }
    if (last > 0) {
      commitTime = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start) /
                   last;
    }
    std::this_thread::sleep_for(commitTime * ((point * 37) % 100) / 100);
    kill(child, SIGKILL);
    const int status = WaitChild(child);
    for (int ack = 0; ReadInt(acks.readEnd(), &ack);) last = ack;
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0)
        << "the child's workload failed with " << WEXITSTATUS(status)
        << " after commit " << last;

    Oracle committed = StateAfter(base, seed, last);
    VrnDatabase db{};
    ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_READ), VRN_OK);
    ASSERT_EQ(VrnVerifyContents(&db, 1), VRN_OK);
    Oracle found;
    ASSERT_EQ(ReadAscending(&db, &found), VRN_OK);
    ASSERT_EQ(VrnClose(&db), VRN_OK);
    if (found != committed) {
      CommitBatch(seed, last + 1, committed, nullptr).Run();
      ++inProgressSeen;
    }
    ASSERT_TRUE(FileHolds(dbPath(), committed))
        << "neither commit " << last << " nor commit " << last + 1;

    const int nextCommit = kMaxCommits + 1 + point;
    ASSERT_EQ(OpenStore(&db, dbPath(), ModeOf(nextCommit)), VRN_OK);
    ASSERT_EQ(CommitBatch(seed, nextCommit, committed, &db).Run(), VRN_OK);
    ASSERT_EQ(VrnClose(&db), VRN_OK);
    ASSERT_TRUE(FileHolds(dbPath(), committed)) << "the commit after recovery";
  }
  std::printf("%d of %d kills left the commit in progress durable\n",
              inProgressSeen, kKillPoints);
}

}  // namespace
}  // namespace varnel_test
