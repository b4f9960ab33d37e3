// The recorder and the state builder on small programs whose crash states
// are known: each program runs in a recorded child, and the states built at
// its end must hold exactly the files that the model allows.

#include "recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "state_builder.h"

namespace fs = std::filesystem;

namespace powercut {
namespace {

// The files of a state: name to contents.
using Files = std::map<std::string, std::string>;

// Record runs a program inside scratch_/run and then places builder_ after its last call. Pending,
// StateWith and Build describe the crash states from wherever builder_ stands, so a test that
// wants an earlier crash calls CutAt first. The programs report failure through their exit code,
// because they run in the recorded child and not in the test.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "powercut-test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so scratch_ is set only after this
    // call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    fs::create_directory(scratch_ / "run");
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Records `program`, which must exit 0.
  void Record(const std::function<int()>& program) {
    recording_ = RecordWorkload(scratch_ / "run", program);
    ASSERT_EQ(recording_.error, "");
    // exitStatus is a raw wait status: WEXITSTATUS means something only once WIFEXITED holds. A
    // system call that fails inside a program surfaces here instead of as a puzzling wrong state
    // later.
    ASSERT_TRUE(WIFEXITED(recording_.exitStatus) &&
                WEXITSTATUS(recording_.exitStatus) == 0);
    CutAt(recording_.ops.size());
  }

  // Builds the states that follow from a cut after the first `cut` calls.
  void CutAt(size_t cut) {
    // A new builder is made for each cut, before the old one is destroyed. The cut in the folder
    // name keeps builders for different cuts from sharing files.
    builder_ = std::make_unique<StateBuilder>(
        recording_, scratch_ / ("states-" + std::to_string(cut)));
    builder_->Advance(cut);
  }

  // The place in the recording of the call described as `call`.
  size_t IndexOf(const std::string& call) {
    // The first match wins, so a description that occurs twice in a recording finds the earlier
    // call.
    for (size_t n = 0; n < recording_.ops.size(); ++n) {
      if (CallOf(recording_, recording_.ops[n]) == call) return n;
    }
    // ADD_FAILURE marks the test failed but lets it run on; the 0 after it only gives the caller
    // an index to go on with.
    ADD_FAILURE() << "no call " << call;
    return 0;
  }

  // The calls not durable at the end, in words.
  std::vector<std::string> Pending() {
    std::vector<std::string> calls;
    // The builder hands out indices into recording_.ops. Their order is also the order in which
    // Build takes its fates.
    for (size_t index : builder_->Pending())
      calls.push_back(CallOf(recording_, recording_.ops[index]));
    return calls;
  }

  // The files left at the end when every pending change meets `fate`.
  Files StateWith(Fate fate) {
    std::vector<Fate> fates(builder_->Pending().size(), fate);
    return Build(fates);
  }

