// One long reader beside short readers that overlap, each living a few
// commits, so that some reader always lags the writer by a commit or a few.
// The long reader may hold back the pages of its own commit and no more: the
// file must stay near the size that the short readers alone give it, and
// once every reader is gone the same small commits must give the grown tail
// back. One thread drives it all by commit count on the in-memory file
// system, so that every run makes the same commits and opens.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <ostream>
#include <random>

#include "database.h"
#include "faulty_file_system.h"
#include "workload.h"

namespace varnel_faults {
namespace {

using varnel::Database;
using varnel::TreeStats;

constexpr uint64_t kSeed = 20240717;
constexpr int32_t kRecords = 2001;
constexpr uint64_t kMostChanges = 5;  // per commit, at least one
constexpr int kCommits = 1000;        // per phase
// A new short reader every kRenewEvery commits, the oldest of them closing,
// so that each lives kShortReaders * kRenewEvery commits.
constexpr int kShortReaders = 3;
constexpr int kRenewEvery = 8;

// The file's size and its held pages after a phase's last commit, and the
// most that any commit of the phase left.
struct Figures {
  uint64_t bytes = 0;
  uint64_t mostBytes = 0;
  uint32_t held = 0;
  uint32_t mostHeld = 0;
};

std::ostream& operator<<(std::ostream& out, const Figures& figures) {
  return out << figures.bytes << " bytes (at most " << figures.mostBytes
             << "), " << figures.held << " held pages (at most "
             << figures.mostHeld << ")";
}

testing::AssertionResult Failed(const char* what, int rc) {
  return testing::AssertionFailure() << what << ": " << StatusName(rc);
}

// The writer and the short readers beside it, on a database of their own.
class ReaderSchedule {
 public:
  ReaderSchedule() : rng_(kSeed) {}

  // Creates the database with kRecords records.
  testing::AssertionResult Fill();
  // An R open of the last commit, verified; `stats` counts the pages of
  // its tree, which a reader of that commit reaches.
  testing::AssertionResult OpenReader(std::unique_ptr<Database>* reader,
                                      TreeStats* stats);
  // `count` commits; with `shortReaders`, a short reader opens before
  // every kRenewEvery-th of them.
  testing::AssertionResult Run(int count, bool shortReaders, Figures* figures);
  void CloseShortReaders() { shortReaders_.clear(); }

 private:
  testing::AssertionResult RenewShortReader();
  testing::AssertionResult Commit();
  testing::AssertionResult Measure(Figures* figures);

  FaultyFileSystem fs_;
  std::mt19937_64 rng_;
  int commitsDone_ = 0;
  std::deque<std::unique_ptr<Database>> shortReaders_;
};

testing::AssertionResult ReaderSchedule::Fill() {
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs_, kDatabasePath, VRN_MODE_TRUNCATE, kLayout, &db);
  if (rc != VRN_OK) return Failed("the filling open", rc);
  const int64_t data[2] = {0, 0};
  for (int32_t i = 0; i < kRecords; ++i) {
    const int32_t key[2] = {i, 0};
    rc = db->Add(key, data);
    if (rc != VRN_OK) return Failed("an add", rc);
  }
  rc = db->Close();
  return rc == VRN_OK ? testing::AssertionSuccess()
                      : Failed("the filling close", rc);
}

testing::AssertionResult ReaderSchedule::OpenReader(
    std::unique_ptr<Database>* reader, TreeStats* stats) {
  int rc = Database::Open(fs_, kDatabasePath, VRN_MODE_READ, kLayout, reader);
  if (rc != VRN_OK) return Failed("a reader's open", rc);
  rc = (*reader)->Verify(stats);
  if (rc != VRN_OK)
    return Failed("a reader's verify", rc) << ": " << (*reader)->problem();
  return testing::AssertionSuccess();
}

testing::AssertionResult ReaderSchedule::RenewShortReader() {
  if (shortReaders_.size() == kShortReaders) shortReaders_.pop_front();
  TreeStats stats;
  shortReaders_.emplace_back();
  return OpenReader(&shortReaders_.back(), &stats);
}

// 1 to kMostChanges changes of random records to random data.
testing::AssertionResult ReaderSchedule::Commit() {
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs_, kDatabasePath, VRN_MODE_WRITE, kLayout, &db);
  if (rc != VRN_OK) return Failed("the writer's open", rc);
  const uint64_t changes = 1 + rng_() % kMostChanges;
  for (uint64_t i = 0; i < changes; ++i) {
    const int32_t key[2] = {int32_t(rng_() % kRecords), 0};
    const int64_t data[2] = {int64_t(rng_()), 0};
    rc = db->Change(key, data);
    if (rc != VRN_OK) return Failed("a change", rc);
  }
  rc = db->Close();
  if (rc != VRN_OK) return Failed("the writer's close", rc);
  ++commitsDone_;
  return testing::AssertionSuccess();
}

