// What the store tests share: the record types, an open with the layout
// integers, whole-database comparisons against a std::map of the expected
// records (the conformance kit's, under its strict rules), raw file bytes
// for damaging files, child processes and readers in them, and a fixture
// that gives each test its own directory and checks its database at the end.
#ifndef VARNEL_TESTS_STORE_HARNESS_H
#define VARNEL_TESTS_STORE_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "child_process.h"
#include "kit.h"
#include "records.h"
#include "varnel.h"

namespace varnel_test {

using Key = conformance::Key;
using Data = conformance::Data;
using Oracle = conformance::Records;
using Layout = std::array<int, 7>;

using conformance::kUntouchedData;
using conformance::Pipe;
using conformance::RandomData;
using conformance::RandomRecords;
using conformance::ReadInt;
using conformance::ReadText;
using conformance::StartChild;
using conformance::WaitChild;
using conformance::WriteInt;
using conformance::WriteText;

// The driver's layout integers; tests about the layout use others.
inline constexpr Layout kLayout = conformance::kLayout;

// The file format facts that damage tests rely on.
inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kMetaPageCount = 2;
inline constexpr int kLeafCapacity = 169;  // records of 24 bytes in a page

// A verdict of the conformance kit as a gtest assertion.
testing::AssertionResult Passed(const conformance::Verdict& verdict);

int OpenStore(VrnDatabase* db, const std::string& path, int mode,
              const Layout& layout = kLayout);

// Reads every record through one traversal direction. Returns the first
// status other than VRN_OK that is not the closing VRN_NO_MORE; records
// come back in `records` (an out-of-order key ends the walk with -1).
int ReadAscending(VrnDatabase* db, Oracle* records);
int ReadDescending(VrnDatabase* db, Oracle* records);

// Both traversals return exactly `expected` in the store's order and end
// with VRN_NO_MORE, every key of it is found by VrnGetData, and
// VrnVerifyContents(db, 1) passes.
testing::AssertionResult Holds(VrnDatabase* db, const Oracle& expected);
// Opens `path` read-only, checks Holds and closes.
testing::AssertionResult FileHolds(const std::string& path,
                                   const Oracle& expected);
// Creates `path` in mode T holding `records`, committed by the close.
testing::AssertionResult WriteDatabase(const std::string& path,
                                       const Oracle& records);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// The seed of a randomized test: VARNEL_TEST_SEED when it is set, so that a
// failure can be replayed, else a fresh one. It is printed either way.
uint64_t TestSeed();

// What a reader child does around its open: `enter` before it (another
// user, a mount namespace of its own) and `leave` after its close. Either
// one returning false ends the child, with errno in its words.
struct ReaderSetting {
  std::function<bool()> enter = [] { return true; };
  std::function<bool()> leave = [] { return true; };
};

// A reader in a child process: it opens `path` in mode R, checks that it
// reads exactly `expected` (Holds), says so and waits. Finish has it check
// again and close; its words come back for a failure.
class ReaderChild {
 public:
  // What opened() gives when the child ended before its open returned, or
  // after an open whose first read was not `expected`.
  static constexpr int kGone = -1;

  ReaderChild(const std::string& path, const Oracle& expected,
              const ReaderSetting& setting = {});
  // Kills a child that neither Finish nor Kill ended, as a failed
  // assertion leaves one.
  ~ReaderChild();
  ReaderChild(const ReaderChild&) = delete;
  ReaderChild& operator=(const ReaderChild&) = delete;

  // Whether it opened, read `expected`, and waits.
  bool reading() const { return opened_ == VRN_OK; }
  // The status of its open, or kGone.
  int opened() const { return opened_; }
  // Why a child that is kGone ended.
  const std::string& words() const { return words_; }
  // Whether it read exactly `expected` again, closed and left its setting.
  testing::AssertionResult Finish();
  // Ends it at once, as a crash would.
  void Kill();

 private:
  int Run(const std::string& path, const Oracle& expected,
          const ReaderSetting& setting);
  int Say(const std::string& words);

  Pipe ready_, go_, said_;
  pid_t pid_ = -1;
  int opened_ = kGone;
  std::string words_;
};

// Gives each test its own directory; at the end of a test that has not
// failed, the database at dbPath() (when there is one) must open read-only
// and pass VrnVerifyContents(db, 1).
class StoreTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string PathOf(const std::string& name) const;
  const std::string& directory() const { return directory_; }
  const std::string& dbPath() const { return dbPath_; }

 private:
  std::string directory_;
  std::string dbPath_;
};

}  // namespace varnel_test

#endif  // VARNEL_TESTS_STORE_HARNESS_H