  // Builds one crash state and reads it back. fates[i] belongs to the i-th entry of Pending():
  // with a create and then a rename pending, {kLost, kKept} loses the create and keeps the rename.
  Files Build(const std::vector<Fate>& fates) {
    std::string error;
    fs::path state = builder_->Build(fates, &error);
    EXPECT_EQ(error, "");
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
      // Folders are skipped, so a state that holds nothing but an empty folder compares equal to
      // Files{}.
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Names are relative to the state's root, so a file in a subfolder appears as "d/f".
      files[entry.path().lexically_relative(state).string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The contents are in memory by now; the state folder is not read again after this call.
    builder_->AfterCheck();
    return files;
  }

  fs::path scratch_;
  Recording recording_;
  // Built from recording_ and declared after it, so it is destroyed first.
  std::unique_ptr<StateBuilder> builder_;
};

const Fate kLost = kLostFate;
const Fate kKept = kKeptFate;
// The data is lost but the new size stays, so the grown part of a file reads as zeros.
const Fate kSizeAlone{Fate::kLost, true, {}};
// The reverse: the data reaches the disk but the file keeps its old size, which hides whatever
// lies past the old end.
const Fate kDataAlone{Fate::kKept, false, {}};

// Makes the creates, renames and unlinks done so far in the current folder durable. Programs call
// it after a create to keep that create out of Pending(). A failed open needs no check of its own,
// since fsync(-1) fails too.
int SyncFolder() {
  int fd = open(".", O_RDONLY | O_DIRECTORY);
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// Creates `name` holding `bytes`, both durable.
int MakeDurable(const char* name, const std::string& bytes) {
  // Two syncs are needed: fsync covers the bytes and the size, SyncFolder the name. Returns 0 on
  // success. Empty `bytes` work as well, since a write of 0 bytes returns 0.
  int fd = open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return 1;
  if (fsync(fd) != 0 || close(fd) != 0) return 1;
  return SyncFolder();
}

// 1300 bytes cover three sectors of 512, 512 and 276 bytes, so a torn fate carries three flags,
// one per sector.
TEST_F(RecorderTest, AWriteKeepsAnySubsetOfItsSectorsAndItsSizeApart) {
  Record([] {
    int fd = open("f", O_CREAT | O_WRONLY, 0644);
    // With the name durable before the write, the write is the sole pending change and takes the
    // sole fate.
    if (fd < 0 || SyncFolder() != 0) return 1;
    std::string bytes(1300, 'a');
    return write(fd, bytes.data(), bytes.size()) == 1300 ? 0 : 1;
  });
  EXPECT_EQ(Pending(), std::vector<std::string>{"write(f, 1300 bytes at 0)"});
  const std::string a(512, 'a'), zeros(512, '\0');
  EXPECT_EQ(StateWith(kLost), (Files{{"f", ""}}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", std::string(1300, 'a')}}));
  // Sectors torn anywhere, the size of the write kept.
  EXPECT_EQ(StateWith(TornFate({true, false, false})),
            (Files{{"f", a + zeros + zeros.substr(0, 276)}}));
  EXPECT_EQ(StateWith(TornFate({true, false, true})),
            (Files{{"f", a + zeros + a.substr(0, 276)}}));
  EXPECT_EQ(StateWith(TornFate({false, true, false})),
            (Files{{"f", zeros + a + zeros.substr(0, 276)}}));
  // The size grown over zeros, and data past a size that stayed.
  EXPECT_EQ(StateWith(kSizeAlone), (Files{{"f", std::string(1300, '\0')}}));
  EXPECT_EQ(StateWith(kDataAlone), (Files{{"f", ""}}));
  // The same state again, after others, from the same copies.
  EXPECT_EQ(StateWith(kLost), (Files{{"f", ""}}));
}

TEST_F(RecorderTest, ASectorKeepsItsWritesInTheirOrder) {
  Record([] {
    if (MakeDurable("f", std::string(1024, '.')) != 0) return 1;
    int fd = open("f", O_WRONLY);
    // Offset 600 lies in the second sector, 100 and 0 in the first. Pending() lists them in call
    // order: X, R, H.
    return pwrite(fd, "X", 1, 600) == 1 && pwrite(fd, "R", 1, 100) == 1 &&
                   pwrite(fd, "H", 1, 0) == 1
               ? 0
               : 1;
  });
  std::string after(1024, '.');
  after[100] = 'R';
  // The header kept brings the record before it in its sector, not the
  // write to the other sector.
  after[0] = 'H';
  // R is marked lost, yet it survives: H came later in the same sector, and a sector that holds H
  // also holds what was written there before. X, in the other sector, stays lost.
  EXPECT_EQ(Build({kLost, kLost, kKept}), (Files{{"f", after}}));
  after[0] = '.';
  // The rule runs one way only: keeping R does not bring the later H.
  EXPECT_EQ(Build({kLost, kKept, kLost}), (Files{{"f", after}}));
}

TEST_F(RecorderTest, AFileSyncMakesDataDurableButNotItsName) {
  Record([] {
    int fd = open("f", O_CREAT | O_WRONLY, 0644);
    // No folder sync follows, which is what leaves the create pending while the data is durable.
    return write(fd, "data", 4) == 4 && fsync(fd) == 0 ? 0 : 1;
  });
  EXPECT_EQ(Pending(), std::vector<std::string>{"open(f, O_CREAT) creates it"});
  // The synced bytes exist, but without a name no file shows them.
  EXPECT_EQ(StateWith(kLost), Files{});
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "data"}}));
}

TEST_F(RecorderTest, ARenameIsKeptOrLostUntilTheFolderIsSynced) {
  Record([] {
    if (MakeDurable("f", "old") != 0) return 1;
    int fd = open("f.tmp", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // The new contents are synced before the rename, so just the two name changes stay open, and
    // the four combinations of their fates give whole files.
    if (write(fd, "new", 3) != 3 || fsync(fd) != 0 || close(fd) != 0) return 1;
    return rename("f.tmp", "f");
  });
  EXPECT_EQ(Pending(),
            (std::vector<std::string>{"open(f.tmp, O_CREAT) creates it",
                                      "rename(f.tmp, f)"}));
  EXPECT_EQ(StateWith(kLost), (Files{{"f", "old"}}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "new"}}));
  // The rename kept without the create: the new file under its new name.
  EXPECT_EQ(Build({kLost, kKept}), (Files{{"f", "new"}}));
  // With the rename lost, f.tmp keeps its own name beside the old f.
  EXPECT_EQ(Build({kKept, kLost}), (Files{{"f", "old"}, {"f.tmp", "new"}}));
}

