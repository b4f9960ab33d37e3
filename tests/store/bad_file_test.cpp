// Damaged databases: each must draw a clear status (VRN_CORRUPT, or
// VRN_WRONG_LAYOUT for other layout integers) from the open, from the read
// that meets the damage, or from the verifier, and never a crash, a hang or
// wrong records handed back as if they were right. (Files that are not
// databases at all are a case of the conformance kit.)

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "store_harness.h"

namespace varnel_test {
namespace {

// What a read-only look at a file found. A status stays VRN_OK when the step
// was not reached.
struct Inspection {
  int open = VRN_OK;
  int read = VRN_OK;  // traversals both ways, then a get of every record
  int verify = VRN_OK;
  Oracle records;           // what the ascending traversal returned
  bool consistent = false;  // the other reads returned the same records
};

int ReadEverything(VrnDatabase* db, Oracle* records, bool* consistent) {
  int rc = ReadAscending(db, records);
  if (rc != VRN_OK) return rc;
  Oracle descending;
  rc = ReadDescending(db, &descending);
  if (rc != VRN_OK) return rc;
  *consistent = descending == *records;
  for (const auto& [key, data] : *records) {
    Data found = kUntouchedData;
    rc = VrnGetData(db, key.data(), found.data());
    // A record missing from a get is wrong data, not a report of damage.
    if (rc == VRN_NOT_FOUND || (rc == VRN_OK && found != data)) {
      *consistent = false;
    } else if (rc != VRN_OK) {
      return rc;
    }
  }
  return VRN_OK;
}

Inspection Inspect(const std::string& path) {
  Inspection result;
  VrnDatabase db{};
  result.open = OpenStore(&db, path, VRN_MODE_READ);
  if (result.open != VRN_OK) return result;
  result.read = ReadEverything(&db, &result.records, &result.consistent);
  result.verify = VrnVerifyContents(&db, 1);
  VrnClose(&db);
  return result;
}

bool Detected(const Inspection& seen) {
  return seen.open != VRN_OK || seen.read != VRN_OK || seen.verify != VRN_OK;
}

// Damage may go unseen only where it touches nothing the records need; then
// the reads must return one of the `acceptable` states whole. Damage a read
// meets, the verifier must report too.
testing::AssertionResult HandledDamage(
    const Inspection& seen, const std::vector<const Oracle*>& acceptable,
    bool mustDetect) {
  bool whole =
      seen.consistent && std::any_of(acceptable.begin(), acceptable.end(),
                                     [&seen](const Oracle* state) {
                                       return seen.records == *state;
                                     });
  auto failure = [&seen, whole]() {
    return testing::AssertionFailure()
           << "open " << seen.open << ", read " << seen.read << ", verify "
           << seen.verify << ", " << seen.records.size() << " records "
           << (whole ? "as expected" : "wrong") << ": ";
  };
  for (int status : {seen.open, seen.read, seen.verify}) {
    if (status != VRN_OK && status != VRN_CORRUPT) {
      return failure() << "a status other than VRN_CORRUPT";
    }
  }
  if (seen.open != VRN_OK) return testing::AssertionSuccess();
  if (seen.read == VRN_OK && !whole) {
    return failure() << "reads handed back wrong records without a failure";
  }
  if (seen.read != VRN_OK && seen.verify == VRN_OK) {
    return failure() << "the verifier passed a file that a read found damaged";
  }
  if (mustDetect && !Detected(seen)) {
    return failure() << "the damage went unseen";
  }
  return testing::AssertionSuccess();
}

void FlipByte(std::string& bytes, size_t offset) {
  bytes[offset] = char(bytes[offset] ^ 0x20);
}

class BadFileTest : public StoreTest {
 protected:
  // A database of two commits: `first_` by a T open, then `second_` by a W
  // open that adds, changes and deletes, so the file also holds freed pages.
  void MakeTwoCommits() {
    std::mt19937_64 rng(7);
    first_ = RandomRecords(kRecordCount, rng);
    ASSERT_TRUE(WriteDatabase(dbPath(), first_));
    second_ = first_;
    VrnDatabase db{};
    ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_WRITE), VRN_OK);
    Oracle added = RandomRecords(kRecordCount / 4, rng);
    for (const auto& [key, data] : added) {
      if (second_.contains(key)) continue;
      ASSERT_EQ(VrnAddRecord(&db, key.data(), data.data()), VRN_OK);
      second_.emplace(key, data);
    }
    int step = 0;
    for (auto it = second_.begin(); it != second_.end(); ++step) {
      if (step % 5 == 0) {
        ASSERT_EQ(VrnDeleteRecord(&db, it->first.data()), VRN_OK);
        it = second_.erase(it);
        continue;
      }
      if (step % 5 == 1) {
        it->second = RandomData(rng);
        ASSERT_EQ(VrnChangeData(&db, it->first.data(), it->second.data()),
                  VRN_OK);
      }
      ++it;
    }
    ASSERT_EQ(VrnClose(&db), VRN_OK);
    ASSERT_TRUE(FileHolds(dbPath(), second_));
    healthy_ = ReadBytes(dbPath());
    ASSERT_EQ(healthy_.size() % kPageSize, 0u);
    ASSERT_GE(healthy_.size() / kPageSize, kMetaPageCount + MinimumLeaves());
  }