// The file's size, and the held pages of the last commit, which a reader
// opened on it verifies.
testing::AssertionResult ReaderSchedule::Measure(Figures* figures) {
  std::unique_ptr<varnel::File> file;
  bool created;
  int rc =
      fs_.Open(kDatabasePath, varnel::OpenKind::kRead, {}, &file, &created);
  if (rc == VRN_OK) rc = file->Size(&figures->bytes);
  if (rc != VRN_OK) return Failed("the file's size", rc);
  std::unique_ptr<Database> reader;
  TreeStats stats;
  testing::AssertionResult opened = OpenReader(&reader, &stats);
  if (!opened) return opened;
  figures->held = stats.heldPages;
  figures->mostBytes = std::max(figures->mostBytes, figures->bytes);
  figures->mostHeld = std::max(figures->mostHeld, figures->held);
  return testing::AssertionSuccess();
}

testing::AssertionResult ReaderSchedule::Run(int count, bool shortReaders,
                                             Figures* figures) {
  for (int i = 0; i < count; ++i) {
    if (shortReaders && commitsDone_ % kRenewEvery == 0) {
      testing::AssertionResult renewed = RenewShortReader();
      if (!renewed) return renewed << " before commit " << commitsDone_;
    }
    testing::AssertionResult step = Commit();
    if (step) step = Measure(figures);
    if (!step) return step << " at commit " << commitsDone_;
  }
  return testing::AssertionSuccess();
}

TEST(ReaderGrowth, LongReaderHoldsOnlyItsOwnCommit) {
  ReaderSchedule alone;
  Figures a;
  ASSERT_TRUE(alone.Fill());
  ASSERT_TRUE(alone.Run(kCommits, true, &a));

  ReaderSchedule beside;
  Figures b;
  ASSERT_TRUE(beside.Fill());
  std::unique_ptr<Database> longReader;
  TreeStats longView;
  ASSERT_TRUE(beside.OpenReader(&longReader, &longView));
  ASSERT_TRUE(beside.Run(kCommits, true, &b));
  longReader.reset();
  beside.CloseShortReaders();
  Figures c;
  ASSERT_TRUE(beside.Run(kCommits, false, &c));

  // The long reader's commit wrote its tree and its list pages; the later
  // commits free each of them once, and hold them while it lives.
  const uint32_t longReaderPages =
      longView.leaves + longView.branches + longView.freeListPages;
  const auto figures = testing::Message()
                       << "seed " << kSeed << ", " << kCommits
                       << " commits a phase\n  short readers alone: " << a
                       << "\n  beside a long reader of " << longReaderPages
                       << " pages: " << b << "\n  no reader after it: " << c;
  EXPECT_LE(b.bytes, 3 * a.bytes) << figures;
  // Beside the short readers' share, the long reader's held list takes a new
  // head page at each commit, which the short readers pin for their life.
  const uint32_t listMargin = kShortReaders * kRenewEvery;
  EXPECT_LE(b.held, longReaderPages + a.mostHeld + listMargin) << figures;
  EXPECT_LE(c.bytes, 2 * a.bytes) << figures;
}

}  // namespace
}  // namespace varnel_faults