TEST_F(RecorderTest, SynchronousWritesAreDurableWithTheirSectors) {
  Record([] {
    if (MakeDurable("f", std::string(1024, '.')) != 0) return 1;
    int fd = open("f", O_WRONLY);
    int syncFd = open("f", O_WRONLY | O_DSYNC);
    // AAAA and BB share the first sector, DD lies in the second. BB goes through the O_DSYNC
    // descriptor, so its sector becomes durable with AAAA in it.
    if (pwrite(fd, "AAAA", 4, 0) != 4 || pwrite(syncFd, "BB", 2, 2) != 2 ||
        pwrite(fd, "DD", 2, 600) != 2)
      return 1;
    iovec piece{const_cast<char*>("C"), 1};
    // Here the flag makes this one call synchronous, though fd was opened without O_DSYNC.
    return pwritev2(fd, &piece, 1, 7, RWF_DSYNC) == 1 ? 0 : 1;
  });
  // The earlier write to the synchronous write's sector went to the disk
  // with it; the one to another sector did not.
  EXPECT_EQ(Pending(), std::vector<std::string>{"pwrite(f, 2 bytes at 600)"});
  // BB at 2 overwrites the last two A's and C lands at 7: eight bytes, then 1016 dots to fill the
  // 1024.
  std::string durable = "AABB...C" + std::string(1016, '.');
  EXPECT_EQ(StateWith(kLost), (Files{{"f", durable}}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", durable.replace(600, 2, "DD")}}));
}

TEST_F(RecorderTest, ASynchronousWriteUnderWayMayTear) {
  Record([] {
    if (MakeDurable("f", std::string(1024, '.')) != 0) return 1;
    int fd = open("f", O_WRONLY | O_DSYNC);
    std::string bytes(1024, 'x');
    return pwrite(fd, bytes.data(), 1024, 0) == 1024 ? 0 : 1;
  });
  size_t write = IndexOf("pwrite(f, 1024 bytes at 0)");
  // A cut at index n comes after the first n calls, so this write has not returned. Being
  // synchronous, it is already pending as a write under way, and either of its two sectors may
  // have reached the disk.
  CutAt(write);
  EXPECT_EQ(Pending(), std::vector<std::string>{"pwrite(f, 1024 bytes at 0)"});
  EXPECT_EQ(StateWith(TornFate({true, false})),
            (Files{{"f", std::string(512, 'x') + std::string(512, '.')}}));
  // One call further the write has returned, and its return promises that all of it is durable.
  CutAt(write + 1);
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  EXPECT_EQ(StateWith(kLost), (Files{{"f", std::string(1024, 'x')}}));
}

TEST_F(RecorderTest, ARangeSyncMakesItsSectorsDurableButNotTheSize) {
  Record([] {
    if (MakeDurable("f", std::string(512, '.')) != 0) return 1;
    int fd = open("f", O_WRONLY);
    constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE |
                               SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER;
    std::string bytes(1024, 'x');
    // The write replaces the 512 old bytes and adds 512 more. A length of 0 makes sync_file_range
    // reach to the end of the file, so both sectors are covered.
    return pwrite(fd, bytes.data(), 1024, 0) == 1024 &&
                   sync_file_range(fd, 0, 0, kWait) == 0
               ? 0
               : 1;
  });
  // The write stays pending although its data is durable, because its change of size is not.
  EXPECT_EQ(Pending(), std::vector<std::string>{"pwrite(f, 1024 bytes at 0)"});
  // The durable second sector lies past the old size of 512 and so cannot be seen.
  EXPECT_EQ(StateWith(kLost), (Files{{"f", std::string(512, 'x')}}));
  // Once the size is kept, the second half reads as x's and not as zeros, since its data was
  // already on the disk.
  EXPECT_EQ(StateWith(kSizeAlone), (Files{{"f", std::string(1024, 'x')}}));
}

// msync syncs as fdatasync does within its range: the file's size, which
// reading that data needs, is durable with it.
TEST_F(RecorderTest, AnMsyncMakesTheSizeDurableWithItsRange) {
  Record([] {
    if (MakeDurable("f", std::string(4096, '.')) != 0) return 1;
    int fd = open("f", O_RDWR);
    if (ftruncate(fd, 8192) != 0) return 1;
    char* map = static_cast<char*>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) return 1;
    std::memcpy(map + 5000, "grown", 5);
    // msync needs a page-aligned address, so the range starts at 4096, the page that holds offset
    // 5000.
    if (msync(map + 4096, 4096, MS_SYNC) != 0) return 1;
    return munmap(map, 8192);
  });
  std::string grown = std::string(4096, '.') + std::string(4096, '\0');
  grown.replace(5000, 5, "grown");
  // The ftruncate is gone from the list too: the size it set became durable with the msync.
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  EXPECT_EQ(StateWith(kLost), (Files{{"f", grown}}));
}

TEST_F(RecorderTest, DescriptorsAreFollowedThroughDupAndStdio) {
  Record([] {
    int fd = open("f", O_CREAT | O_WRONLY, 0644);
    // F_DUPFD takes the lowest free number from 50 up. The original is closed next, so the writes
    // below reach f only through duplicates.
    int copy = fcntl(fd, F_DUPFD, 50);
    close(fd);
    // Duplicates share one file offset, so the second write continues at 2 although it uses
    // another number.
    if (dup2(copy, 60) != 60 || write(60, "ab", 2) != 2 ||
        write(copy, "cd", 2) != 2)
      return 1;
    // Linux appends a pwrite on an O_APPEND descriptor, whatever its offset.
    int appending = open("f", O_WRONLY | O_APPEND);
    if (pwrite(appending, "ef", 2, 0) != 2) return 1;
    FILE* out = std::fopen("g", "w");
    std::fputs("through stdio", out);
    // The text sits in the stdio buffer until fclose flushes it, which is why g shows a single
    // write of 13 bytes.
    std::fclose(out);
    // A write outside the folder is no part of the recording.
    std::string outside = fs::temp_directory_path() / "powercut-outside.XXXXXX";
    int other = mkstemp(outside.data());
    bool ok = write(other, "x", 1) == 1;
    unlink(outside.c_str());
    return ok ? 0 : 1;
  });
  EXPECT_EQ(Pending(),
            (std::vector<std::string>{
                "open(f, O_CREAT) creates it", "write(f, 2 bytes at 0)",
                "write(f, 2 bytes at 2)", "pwrite(f, 2 bytes at 4)",
                "open(g, O_CREAT) creates it", "write(g, 13 bytes at 0)"}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "abcdef"}, {"g", "through stdio"}}));
}