  static size_t MinimumLeaves() {
    return (kRecordCount + kLeafCapacity - 1) / kLeafCapacity;
  }

  static constexpr size_t kRecordCount = 3000;
  Oracle first_;
  Oracle second_;
  std::string healthy_;
};

// --- Truncated databases ----------------------------------------------------

// Every cut reaches into the newest commit's pages, so every one must be
// refused: no crash leaves a whole newest meta whose pages are missing, and
// falling back to the commit before it would lose the newest in silence.
struct Truncation {
  const char* name;
  size_t (*length)(size_t healthyLength);
};

const Truncation kTruncations[] = {
    {"ToNothing", [](size_t) { return size_t(0); }},
    {"ToOneByte", [](size_t) { return size_t(1); }},
    {"ToOnePage", [](size_t) { return kPageSize; }},
    {"ToOnePageAndSome", [](size_t) { return kPageSize + 100; }},
    {"ToTheMetas", [](size_t) { return 2 * kPageSize; }},
    {"ToTheMetasAndSome", [](size_t) { return 2 * kPageSize + 1000; }},
    {"ToThreePages", [](size_t) { return 3 * kPageSize; }},
    // The first commit's pages may all lie in the part that is left.
    {"ToHalf", [](size_t n) { return n / 2 / kPageSize * kPageSize; }},
    {"ToHalfAndSome", [](size_t n) { return n / 2 + 5; }},
    {"LastPageGone", [](size_t n) { return n - kPageSize; }},
    {"LastByteGone", [](size_t n) { return n - 1; }},
};

class TruncationTest : public BadFileTest,
                       public testing::WithParamInterface<Truncation> {};

TEST_P(TruncationTest, IsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeTwoCommits());
  const std::string path = PathOf("truncated.dbf");
  WriteBytes(path, healthy_.substr(0, GetParam().length(healthy_.size())));
  EXPECT_EQ(Inspect(path).open, VRN_CORRUPT);
}

std::string TruncationName(const testing::TestParamInfo<Truncation>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Lengths, TruncationTest,
                         testing::ValuesIn(kTruncations), TruncationName);

// --- One byte flipped in a tree or free-list page ---------------------------

// A flip that nothing reported lies in a page that no record needs, which
// a later commit may take for its own.
testing::AssertionResult CommitsOnTop(const std::string& path, Oracle records) {
  VrnDatabase db{};
  int rc = OpenStore(&db, path, VRN_MODE_WRITE);
  for (int32_t i = 0; rc == VRN_OK && i < 500; ++i) {
    const Key key = {1 << 30, i};
    const Data data = {i, i};
    rc = VrnAddRecord(&db, key.data(), data.data());
    records.emplace(key, data);
  }
  if (rc == VRN_OK) rc = VrnClose(&db);
  if (rc != VRN_OK) {
    VrnClose(&db);
    return testing::AssertionFailure() << "a commit failed: " << rc;
  }
  return FileHolds(path, records);
}

// Every page from 2 on, one at a time: the records need at least one leaf
// per kLeafCapacity of them and a branch above, and a flip in any of those
// must be reported; a flip elsewhere must leave the records intact.
TEST_F(BadFileTest, FlippedByteInEachTreePage) {
  ASSERT_NO_FATAL_FAILURE(MakeTwoCommits());
  const std::string path = PathOf("flipped.dbf");
  const size_t pageCount = healthy_.size() / kPageSize;
  size_t detected = 0;
  for (size_t page = kMetaPageCount; page < pageCount; ++page) {
    std::string bytes = healthy_;
    FlipByte(bytes, page * kPageSize + (page * 1031 + 7) % kPageSize);
    WriteBytes(path, bytes);
    const Inspection seen = Inspect(path);
    EXPECT_TRUE(HandledDamage(seen, {&second_}, false)) << "page " << page;
    if (Detected(seen)) {
      ++detected;
    } else {
      EXPECT_TRUE(CommitsOnTop(path, second_)) << "page " << page;
    }
  }
  EXPECT_GE(detected, MinimumLeaves() + 1) << "of " << pageCount - 2;
}

