// Readers beside the writer, across processes: a reader keeps the commit it
// opened on through the writer's commits, including T's emptying; the pages
// it can reach wait while it lives, and once it is gone, closed or killed,
// the writer reuses them.

#include <sys/stat.h>

#include <random>
#include <string>

#include "store_harness.h"

namespace varnel_test {
namespace {

constexpr size_t kRecords = 3000;
constexpr int kChangesPerCommit = 10;

uint64_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// One W commit of kChangesPerCommit changes near one key, so that a few
// leaves are copied and their old pages freed: a delete, an add in its
// place, and changes. Mode T every `truncateEvery` commits (0: never)
// empties the file and writes a few records anew.
testing::AssertionResult Commit(const std::string& path, Oracle& oracle,
                                std::mt19937_64& rng, int truncateEvery,
                                int commit) {
  bool truncate = truncateEvery > 0 && commit % truncateEvery == 0;
  VrnDatabase db{};
  int rc = OpenStore(&db, path, truncate ? VRN_MODE_TRUNCATE : VRN_MODE_WRITE);
  if (rc != VRN_OK) return testing::AssertionFailure() << "open: " << rc;
  if (truncate) oracle.clear();
  for (int i = 0; i < kChangesPerCommit && rc == VRN_OK; ++i) {
    Key key = {int32_t(rng() % 500), int32_t(rng() % 64)};
    Data data = RandomData(rng);
    auto stored = oracle.find(key);
    if (stored == oracle.end()) {
      rc = VrnAddRecord(&db, key.data(), data.data());
      oracle.emplace(key, data);
    } else if (i % 3 == 0) {
      rc = VrnDeleteRecord(&db, key.data());
      oracle.erase(stored);
    } else {
      rc = VrnChangeData(&db, key.data(), data.data());
      stored->second = data;
    }
  }
  int closed = VrnClose(&db);
  if (rc != VRN_OK || closed != VRN_OK)
    return testing::AssertionFailure()
           << "commit " << commit << ": " << rc << ", close " << closed;
  return testing::AssertionSuccess();
}

testing::AssertionResult Commits(const std::string& path, Oracle& oracle,
                                 uint64_t seed, int count,
                                 int truncateEvery = 0) {
  std::mt19937_64 rng(seed);
  for (int commit = 1; commit <= count; ++commit) {
    testing::AssertionResult done =
        Commit(path, oracle, rng, truncateEvery, commit);
    if (!done) return done;
  }
  return testing::AssertionSuccess();
}

class ReaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::mt19937_64 rng(20261224);
    for (int i = 0; i < int(kRecords); ++i)
      base_.emplace(Key{int32_t(rng() % 500), int32_t(rng() % 64)},
                    RandomData(rng));
    ASSERT_TRUE(WriteDatabase(dbPath(), base_));
  }
  Oracle base_;
};

// A thousand commits free the pages the reader reads and would take them
// again at once; every fifth one is a T. The file grows by the new pages
// while the reader lives, no more than the commits wrote, and once the
// reader has closed, later commits reuse what it held back.
TEST_F(ReaderTest, AReaderInAChildKeepsItsSnapshotThroughAThousandCommits) {
  ReaderChild reader(dbPath(), base_);
  ASSERT_TRUE(reader.reading());
  const uint64_t before = FileSize(dbPath());
  Oracle oracle = base_;
  EXPECT_TRUE(Commits(dbPath(), oracle, 7, 1000, 5));
  const uint64_t held = FileSize(dbPath());
  ASSERT_TRUE(reader.Finish()) << "the reader's view changed";
  // Each commit copies at most a path of three pages per change and writes
  // a page of each list; a T writes its records anew.
  const uint64_t written = 1000 * (3 * kChangesPerCommit + 3) * kPageSize;
  EXPECT_GT(held, before) << "pages the reader reaches were reused";
  EXPECT_LE(held - before, written);
  EXPECT_TRUE(Commits(dbPath(), oracle, 8, 200));
  EXPECT_LE(FileSize(dbPath()), held)
      << "the file kept growing after the reader closed";
  EXPECT_TRUE(FileHolds(dbPath(), oracle));
}

// A reader holds back only what its own commit reaches: beside a reader of
// the first commit, commits reuse the pages that they write and free, and
// the file stops growing. A reader of a later commit still keeps its view,
// though its pages were written after the first reader's commit.
TEST_F(ReaderTest, AReaderHoldsBackOnlyThePagesItsCommitReaches) {
  ReaderChild first(dbPath(), base_);
  ASSERT_TRUE(first.reading());
  Oracle oracle = base_;
  ASSERT_TRUE(Commits(dbPath(), oracle, 10, 50));
  ReaderChild later(dbPath(), oracle);
  ASSERT_TRUE(later.reading());
  ASSERT_TRUE(Commits(dbPath(), oracle, 11, 100));
  EXPECT_TRUE(later.Finish()) << "pages the later reader reaches were reused";
  ASSERT_TRUE(Commits(dbPath(), oracle, 12, 100));
  const uint64_t settled = FileSize(dbPath());
  ASSERT_TRUE(Commits(dbPath(), oracle, 13, 500));
  // The records grow too; holding back what the commits free would grow
  // the file by about a third of what they write.
  const uint64_t written = 500 * (3 * kChangesPerCommit + 3) * kPageSize;
  EXPECT_LE(FileSize(dbPath()), settled + written / 16)
      << "the file grew with the commits";
  EXPECT_TRUE(first.Finish()) << "the first reader's view changed";
  EXPECT_TRUE(FileHolds(dbPath(), oracle));
}

// The same commits after a reader that was killed mid-read leave the file
// exactly as they leave it with no reader at all; after one that still
// lives, larger.
TEST_F(ReaderTest, AKilledReaderStopsHoldingPages) {
  const std::string start = ReadBytes(dbPath());
  Oracle oracle = base_;
  ASSERT_TRUE(Commits(dbPath(), oracle, 9, 300));
  const uint64_t alone = FileSize(dbPath());
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed reader" : "live reader");
    WriteBytes(dbPath(), start);
    ReaderChild reader(dbPath(), base_);
    ASSERT_TRUE(reader.reading());
    if (kill) reader.Kill();
    oracle = base_;
    ASSERT_TRUE(Commits(dbPath(), oracle, 9, 300));
    if (kill) {
      EXPECT_EQ(FileSize(dbPath()), alone);
    } else {
      EXPECT_GT(FileSize(dbPath()), alone);
      EXPECT_TRUE(reader.Finish());
    }
    EXPECT_TRUE(FileHolds(dbPath(), oracle));
  }
}

}  // namespace
}  // namespace varnel_test