TEST_F(RecorderTest, WritesThroughAMappingAreFoundAtMsyncAndAtTheEnd) {
  Record([] {
    if (MakeDurable("f", std::string(4096, '.')) != 0) return 1;
    int fd = open("f", O_RDWR);
    char* map = static_cast<char*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) return 1;
    std::memcpy(map + 1024, "synced", 6);
    if (msync(map, 4096, MS_SYNC) != 0) return 1;
    // A store into a mapping makes no system call, so this change must be found by looking at the
    // memory. It falls in the page just synced, and no msync follows it.
    std::memcpy(map + 2048, "unsynced", 8);
    return munmap(map, 4096);
  });
  std::string synced(4096, '.');
  synced.replace(1024, 6, "synced");
  std::string both = synced;
  both.replace(2048, 8, "unsynced");
  // "synced" is durable by now; what remains is the change made after the msync.
  EXPECT_EQ(Pending().size(), 1u);
  EXPECT_EQ(StateWith(kLost), (Files{{"f", synced}}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", both}}));
}

TEST_F(RecorderTest, AMappedWriteIsPendingFromItsPageAndMsyncCoversItsRange) {
  Record([] {
    if (MakeDurable("f", std::string(8192, '.')) != 0 ||
        MakeDurable("g", "") != 0)
      return 1;
    int fd = open("f", O_RDWR);
    int g = open("g", O_WRONLY);
    char* map = static_cast<char*>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) return 1;
    std::memcpy(map + 100, "early", 5);
    std::memcpy(map + 5000, "other", 5);
    // The msync covers the first page alone, so "early" at 100 becomes durable and "other" at 5000
    // does not.
    if (pwrite(g, "g", 1, 0) != 1 || msync(map, 4096, MS_SYNC) != 0) return 1;
    return munmap(map, 8192);
  });
  // Both pages changed before the write to g, so both are pending there.
  CutAt(IndexOf("pwrite(g, 1 bytes at 0)"));
  // One entry per changed page. The write to g is not listed, since the cut falls just before it.
  EXPECT_EQ(Pending(),
            (std::vector<std::string>{"writes through a mapping of f",
                                      "writes through a mapping of f"}));
  // The msync of the first page left the second one's change pending.
  CutAt(recording_.ops.size());
  EXPECT_EQ(Pending(),
            (std::vector<std::string>{"writes through a mapping of f",
                                      "pwrite(g, 1 bytes at 0)"}));
  std::string synced(8192, '.');
  synced.replace(100, 5, "early");
  // With everything pending lost, "other" is missing and g is back to the empty file that
  // MakeDurable left.
  EXPECT_EQ(StateWith(kLost), (Files{{"f", synced}, {"g", ""}}));
}