// --- One byte flipped in a meta page ----------------------------------------

struct MetaFlip {
  const char* name;
  size_t offset;  // within the meta page
};

const MetaFlip kMetaFlips[] = {
    {"ChecksumFirstByte", 0}, {"ChecksumLastByte", 3},     {"Header", 4},
    {"HeaderEnd", 23},        {"BodyStart", 24},           {"Body", 40},
    {"Middle", 2048},         {"LastByte", kPageSize - 1},
};

class MetaFlipTest : public BadFileTest,
                     public testing::WithParamInterface<MetaFlip> {
 protected:
  std::string FlippedIn(std::initializer_list<size_t> pages) const {
    std::string bytes = healthy_;
    for (size_t page : pages) {
      FlipByte(bytes, page * kPageSize + GetParam().offset);
    }
    return bytes;
  }
};

// One bad meta: the other one opens, and it is the previous commit exactly
// when the bad one was the newest; so the two flips give one state each.
TEST_P(MetaFlipTest, OneBadMetaFallsBackToTheOther) {
  ASSERT_NO_FATAL_FAILURE(MakeTwoCommits());
  int opensFirst = 0;
  int opensSecond = 0;
  for (size_t page : {0u, 1u}) {
    WriteBytes(dbPath(), FlippedIn({page}));
    VrnDatabase db{};
    ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_READ), VRN_OK) << page;
    Oracle records;
    ASSERT_EQ(ReadAscending(&db, &records), VRN_OK) << page;
    opensFirst += records == first_;
    opensSecond += records == second_;
    EXPECT_TRUE(Holds(&db, records == first_ ? first_ : second_)) << page;
    EXPECT_EQ(VrnClose(&db), VRN_OK);
  }
  EXPECT_EQ(opensFirst, 1);
  EXPECT_EQ(opensSecond, 1);
}

// With the newest meta bad, the file opens at the previous commit; commits
// made on it from there must not be lost to the bad meta.
TEST_P(MetaFlipTest, CommitsOnTopOfABadMetaLast) {
  ASSERT_NO_FATAL_FAILURE(MakeTwoCommits());
  for (size_t page : {0u, 1u}) {
    WriteBytes(dbPath(), FlippedIn({page}));
    Oracle records;
    VrnDatabase db{};
    ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_READ), VRN_OK) << page;
    ASSERT_EQ(ReadAscending(&db, &records), VRN_OK) << page;
    ASSERT_EQ(VrnClose(&db), VRN_OK);
    for (int32_t commit = 0; commit < 3; ++commit) {
      ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_WRITE), VRN_OK) << page;
      const Key key = {1 << 30, commit};
      const Data data = {commit, -commit};
      EXPECT_EQ(VrnAddRecord(&db, key.data(), data.data()), VRN_OK);
      records.emplace(key, data);
      ASSERT_EQ(VrnClose(&db), VRN_OK);
      EXPECT_TRUE(FileHolds(dbPath(), records))
          << "page " << page << ", commit " << commit;
    }
  }
}

TEST_P(MetaFlipTest, BothMetasBadIsCorrupt) {
  ASSERT_NO_FATAL_FAILURE(MakeTwoCommits());
  const std::string path = PathOf("both.dbf");
  const std::string bytes = FlippedIn({0, 1});
  WriteBytes(path, bytes);
  for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE}) {
    VrnDatabase db{};
    EXPECT_EQ(OpenStore(&db, path, mode), VRN_CORRUPT) << char(mode);
  }
  EXPECT_EQ(ReadBytes(path), bytes);
}

std::string MetaFlipName(const testing::TestParamInfo<MetaFlip>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Offsets, MetaFlipTest, testing::ValuesIn(kMetaFlips),
                         MetaFlipName);

// --- Paths that are not regular files --------------------------------------

// Each makes a path of its kind and returns it.
struct NotARegularFile {
  const char* name;
  std::string (*make)(const std::string& folder);
  bool (*stillThere)(const std::string& path);
};

bool IsKind(const std::string& path, mode_t kind) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

