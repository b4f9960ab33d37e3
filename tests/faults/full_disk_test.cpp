// A real full disk: a small tmpfs, mounted in a mount namespace of this
// process alone, is filled to several levels of free space before a commit
// that needs more. The store must report VRN_IO_ERROR (ENOSPC) from the
// close, keep its last commit, and commit again once there is room. It runs
// on the operating system's own file layer, so it needs the right to mount
// (root); without it the test is skipped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "workload.h"

namespace varnel_faults {
namespace {

using varnel::Database;

constexpr const char* kDiskSize = "size=4m";
constexpr off_t kPage = off_t(varnel::kPageSize);

// Fills the file system of `path` until a write fails with ENOSPC, then
// gives `room` bytes back. Returns false when the disk does not fill up.
bool FillLeaving(const std::string& path, off_t room) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20, 'x');
  for (size_t size = chunk.size(); size >= size_t(kPage); size /= 2)
    while (write(fd, chunk.data(), size) == ssize_t(size)) {
    }
  bool full = errno == ENOSPC;
  struct stat info;
  bool shrunk = fstat(fd, &info) == 0 && info.st_size >= room &&
                ftruncate(fd, info.st_size - room) == 0;
  close(fd);
  return full && shrunk;
}

class FullDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::TempDir() + "faults-disk-XXXXXX";
    ASSERT_NE(mkdtemp(folder_.data()), nullptr) << std::strerror(errno);
    // A private mount namespace: the tmpfs goes away with this process
    // even if the test dies before it unmounts.
    if (unshare(CLONE_NEWNS) == 0)
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, kDiskSize) != 0) {
      int error = errno;
      rmdir(folder_.c_str());
      folder_.clear();
      // A loop-mounted image would need the same right.
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(error)
                   << "): the full-disk test needs root";
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    if (!folder_.empty()) rmdir(folder_.c_str());
  }

  std::string PathOf(const char* name) const { return folder_ + "/" + name; }

  std::string folder_;
  bool mounted_ = false;
};

// Plays `commits` on the database at `path`, which holds `start`.
Outcome Play(const std::string& path, const std::vector<Commit>& commits,
             const State& start,
             size_t cacheBytes = varnel::kDefaultCacheBytes) {
  return RunWorkload(varnel::PosixFileSystem(),
                     Workload{"full-disk", commits, 0, cacheBytes}, false,
                     start, path);
}

TEST_F(FullDiskTest, CommitFailsAndFileKeepsItsLastCommit) {
  varnel::FileSystem& fs = varnel::PosixFileSystem();
  const std::string path = PathOf("full.dbf");
  const std::string filler = PathOf("filler");
  WorkloadBuilder build(20240604);
  build.Open(VRN_MODE_TRUNCATE);
  build.AddRandom(3000);
  Outcome first = Play(path, build.Take(), State{});
  ASSERT_FALSE(first.interrupted) << StatusName(first.firstFailure);
  // A commit of about 170 new pages, far more than any level leaves.
  build.Open(VRN_MODE_WRITE);
  build.AddRandom(20000);
  build.DeleteSome(500);
  const std::vector<Commit> big = build.Take();

  uint64_t cases = 0;
  // With a tiny cache the disk fills while pages are written out before
  // the commit, and the change that spilled them reports it.
  for (size_t cacheBytes : {varnel::kDefaultCacheBytes, kTinyCacheBytes}) {
    for (off_t room : {off_t(0), kPage, 3 * kPage, 16 * kPage, 64 * kPage}) {
      SCOPED_TRACE(std::to_string(room / kPage) + " pages left free, cache " +
                   std::to_string(cacheBytes));
      ASSERT_TRUE(FillLeaving(filler, room)) << "the disk does not fill up";
      Outcome out = Play(path, big, first.committed, cacheBytes);
      EXPECT_TRUE(out.interrupted) << "the commit fitted";
      EXPECT_EQ(out.firstFailure, VRN_IO_ERROR)
          << StatusName(out.firstFailure);
      EXPECT_TRUE(FileHoldsOneOf(fs, path, {first.committed}));
      ++cases;
    }
  }
  ASSERT_EQ(unlink(filler.c_str()), 0);
  Outcome out = Play(path, big, first.committed);
  ASSERT_FALSE(out.interrupted) << StatusName(out.firstFailure);
  EXPECT_TRUE(FileHoldsOneOf(fs, path, {out.committed}))
      << "once there is room again";
  std::printf("sweep full-disk commit: %llu cases\n",
              static_cast<unsigned long long>(cases));
}

TEST_F(FullDiskTest, CreateFailsWithoutRoom) {
  const std::string path = PathOf("new.dbf");
  const std::string filler = PathOf("filler");
  ASSERT_TRUE(FillLeaving(filler, 0)) << "the disk does not fill up";
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::Open(varnel::PosixFileSystem(), path.c_str(),
                           VRN_MODE_TRUNCATE, kLayout, &db),
            VRN_IO_ERROR);
  db.reset();
  ASSERT_EQ(unlink(filler.c_str()), 0);
  // Not a database yet, and a T open makes it one once there is room.
  EXPECT_TRUE(FileHoldsOneOf(varnel::PosixFileSystem(), path, {State{}}));
}

}  // namespace
}  // namespace varnel_faults