TEST_F(RecorderTest, TruncationsAndUnlinksAreChangesLikeOthers) {
  Record([] {
    if (MakeDurable("f", "0123456789") != 0 || MakeDurable("g", "gone") != 0)
      return 1;
    int fd = open("f", O_WRONLY);
    if (ftruncate(fd, 4) != 0) return 1;
    return unlink("g");
  });
  // The truncation was not followed by an fsync, nor the unlink by a folder sync, so losing both
  // brings back all ten bytes and g.
  EXPECT_EQ(StateWith(kLost), (Files{{"f", "0123456789"}, {"g", "gone"}}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "0123"}}));
}

TEST_F(RecorderTest, FoldersAndTheirEntriesFollowTheirOwnSyncs) {
  Record([] {
    // This sync covers the entry for d. The entry for f lies in d itself, which is not synced, so
    // the file's own fsync leaves its create pending.
    if (mkdir("d", 0755) != 0 || SyncFolder() != 0) return 1;
    int fd = open("d/f", O_CREAT | O_WRONLY, 0644);
    return write(fd, "in d", 4) == 4 && fsync(fd) == 0 ? 0 : 1;
  });
  EXPECT_EQ(Pending(),
            std::vector<std::string>{"open(d/f, O_CREAT) creates it"});
  EXPECT_EQ(StateWith(kLost), Files{});
  EXPECT_EQ(StateWith(kKept), (Files{{"d/f", "in d"}}));
}

