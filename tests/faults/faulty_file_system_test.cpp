// The rules of the faulty file system itself, since every sweep trusts
// them: a model that quietly persisted too much would let a store that
// loses data pass. Each case makes a file, does a few calls, cuts the power
// and compares what is left.

#include "faulty_file_system.h"
#include "workload.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "varnel.h"

namespace varnel_faults {
namespace {

using varnel::File;
using varnel::OpenKind;

constexpr const char* kPath = "/d/file";

int Write(File& file, uint64_t offset, const std::string& bytes) {
  // The cast is needed because iovec has no const form; WriteAt only copies from the buffer.
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return file.WriteAt(offset, &part, 1);
}

// A durable file of `size` bytes of 'a', open for writing.
std::unique_ptr<File> OpenDurable(FaultyFileSystem& fs, size_t size) {
  // Makes the name durable as well, so the file survives the restart without a directory sync.
  // Neither this nor Open is counted, so a case's first write is write 1.
  fs.SetImage(kPath, std::string(size, 'a'));
  std::unique_ptr<File> file;
  bool created;
  // An ASSERT would not compile here, as it returns from the function without a value.
  EXPECT_EQ(fs.Open(kPath, OpenKind::kWrite, {}, &file, &created), VRN_OK);
  return file;
}

struct ModelCase {
  const char* name;
  std::function<void(FaultyFileSystem& fs, File& file)> calls;
  std::string afterCut;  // the file's bytes after the power cut
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

const ModelCase kModelCases[] = {
    {"FullSyncPersistsDataAndSize",
     [](FaultyFileSystem&, File& f) {
       Write(f, 2, "bbbb");
       f.Sync(true);
     },
     "aabbbb"},
    {"DataSyncPersistsNoGrowth",
     [](FaultyFileSystem&, File& f) {
       // The write covers bytes 2 to 5 of a four-byte file: two bytes overwrite, two grow it. Only
       // the first two persist.
       Write(f, 2, "bbbb");
       f.Sync(false);
     },
     "aabb"},
    {"DataSyncThenFullSyncPersistsGrowth",
     [](FaultyFileSystem&, File& f) {
       Write(f, 2, "bbbb");
       f.Sync(false);
       // The data sync has left "bb" at 4 in the queue, and this sync persists it along with the
       // new size.
       f.Sync(true);
     },
     "aabbbb"},
    {"DataSyncPersistsNoTruncation",
     [](FaultyFileSystem&, File& f) {
       // Truncating to 8 grows the file, and a data sync leaves the durable size at 4.
       f.Truncate(8);
       f.Sync(false);
     },
     "aaaa"},
    {"UnsyncedWritesAreLost",
     [](FaultyFileSystem&, File& f) { Write(f, 0, "bb"); }, "aaaa"},
    {"FailedSyncLosesWritesForGood",
     [](FaultyFileSystem& fs, File& f) {
       Write(f, 0, "bb");
       fs.FailAt(Call::kSync, 1, false);
       f.Sync(true);
       // This sync succeeds, yet has nothing queued to persist; the current image alone still
       // shows "bb".
       f.Sync(true);
     },
     "aaaa"},
    {"FailedWriteLandsNothingBelowASector",
     [](FaultyFileSystem& fs, File& f) {
       fs.FailAt(Call::kWrite, 1, false);
       Write(f, 0, "bb");
       // Would persist whatever the failed write had landed, so "aaaa" shows that it landed
       // nothing.
       f.Sync(true);
     },
     "aaaa"},
};

class SyncRuleTest : public testing::TestWithParam<ModelCase> {};

TEST_P(SyncRuleTest, PowerCutLeavesWhatWasSynced) {
  FaultyFileSystem fs;
  std::unique_ptr<File> file = OpenDurable(fs, 4);
  GetParam().calls(fs, *file);
  file.reset();
  // No cut is planned in these cases, so this drops whatever is unsynced and copies the durable
  // image to the current one, which Image reads.
  fs.Restart();
  EXPECT_EQ(fs.Image(kPath), GetParam().afterCut);
}

INSTANTIATE_TEST_SUITE_P(All, SyncRuleTest, testing::ValuesIn(kModelCases),
                         CaseName());

TEST(FaultyFileSystemTest, TornWriteLandsWholeSectorsOfItsFirstHalf) {
  const std::string sector(512, 'a');
  // Half of five sectors is two and a half: two land.
  const std::string torn =
      std::string(2 * 512, 'b') + std::string(2 * 512, 'a');
  struct {
    CutMode mode;
    std::string afterCut;
  } const cases[] = {
      // The earlier unsynced write to the last sector is lost...
      {CutMode::kDropUnsyncedTearLast, torn + sector},
      // ...or lands, as the cut that keeps unsynced writes lets it.
      {CutMode::kKeepUnsyncedTearLast, torn + std::string(512, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CutModeName(c.mode));
    FaultyFileSystem fs;
    std::unique_ptr<File> file = OpenDurable(fs, 5 * 512);
    // Write 1 is the "c" sector below and write 2 the long one, which is torn.
    fs.CutAt(Call::kWrite, 2, c.mode);
    ASSERT_EQ(Write(*file, 4 * 512, std::string(512, 'c')), VRN_OK);
    // Of 2304 bytes, half is 1152, and 1024 land. The write also reaches 256 bytes into the last
    // sector, but that part is torn off, so the sector keeps its "c" or "a".
    EXPECT_EQ(Write(*file, 0, std::string(4 * 512 + 256, 'b')), VRN_IO_ERROR);
    EXPECT_EQ(file->Sync(true), VRN_IO_ERROR) << "the power is out";
    file.reset();
    fs.Restart();
    EXPECT_EQ(fs.Image(kPath), c.afterCut);
  }
}

TEST(FaultyFileSystemTest, NewFileNeedsItsDirectorySynced) {
  for (bool directorySynced : {false, true}) {
    FaultyFileSystem fs;
    std::unique_ptr<File> file;
    bool created = false;
    ASSERT_EQ(fs.Open(kPath, OpenKind::kCreate, {}, &file, &created), VRN_OK);
    EXPECT_TRUE(created);
    Write(*file, 0, "bb");
    // Persists the bytes but not the name, so without the directory sync the restart still erases
    // the file.
    file->Sync(true);
    if (directorySynced) fs.SyncDirectoryOf(kPath);
    file.reset();
    fs.Restart();
    EXPECT_EQ(fs.Exists(kPath), directorySynced);
  }
}

TEST(FaultyFileSystemTest, OneWriterAtATimeAndReadersBesideIt) {
  FaultyFileSystem fs;
  fs.SetImage(kPath, "aaaa");
  std::unique_ptr<File> reader, other, writer;
  bool created;
  ASSERT_EQ(fs.Open(kPath, OpenKind::kRead, {}, &reader, &created), VRN_OK);
  ASSERT_EQ(fs.Open(kPath, OpenKind::kWrite, {}, &writer, &created), VRN_OK);
  // `other` keeps this reading open through the two refused calls below, which do not touch it.
  EXPECT_EQ(fs.Open(kPath, OpenKind::kRead, {}, &other, &created), VRN_OK);
  EXPECT_EQ(fs.Open(kPath, OpenKind::kCreate, {}, &other, &created),
            VRN_LOCKED);
  EXPECT_EQ(fs.Open(kPath, OpenKind::kWrite, {}, &other, &created), VRN_LOCKED);
  // A restart drops every lock, and files from before it stay dead.
  fs.Restart();
  // Succeeds although `writer` is still open, because the restart cleared its lock. When `writer`
  // is destroyed, its old boot number keeps it from releasing this new one.
  EXPECT_EQ(fs.Open(kPath, OpenKind::kWrite, {}, &other, &created), VRN_OK);
  EXPECT_EQ(Write(*writer, 0, "b"), VRN_IO_ERROR);
}

TEST(FaultyFileSystemTest, ByteLocksBelongToTheirOpenAndEndWithARestart) {
  FaultyFileSystem fs;
  fs.SetImage(kPath, "aaaa");
  std::unique_ptr<File> first, second, third;
  bool created;
  ASSERT_EQ(fs.Open(kPath, OpenKind::kRead, {}, &first, &created), VRN_OK);
  ASSERT_EQ(fs.Open(kPath, OpenKind::kRead, {}, &second, &created), VRN_OK);
  ASSERT_EQ(fs.Open(kPath, OpenKind::kWrite, {}, &third, &created), VRN_OK);
  ASSERT_EQ(first->LockShared(40), VRN_OK);
  ASSERT_EQ(second->LockShared(7), VRN_OK);
  EXPECT_EQ(second->LockShared(40), VRN_OK) << "shared locks share a byte";
  uint64_t found;
  // Three locks are held now: `second` on 7, and both readers on 40.
  ASSERT_EQ(third->LowestLocked(0, 100, &found), VRN_OK);
  EXPECT_EQ(found, 7u);
  // Skips its own locks on 7 and 40 and stops at the one `first` holds on 40.
  ASSERT_EQ(second->LowestLocked(0, 100, &found), VRN_OK);
  EXPECT_EQ(found, 40u) << "an open's own lock is not another's";
  // The range stops short of 40, so this 40 is the end of the range and not the lock there.
  ASSERT_EQ(third->LowestLocked(8, 40, &found), VRN_OK);
  EXPECT_EQ(found, 40u) << "nothing in the range";
  // Drops the locks of `second` on 7 and 40; the one `first` holds on 40 must stay.
  second.reset();
  ASSERT_EQ(third->LowestLocked(0, 100, &found), VRN_OK);
  EXPECT_EQ(found, 40u) << "a closed open's locks are gone";
  ASSERT_EQ(first->Unlock(40), VRN_OK);
  ASSERT_EQ(third->LowestLocked(0, 100, &found), VRN_OK);
  EXPECT_EQ(found, 100u);
  // Left held on purpose: `first` is still open at the restart, so only the restart itself can
  // drop this lock.
  ASSERT_EQ(first->LockShared(3), VRN_OK);
  fs.Restart();
  ASSERT_EQ(fs.Open(kPath, OpenKind::kRead, {}, &second, &created), VRN_OK);
  ASSERT_EQ(second->LowestLocked(0, 100, &found), VRN_OK);
  EXPECT_EQ(found, 100u);
}

}  // namespace
}  // namespace varnel_faults
