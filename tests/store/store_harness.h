// What the store tests share: the record types, an open with the layout
// integers, whole-database comparisons against a std::map of the expected
// records, raw file bytes for damaging files, child processes, and a fixture
// that gives each test its own directory and checks its database at the end.
#ifndef VARNEL_TESTS_STORE_HARNESS_H
#define VARNEL_TESTS_STORE_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "varnel.h"

namespace varnel_test {

using Key = std::array<int32_t, 2>;   // std::array orders as the store must
using Data = std::array<int64_t, 2>;  // (key[0], then key[1], each signed)
using Oracle = std::map<Key, Data>;
using Layout = std::array<int, 7>;

// The driver's layout integers; tests about the layout use others.
inline constexpr Layout kLayout = {6, 2, 0, 7, 4, 0, 0};

// The file format facts that damage tests rely on.
inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kMetaPageCount = 2;
inline constexpr int kLeafCapacity = 169;  // records of 24 bytes in a page

// A value that no store writes by chance: buffers that a call must leave
// alone are filled with it first.
inline constexpr Data kUntouchedData = {0x5a5a5a5a5a5a5a5a,
                                        -0x3c3c3c3c3c3c3c3c};

int OpenStore(VrnDatabase* db, const std::string& path, int mode,
              const Layout& layout = kLayout);

// Reads every record through one traversal direction. Returns the first
// status other than VRN_OK that is not the closing VRN_NO_MORE; records
// come back in `records` (an out-of-order key ends the walk with -1).
int ReadAscending(VrnDatabase* db, Oracle* records);
int ReadDescending(VrnDatabase* db, Oracle* records);

// Both traversals return exactly `expected`, every key of it is found by
// VrnGetData, and VrnVerifyContents(db, 1) passes.
testing::AssertionResult Holds(VrnDatabase* db, const Oracle& expected);
// Opens `path` read-only, checks Holds and closes.
testing::AssertionResult FileHolds(const std::string& path,
                                   const Oracle& expected);
// Creates `path` in mode T holding `records`, committed by the close.
testing::AssertionResult WriteDatabase(const std::string& path,
                                       const Oracle& records);

// `count` distinct records with keys drawn from the whole key range, some
// clustered on a few key[0] values, and random data.
Oracle RandomRecords(size_t count, std::mt19937_64& rng);
Data RandomData(std::mt19937_64& rng);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// The seed of a randomized test: VARNEL_TEST_SEED when it is set, so that a
// failure can be replayed, else a fresh one. It is printed either way.
uint64_t TestSeed();

// Runs `body` in a forked child that exits with its result and never returns
// into the test; an alarm ends a child that hangs, so a lock that waits
// instead of failing shows up as a failure, not a stuck suite.
pid_t StartChild(const std::function<int()>& body);
// Waits for the child; returns its raw wait status.
int WaitChild(pid_t pid);

class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }
  void CloseRead();
  void CloseWrite();

 private:
  int ends_[2];
};

bool WriteInt(int fd, int value);
bool ReadInt(int fd, int* value);  // false at end of file

// Gives each test its own directory; at the end of a test that has not
// failed, the database at dbPath() (when there is one) must open read-only
// and pass VrnVerifyContents(db, 1).
class StoreTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string PathOf(const std::string& name) const;
  const std::string& dbPath() const { return dbPath_; }

 private:
  std::string directory_;
  std::string dbPath_;
};

}  // namespace varnel_test

#endif  // VARNEL_TESTS_STORE_HARNESS_H