TEST_F(RecorderTest, AnUnnamedFileTakesTheNameItIsLinkedTo) {
  Record([] {
    int fd = open(".", O_TMPFILE | O_WRONLY, 0644);
    if (fd < 0 || write(fd, "tmp", 3) != 3 || fsync(fd) != 0) return 1;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is a symlink to the open file; AT_SYMLINK_FOLLOW makes linkat link that file
    // and not the symlink.
    return linkat(AT_FDCWD, link.c_str(), AT_FDCWD, "t", AT_SYMLINK_FOLLOW);
  });
  // The unnamed file added no entry to the folder, and its data is synced, so the link is the one
  // change that can be lost.
  EXPECT_EQ(Pending(), std::vector<std::string>{"link((unnamed), t)"});
  EXPECT_EQ(StateWith(kLost), Files{});
  EXPECT_EQ(StateWith(kKept), (Files{{"t", "tmp"}}));
}

TEST_F(RecorderTest, EveryThreadIsRecorded) {
  Record([] {
    int fd = open("f", O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || SyncFolder() != 0) return 1;
    bool written = false;
    std::thread writer([&] { written = pwrite(fd, "thread", 6, 0) == 6; });
    // The join comes before `written` is read, and makes sure the write is in the recording before
    // the program ends.
    writer.join();
    return written ? 0 : 1;
  });
  EXPECT_EQ(Pending(), std::vector<std::string>{"pwrite(f, 6 bytes at 0)"});
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "thread"}}));
}

TEST_F(RecorderTest, FoldersAreKnownByWhatTheyAreNotHowTheyAreSpelt) {
  fs::path link = scratch_ / "link";
  fs::create_directory_symlink(scratch_ / "run", link);
  // Seen from inside the run folder, this is "../run", another spelling of the folder itself.
  std::string up = "../" + (scratch_ / "run").filename().string();
  Record([link, up] {
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    int f = openat(dir, "f", O_CREAT | O_WRONLY, 0644);
    int g = open((link / "g").c_str(), O_CREAT | O_WRONLY, 0644);
    // Syncing both files leaves just their creates open, so the folder sync below decides alone
    // whether f and g survive.
    if (write(f, "f", 1) != 1 || write(g, "g", 1) != 1 || fsync(f) != 0 ||
        fsync(g) != 0)
      return 1;
    int parent = open(up.c_str(), O_RDONLY | O_DIRECTORY);
    if (fsync(parent) != 0) return 1;
    std::string self = "/proc/self/fd/" + std::to_string(dir) + "/h";
    // Created after the folder sync, so h stays pending while f and g are durable.
    int h = open(self.c_str(), O_CREAT | O_WRONLY, 0644);
    return write(h, "h", 1) == 1 ? 0 : 1;
  });
  // The folder synced as ../run made the creates before it durable.
  EXPECT_EQ(Pending(), (std::vector<std::string>{"open(h, O_CREAT) creates it",
                                                 "write(h, 1 bytes at 0)"}));
  EXPECT_EQ(StateWith(kLost), (Files{{"f", "f"}, {"g", "g"}}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "f"}, {"g", "g"}, {"h", "h"}}));
}