const NotARegularFile kNotRegularFiles[] = {
    // A FIFO without a writer blocks an open for reading that waits.
    {"Fifo",
     [](const std::string& folder) {
       std::string path = folder + "/fifo.dbf";
       return mkfifo(path.c_str(), 0644) == 0 ? path : std::string();
     },
     [](const std::string& path) { return IsKind(path, S_IFIFO); }},
    {"Socket",
     [](const std::string& folder) {
       std::string path = folder + "/socket.dbf";
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       if (path.size() >= sizeof address.sun_path) return std::string();
       std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
       int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       bool bound =
           fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) == 0;
       if (fd >= 0) close(fd);
       return bound ? path : std::string();
     },
     [](const std::string& path) { return IsKind(path, S_IFSOCK); }},
    {"Device", [](const std::string&) { return std::string("/dev/null"); },
     [](const std::string& path) { return IsKind(path, S_IFCHR); }},
    {"Folder",
     [](const std::string& folder) {
       std::string path = folder + "/folder.dbf";
       return mkdir(path.c_str(), 0755) == 0 ? path : std::string();
     },
     [](const std::string& path) { return IsKind(path, S_IFDIR); }},
};

class NotARegularFileTest : public StoreTest,
                            public testing::WithParamInterface<NotARegularFile> {
};

// Each mode gets VRN_CORRUPT at once, in a child that a hang would leave to
// its alarm, and the path keeps its kind: T empties only regular files.
TEST_P(NotARegularFileTest, EveryModeGetsAStatusAtOnce) {
  const std::string path = GetParam().make(PathOf(""));
  ASSERT_FALSE(path.empty()) << std::strerror(errno);
  for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE, VRN_MODE_TRUNCATE}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      VrnDatabase db{};
      int rc = OpenStore(&db, path, mode);
      if (rc == VRN_OK) VrnClose(&db);
      _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        << "the open in mode " << char(mode) << " blocked";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), VRN_CORRUPT) << "mode " << char(mode);
  }
  EXPECT_TRUE(GetParam().stillThere(path));
}

std::string NotRegularName(
    const testing::TestParamInfo<NotARegularFile>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFileTest,
                         testing::ValuesIn(kNotRegularFiles), NotRegularName);

// --- Layout integers --------------------------------------------------------

class WrongLayoutTest : public StoreTest,
                        public testing::WithParamInterface<size_t> {};

// Any one of the seven integers off: R and W refuse, and the file is left
// as it was, still open to the right integers.
TEST_P(WrongLayoutTest, OneIntegerOffIsRefused) {
  const Oracle records = {{{1, 2}, {3, 4}}, {{-1, -2}, {-3, -4}}};
  ASSERT_TRUE(WriteDatabase(dbPath(), records));
  const std::string bytes = ReadBytes(dbPath());
  for (int delta : {1, -1}) {
    Layout other = kLayout;
    other[GetParam()] += delta;
    for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE}) {
      VrnDatabase db{};
      EXPECT_EQ(OpenStore(&db, dbPath(), mode, other), VRN_WRONG_LAYOUT)
          << char(mode) << " " << delta;
      EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_NOT_OPEN);
    }
  }
  EXPECT_EQ(ReadBytes(dbPath()), bytes);
  EXPECT_TRUE(FileHolds(dbPath(), records));
}

INSTANTIATE_TEST_SUITE_P(Positions, WrongLayoutTest,
                         testing::Range(size_t(0), size_t(7)));

class LayoutTest : public StoreTest {};

// T records the integers it is given, whatever the file held before.
TEST_F(LayoutTest, TruncateRecordsNewIntegers) {
  const Layout other = {-1, 2147483647, 5, 0, -2147483647 - 1, 9, 3};
  ASSERT_TRUE(WriteDatabase(dbPath(), {{{1, 1}, {1, 1}}}));
  VrnDatabase db{};
  ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_TRUNCATE, other), VRN_OK);
  ASSERT_EQ(VrnClose(&db), VRN_OK);
  EXPECT_EQ(OpenStore(&db, dbPath(), VRN_MODE_READ), VRN_WRONG_LAYOUT);
  ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_WRITE, other), VRN_OK);
  EXPECT_TRUE(Holds(&db, {}));
  ASSERT_EQ(VrnClose(&db), VRN_OK);
  // Put the driver's integers back, for the fixture's closing check.
  ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_TRUNCATE), VRN_OK);
  ASSERT_EQ(VrnClose(&db), VRN_OK);
}

}  // namespace
}  // namespace varnel_test
