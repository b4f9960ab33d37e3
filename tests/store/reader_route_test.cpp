// Readers that reach the database by another route than the writer's path,
// and whatever lies at the database's path plus ".lock". A reader that the
// store lets in reads exactly the commit it opened on, through commits that
// rewrite every record, or its open is refused; nothing at that path, and
// no reader of another user, changes what any other open returns. Readers
// run in children, which may take a mount namespace or a user of their own.

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store_harness.h"

namespace varnel_test {
namespace {

using conformance::StatusText;
using conformance::Verdict;

// Enough records that commits which rewrite every one of them take again
// the pages of a reader that the writer does not know of.
constexpr size_t kRecords = 3000;
constexpr int kRewrites = 3;

// `count` rewrites of every record of `base`, each with new data.
std::vector<Oracle> Rewrites(const Oracle& base, int count) {
  std::mt19937_64 rng(TestSeed() + 1);
  std::vector<Oracle> rewrites;
  Oracle next = base;
  for (int i = 0; i < count; ++i) {
    for (auto& record : next) record.second = RandomData(rng);
    rewrites.push_back(next);
  }
  return rewrites;
}

// One W session that gives every record its data in `next`, which holds
// the stored keys; committed by its close.
testing::AssertionResult Rewrite(const std::string& path, const Oracle& next) {
  VrnDatabase db{};
  int rc = OpenStore(&db, path, VRN_MODE_WRITE);
  if (rc != VRN_OK)
    return testing::AssertionFailure()
           << "the W open returned " << StatusText(rc);
  for (auto at = next.begin(); at != next.end() && rc == VRN_OK; ++at)
    rc = VrnChangeData(&db, at->first.data(), at->second.data());
  int closed = VrnClose(&db);
  if (rc != VRN_OK || closed != VRN_OK)
    return testing::AssertionFailure() << "a change returned " << StatusText(rc)
                                       << ", the close " << StatusText(closed);
  return testing::AssertionSuccess();
}

testing::AssertionResult RewriteAll(const std::string& path,
                                    const std::vector<Oracle>& rewrites) {
  for (const Oracle& next : rewrites) {
    testing::AssertionResult done = Rewrite(path, next);
    if (!done) return done;
  }
  return testing::AssertionSuccess();
}

std::string ErrorText(int error) { return std::strerror(error); }

// With the default cache a reader keeps every page of a few thousand
// records in its own memory and would never see one reused; with a few
// pages it reads them from the file again, as a reader of a large file does.
ReaderSetting WithSmallCache(ReaderSetting setting) {
  setting.enter = [enter = setting.enter] {
    return setenv("VARNEL_CACHE_SIZE", "32K", 1) == 0 && enter();
  };
  return setting;
}

// --- Routes and what lies at the lock path --------------------------------

enum class RouteKind { kPlainPath, kSymlink, kHardLink, kReadOnlyView };

struct Route {
  const char* name;
  RouteKind kind;
};

const Route kRoutes[] = {
    {"PlainPath", RouteKind::kPlainPath},
    {"Symlink", RouteKind::kSymlink},
    {"HardLink", RouteKind::kHardLink},
    {"ReadOnlyBindMount", RouteKind::kReadOnlyView},
};

enum class ShapeKind {
  kMissing,
  kPresent,
  kDanglingSymlink,
  kFolder,
  kImmutableFile,
  kRemovedWhileReading,
};

struct LockShape {
  const char* name;
  ShapeKind kind;
};

const LockShape kShapes[] = {
    {"NoLockFile", ShapeKind::kMissing},
    {"LockFilePresent", ShapeKind::kPresent},
    {"LockFileDanglingSymlink", ShapeKind::kDanglingSymlink},
    {"LockFileFolder", ShapeKind::kFolder},
    {"LockFileImmutable", ShapeKind::kImmutableFile},
    {"LockFileRemovedWhileReading", ShapeKind::kRemovedWhileReading},
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }
void PrintTo(const LockShape& shape, std::ostream* out) { *out << shape.name; }

constexpr char kViewFolder[] = "view";

// A read-only view of `folder` at `view`, in a mount namespace of this
// process's own, so that no other process ever sees it. False with errno.
bool MountReadOnlyView(const std::string& folder, const std::string& view) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(folder.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return false;
  if (mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
            nullptr) == 0)
    return true;
  int error = errno;
  umount2(view.c_str(), 0);
  errno = error;
  return false;
}

// Whether a child may mount and unmount such a view: 0, or errno.
int MountError(const std::string& folder, const std::string& view) {
  pid_t pid = StartChild([&]() {
    return MountReadOnlyView(folder, view) && umount2(view.c_str(), 0) == 0
               ? 0
               : errno;
  });
  if (pid < 0) return errno;
  int status = WaitChild(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

// Sets or clears the flag that keeps a file from any change: 0, or errno.
int SetImmutable(const std::string& path, bool immutable) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  int error = rc == 0 ? 0 : errno;
  close(fd);
  return error;
}

int CreateEmpty(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

using RouteRow = std::tuple<Route, LockShape>;

class ReaderRouteTest : public StoreTest,
                        public testing::WithParamInterface<RouteRow> {
 protected:
  void TearDown() override {
    EXPECT_TRUE(ClearImmutable());
    StoreTest::TearDown();
  }

  std::string RoutePath(RouteKind kind) const {
    switch (kind) {
      case RouteKind::kSymlink:
        return PathOf("link.dbf");
      case RouteKind::kHardLink:
        return PathOf("hard.dbf");
      case RouteKind::kReadOnlyView:
        return PathOf(kViewFolder) + "/" + "test.dbf";
      case RouteKind::kPlainPath:
        break;
    }
    return dbPath();
  }

  // Every path plus ".lock" that an open of this row names; the view's is
  // the database's own, seen through the mount.
  std::vector<std::string> LockPaths(RouteKind kind) const {
    std::vector<std::string> paths = {dbPath() + ".lock"};
    if (kind == RouteKind::kSymlink || kind == RouteKind::kHardLink)
      paths.push_back(RoutePath(kind) + ".lock");
    return paths;
  }

  // Makes `shape` at `path` before any open: 0, or errno.
  int MakeShape(ShapeKind shape, const std::string& path) {
    switch (shape) {
      case ShapeKind::kPresent:
        return CreateEmpty(path);
      case ShapeKind::kDanglingSymlink:
        return symlink("no-such-folder/test.dbf.lock", path.c_str()) == 0
                   ? 0
                   : errno;
      case ShapeKind::kFolder:
        return mkdir(path.c_str(), 0755) == 0 ? 0 : errno;
      case ShapeKind::kImmutableFile:
        return MakeImmutable(path);
      case ShapeKind::kMissing:
      case ShapeKind::kRemovedWhileReading:
        break;
    }
    return 0;
  }

  // Leaves nothing at `paths`, whatever was there.
  testing::AssertionResult ClearLockPaths(
      const std::vector<std::string>& paths) {
    testing::AssertionResult cleared = ClearImmutable();
    for (auto path = paths.begin(); cleared && path != paths.end(); ++path) {
      std::error_code error;
      std::filesystem::remove_all(*path, error);
      if (error)
        cleared = testing::AssertionFailure()
                  << *path << ": " << error.message();
    }
    return cleared;
  }

  // Makes the route to the database once it exists: 0, or errno.
  int MakeRoute(RouteKind kind) const {
    int rc = 0;
    switch (kind) {
      case RouteKind::kSymlink:
        rc = symlink("test.dbf", RoutePath(kind).c_str());
        break;
      case RouteKind::kHardLink:
        rc = link(dbPath().c_str(), RoutePath(kind).c_str());
        break;
      case RouteKind::kReadOnlyView:
        rc = mkdir(PathOf(kViewFolder).c_str(), 0755);
        break;
      case RouteKind::kPlainPath:
        break;
    }
    return rc == 0 ? 0 : errno;
  }

  // The view exists only in the reader's own mount namespace.
  ReaderSetting SettingOf(RouteKind kind) const {
    if (kind != RouteKind::kReadOnlyView) return {};
    const std::string view = PathOf(kViewFolder);
    return {.enter = [folder = directory(),
                      view] { return MountReadOnlyView(folder, view); },
            .leave = [view] { return umount2(view.c_str(), 0) == 0; }};
  }

 private:
  int MakeImmutable(const std::string& path) {
    int rc = CreateEmpty(path);
    if (rc != 0) return rc;
    rc = SetImmutable(path, true);
    if (rc == 0) immutable_.push_back(path);
    return rc;
  }

  // The folder can only be removed once no file in it is immutable.
  testing::AssertionResult ClearImmutable() {
    for (; !immutable_.empty(); immutable_.pop_back()) {
      int error = SetImmutable(immutable_.back(), false);
      if (error != 0)
        return testing::AssertionFailure()
               << immutable_.back() << ": " << ErrorText(error);
    }
    return testing::AssertionSuccess();
  }

  std::vector<std::string> immutable_;
};

// The plain path must let its reader in; another route may refuse it.
testing::AssertionResult ReadingOrRefused(const ReaderChild& reader,
                                          RouteKind route) {
  if (reader.reading()) return testing::AssertionSuccess();
  if (reader.opened() == ReaderChild::kGone)
    return testing::AssertionFailure() << "in the reader: " << reader.words();
  if (route != RouteKind::kPlainPath) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the R open by the plain path returned "
                                     << StatusText(reader.opened());
}

// The lock path takes its shape first, so that the T open that builds the
// database meets it too; a reader opens by its route and reads; the writer
// rewrites every record three times by the plain path; the reader must
// still read exactly what it read first, and the plain path the last.
TEST_P(ReaderRouteTest, AReaderReadsItsSnapshotOrIsRefusedAtItsOpen) {
  const auto& [route, shape] = GetParam();
  const std::vector<std::string> lockPaths = LockPaths(route.kind);
  for (const std::string& path : lockPaths) {
    int error = MakeShape(shape.kind, path);
    if (error != 0 && shape.kind == ShapeKind::kImmutableFile)
      GTEST_SKIP() << "cannot make " << path
                   << " immutable (that needs root, and a file system that "
                      "keeps the flag): "
                   << ErrorText(error);
    ASSERT_EQ(error, 0) << path << ": " << ErrorText(error);
  }
  std::mt19937_64 rng(TestSeed());
  const Oracle base = RandomRecords(kRecords, rng);
  ASSERT_TRUE(WriteDatabase(dbPath(), base));
  int error = MakeRoute(route.kind);
  ASSERT_EQ(error, 0) << ErrorText(error);
  if (route.kind == RouteKind::kReadOnlyView &&
      (error = MountError(directory(), PathOf(kViewFolder))) != 0)
    GTEST_SKIP() << "cannot bind-mount a folder read-only in a mount "
                    "namespace of its own (that needs root): "
                 << ErrorText(error);

  ReaderChild reader(RoutePath(route.kind), base,
                     WithSmallCache(SettingOf(route.kind)));
  ASSERT_TRUE(ReadingOrRefused(reader, route.kind));
  if (shape.kind == ShapeKind::kRemovedWhileReading) {
    ASSERT_TRUE(ClearLockPaths(lockPaths));
  }
  const std::vector<Oracle> rewrites = Rewrites(base, kRewrites);
  ASSERT_TRUE(RewriteAll(dbPath(), rewrites));
  if (reader.reading()) {
    EXPECT_TRUE(reader.Finish());
  }
  EXPECT_TRUE(FileHolds(dbPath(), rewrites.back()));
  if (!reader.reading() && shape.kind != ShapeKind::kMissing) {
    // A refusal must be the route's own: with nothing at the lock paths
    // the route's open returns the same.
    ASSERT_TRUE(ClearLockPaths(lockPaths));
    ReaderChild again(RoutePath(route.kind), rewrites.back(),
                      WithSmallCache(SettingOf(route.kind)));
    EXPECT_EQ(again.opened(), reader.opened())
        << "the route's R open returned " << StatusText(reader.opened())
        << " with " << shape.name << ", and " << StatusText(again.opened())
        << " with nothing there " << again.words();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReaderRouteTest,
                         testing::Combine(testing::ValuesIn(kRoutes),
                                          testing::ValuesIn(kShapes)),
                         [](const testing::TestParamInfo<RouteRow>& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  "_" + std::get<1>(row.param).name;
                         });

// --- A reader of another user ---------------------------------------------

// Two users of the folder's group. Neither is root, whom no file's mode
// keeps out.
struct User {
  uid_t uid;
  gid_t gid;
};

constexpr gid_t kSharedGroup = 64120;
constexpr User kOwner = {64121, kSharedGroup};
constexpr User kOther = {64122, kSharedGroup};

// Becomes `user` for good, with the umask of a group's shared folder. False
// with errno.
bool BecomeUser(const User& user) {
  umask(002);
  return setgroups(0, nullptr) == 0 &&
         setresgid(user.gid, user.gid, user.gid) == 0 &&
         setresuid(user.uid, user.uid, user.uid) == 0;
}

// Runs `body` in a child process as `user`.
testing::AssertionResult AsUser(
    const User& user, const std::function<testing::AssertionResult()>& body) {
  return Passed(conformance::InChild([&]() {
    if (!BecomeUser(user))
      return Verdict::Fail("could not become uid " + std::to_string(user.uid) +
                           ": " + ErrorText(errno));
    testing::AssertionResult done = body();
    return done ? Verdict::Pass() : Verdict::Fail(done.message());
  }));
}

// The owner's W opens rewrite every record, an R open reads the last
// rewrite, and a T open writes it anew.
testing::AssertionResult OwnerOpens(const std::string& path,
                                    const std::vector<Oracle>& rewrites) {
  testing::AssertionResult done = RewriteAll(path, rewrites);
  if (done) done = FileHolds(path, rewrites.back());
  if (done) done = WriteDatabase(path, rewrites.back());
  if (done) done = FileHolds(path, rewrites.back());
  return done;
}

struct OtherReader {
  const char* name;
  bool liveWhileOwnerOpens;
};

const OtherReader kOtherReaders[] = {
    {"ClosedBeforeTheOwnerOpens", false},
    {"LiveWhileTheOwnerOpens", true},
};

void PrintTo(const OtherReader& other, std::ostream* out) {
  *out << other.name;
}

class OtherUserTest : public StoreTest,
                      public testing::WithParamInterface<OtherReader> {};

// In a folder that the group shares, the other user's R open comes first;
// the owner's W, R and T opens must all work after it, or beside it, and a
// live reader keeps what it read.
TEST_P(OtherUserTest, AnotherUsersReaderLeavesTheOwnersOpensAlone) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to act as two users who share a folder";
  ASSERT_EQ(chown(directory().c_str(), 0, kSharedGroup), 0) << ErrorText(errno);
  ASSERT_EQ(chmod(directory().c_str(), 02775), 0) << ErrorText(errno);
  std::mt19937_64 rng(TestSeed());
  const Oracle base = RandomRecords(kRecords, rng);
  ASSERT_TRUE(AsUser(kOwner, [&] { return WriteDatabase(dbPath(), base); }));

  ReaderChild other(
      dbPath(), base,
      WithSmallCache({.enter = [] { return BecomeUser(kOther); }}));
  ASSERT_TRUE(ReadingOrRefused(other, RouteKind::kPlainPath));
  if (!GetParam().liveWhileOwnerOpens) {
    ASSERT_TRUE(other.Finish());
  }
  const std::vector<Oracle> rewrites = Rewrites(base, kRewrites);
  EXPECT_TRUE(AsUser(kOwner, [&] { return OwnerOpens(dbPath(), rewrites); }));
  if (GetParam().liveWhileOwnerOpens) {
    EXPECT_TRUE(other.Finish());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, OtherUserTest, testing::ValuesIn(kOtherReaders),
                         [](const testing::TestParamInfo<OtherReader>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace varnel_test