TEST_F(RecorderTest, AFileOpenedThroughASymlinkIsTheFileItNames) {
  fs::path outside = scratch_ / "outside";
  Record([outside] {
    // The symlink l lies inside the recorded folder and the one at `outside` beyond it; both lead
    // to f.
    if (MakeDurable("f", "....") != 0 || symlink("f", "l") != 0) return 1;
    fs::create_symlink(fs::current_path() / "f", outside);
    int inside = open("l", O_WRONLY);
    int through = open(outside.c_str(), O_WRONLY);
    return pwrite(inside, "ab", 2, 0) == 2 && pwrite(through, "cd", 2, 2) == 2
               ? 0
               : 1;
  });
  // Both writes are listed under f, the file they reached, and the symlinks appear neither here
  // nor in the state.
  EXPECT_EQ(Pending(), (std::vector<std::string>{"pwrite(f, 2 bytes at 0)",
                                                 "pwrite(f, 2 bytes at 2)"}));
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "abcd"}}));
}

TEST_F(RecorderTest, ACopiedRangeIsAWriteOfItsBytes) {
  Record([] {
    if (MakeDurable("src", "0123456789") != 0) return 1;
    int source = open("src", O_RDONLY);
    int target = open("f", O_CREAT | O_WRONLY, 0644);
    loff_t from = 2;
    if (SyncFolder() != 0) return 1;
    // The source is read from `from`, offset 2, so the five bytes are "23456". The null target
    // offset means the target's own position, which is 0.
    return copy_file_range(source, &from, target, nullptr, 5, 0) == 5 ? 0 : 1;
  });
  EXPECT_EQ(Pending(),
            std::vector<std::string>{"copy_file_range(f, 5 bytes at 0)"});
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "23456"}, {"src", "0123456789"}}));
}

TEST_F(RecorderTest, AForkedChildIsRecordedWithDescriptorsOfItsOwn) {
  Record([] {
    int fd = open("f", O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || SyncFolder() != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
      // The child's g may take the number its copy of fd had.
      close(fd);
      int other = open("g", O_CREAT | O_WRONLY, 0644);
      // _exit ends the child here, without running the exit handlers it inherited.
      _exit(write(other, "child", 5) == 5 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      return 1;
    return write(fd, "parent", 6) == 6 ? 0 : 1;
  });
  EXPECT_EQ(StateWith(kKept), (Files{{"f", "parent"}, {"g", "child"}}));
}

TEST_F(RecorderTest, AMappingIsFollowedWhereMremapMovesIt) {
  Record([] {
    if (MakeDurable("f", std::string(8192, '.')) != 0) return 1;
    int fd = open("f", O_RDWR);
    void* first =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (first == MAP_FAILED) return 1;
    // The mapping grows from one page to two and may move, so `first` must not be used after this.
    // Offset 6000 lies in the page that only the enlarged mapping has.
    char* map = static_cast<char*>(mremap(first, 4096, 8192, MREMAP_MAYMOVE));
    if (map == MAP_FAILED) return 1;
    std::memcpy(map + 6000, "moved", 5);
    return msync(map, 8192, MS_SYNC);
  });
  std::string synced(8192, '.');
  synced.replace(6000, 5, "moved");
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  EXPECT_EQ(StateWith(kLost), (Files{{"f", synced}}));
}

// The recorder keeps written bytes in a file, not in its calls: 64 MiB
// written over one MiB of a file are all recorded and read back from there.
// What that saves in memory is a figure of the README (LevelDB's driver
// run), not a bound for a test, where a sanitizer's quarantine holds freed
// buffers.
TEST_F(RecorderTest, WrittenBytesStayOutOfTheRecordersMemory) {
  constexpr size_t kPiece = 1 << 20;
  Record([] {
    int fd = open("f", O_CREAT | O_WRONLY, 0644);
    std::string piece(kPiece, 'x');
    for (int n = 0; n < 64; ++n) {
      // Each write covers the same MiB and none is synced, so all 64 stay pending while the file
      // ends up just 1 MiB long.
      if (pwrite(fd, piece.data(), kPiece, 0) != ssize_t(kPiece)) return 1;
    }
    return 0;
  });
  EXPECT_EQ(Pending().size(), 65u);  // the create and the 64 writes
  EXPECT_EQ(StateWith(kKept), (Files{{"f", std::string(kPiece, 'x')}}));
}

}  // namespace
}  // namespace powercut
