/*
 * Turns the conformance kit's verdicts into gtest assertions and runs database readers in child
 * processes, steered over three pipes. A child sends its open status on one pipe, waits on the
 * second for the parent's go, and explains a failure in text on the third. The constructor blocks
 * until the first status or the child's end, and Finish or Kill then reaps the process. The
 * fixture makes a temporary directory per test and, in teardown, removes it after a last check of
 * the database.
 */
#include "store_harness.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace varnel_test {

namespace {

using Step = int (*)(VrnDatabase*, int32_t*, int64_t*, int);

// Walks in one direction; `before` says whether a key may follow the one
// returned before it.
int ReadAll(VrnDatabase* db, Step step, bool (*before)(const Key&, const Key&),
            Oracle* records) {
  // On an error or a misplaced key, `records` keeps what was read up to that point.
  records->clear();
  Key key{};
  Data data{};
  Key previous{};
  for (int first = 1;; first = 0) {
    int rc = step(db, key.data(), data.data(), first);
    if (rc == VRN_NO_MORE) return VRN_OK;
    if (rc != VRN_OK) return rc;
    // The comparison is strict, so a key returned twice also ends the walk; otherwise emplace
    // would silently drop the repeat.
    if (!first && !before(previous, key)) return -1;
    records->emplace(key, data);
    previous = key;
  }
}

bool Ascends(const Key& a, const Key& b) { return a < b; }
bool Descends(const Key& a, const Key& b) { return b < a; }

// The kit's checks under its strict rules, which the bundled store keeps.
const conformance::CaseContext kStrict{"", true, 0, ""};

}  // namespace

testing::AssertionResult Passed(const conformance::Verdict& verdict) {
  if (verdict.passed()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << verdict.discrepancy();
}

int OpenStore(VrnDatabase* db, const std::string& path, int mode,
              const Layout& layout) {
  return VrnOpen(db, path.c_str(), mode, layout[0], layout[1], layout[2],
                 layout[3], layout[4], layout[5], layout[6]);
}

int ReadAscending(VrnDatabase* db, Oracle* records) {
  return ReadAll(db, VrnGetNextMinRecord, Ascends, records);
}

int ReadDescending(VrnDatabase* db, Oracle* records) {
  return ReadAll(db, VrnGetPrevMaxRecord, Descends, records);
}

testing::AssertionResult Holds(VrnDatabase* db, const Oracle& expected) {
  conformance::Session session(true, db);
  return Passed(conformance::Holds(session, expected));
}

testing::AssertionResult FileHolds(const std::string& path,
                                   const Oracle& expected) {
  return Passed(conformance::FileHolds(kStrict, path, expected));
}

testing::AssertionResult WriteDatabase(const std::string& path,
                                       const Oracle& records) {
  return Passed(conformance::WriteDatabase(kStrict, path, records));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

uint64_t TestSeed() {
  // The static initializer runs once, so each call in a process gets the same seed and the line is
  // printed a single time.
  static const uint64_t seed = [] {
    const char* given = std::getenv("VARNEL_TEST_SEED");
    uint64_t value =
        given
            ? std::strtoull(given, nullptr, 10)
            : (uint64_t(std::random_device{}()) << 32 | std::random_device{}());
    std::printf("seed %llu (rerun with VARNEL_TEST_SEED=%llu)\n",
                static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(value));
    return value;
  }();
  return seed;
}

ReaderChild::ReaderChild(const std::string& path, const Oracle& expected,
                         const ReaderSetting& setting) {
  pid_ = StartChild([&]() { return Run(path, expected, setting); });
  // While the parent held these write ends open, its reads would never see end of file from a
  // child that died.
  ready_.CloseWrite();
  go_.CloseRead();
  said_.CloseWrite();
  if (pid_ < 0) {
    words_ = "could not start: " + std::string(std::strerror(errno));
  } else if (!ReadInt(ready_.readEnd(), &opened_)) {
    opened_ = kGone;
    words_ = ReadText(said_.readEnd());
  }
}

ReaderChild::~ReaderChild() { Kill(); }

int ReaderChild::Run(const std::string& path, const Oracle& expected,
                     const ReaderSetting& setting) {
  ready_.CloseRead();
  go_.CloseWrite();
  said_.CloseRead();
  if (!setting.enter())
    return Say("it could not enter its setting: " +
               std::string(std::strerror(errno)));
  VrnDatabase db{};
  int rc = OpenStore(&db, path, VRN_MODE_READ);
  // A refused open counts as an answer: its status goes to the parent, and the exit code is 0 if
  // it was sent.
  if (rc != VRN_OK) return WriteInt(ready_.writeEnd(), rc) ? 0 : 1;
  // This check comes before VRN_OK is sent, so a parent that sees reading() knows the first read
  // has already matched.
  testing::AssertionResult first = Holds(&db, expected);
  if (!first) return Say(std::string("its first read: ") + first.message());
  int go = 0;
  if (!WriteInt(ready_.writeEnd(), VRN_OK) || !ReadInt(go_.readEnd(), &go))
    return 1;
  testing::AssertionResult again = Holds(&db, expected);
  int closed = VrnClose(&db);
  if (!again) return Say(again.message());
  if (closed != VRN_OK)
    return Say("its close returned " + conformance::StatusText(closed));
  if (!setting.leave())
    return Say("it could not leave its setting: " +
               std::string(std::strerror(errno)));
  return 0;
}

int ReaderChild::Say(const std::string& words) {
  // Both results are nonzero, so Finish reports a failure even when the words could not be sent.
  return WriteText(said_.writeEnd(), words) ? 2 : 1;
}

testing::AssertionResult ReaderChild::Finish() {
  if (pid_ <= 0)
    return testing::AssertionFailure() << "the reader has ended already";
  if (!reading())
    return testing::AssertionFailure()
           << "the reader was not reading: "
           << (opened_ == kGone
                   ? words_
                   : "its open returned " + conformance::StatusText(opened_));
  // The words are read before the wait, because a child whose message overfills the pipe cannot
  // exit until it is drained.
  std::string words = WriteInt(go_.writeEnd(), 1)
                          ? ReadText(said_.readEnd())
                          : "it ended before it was asked to read again";
  int status = WaitChild(pid_);
  // Once reaped, the pid may be reused by the system; clearing it keeps the destructor from
  // signalling another process.
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "in the reader: "
         << (words.empty() ? "it died, wait status " + std::to_string(status)
                           : words);
}

void ReaderChild::Kill() {
  // The guard matters beyond repeated calls: kill with pid -1 would signal every process the user
  // may signal, and 0 the whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting reaps the child, so its descriptors are closed by the time this returns.
  WaitChild(pid_);
  pid_ = -1;
}

void StoreTest::SetUp() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "varnel-store-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real directory name.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  directory_ = pattern;
  dbPath_ = PathOf("test.dbf");
}

void StoreTest::TearDown() {
  if (!HasFailure() && FileExists(dbPath_)) {
    VrnDatabase db{};
    int rc = OpenStore(&db, dbPath_, VRN_MODE_READ);
    EXPECT_EQ(rc, VRN_OK) << "the test left a database that does not open";
    if (rc == VRN_OK) {
      EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_OK);
      EXPECT_EQ(VrnClose(&db), VRN_OK);
    }
  }
  // The name is empty when SetUp failed before making the directory, as teardown runs even then.
  if (!directory_.empty()) std::filesystem::remove_all(directory_);
}

std::string StoreTest::PathOf(const std::string& name) const {
  return directory_ + "/" + name;
}

}  // namespace varnel_test
