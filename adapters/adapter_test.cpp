// adapter_test.cpp: the interface's outcomes on one benchmark adapter, built
// once per adapter. The driver's workload never adds a stored key, changes
// a read-only open, seeks from a key the traversal did not return or runs
// past either end; these tests do, on a few keys at the edges of the order.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "varnel.h"

namespace {

constexpr const char* kFileName = "adapter.dbf";

struct Key {
  int32_t halves[2];
};

// Stored keys in ascending signed order: both halves at their extremes and
// around zero, where the sign bit flips in the encoding.
const std::vector<Key> kStoredKeys = {
    {{INT32_MIN, INT32_MIN}}, {{INT32_MIN, 5}}, {{-1, -1}}, {{-1, 0}},
    {{0, -1}},                {{0, 0}},         {{0, 1}},   {{1, INT32_MIN}},
    {{INT32_MAX, -7}},        {{INT32_MAX, INT32_MAX}}};

int Open(VrnDatabase* db, int mode) {
  return VrnOpen(db, kFileName, mode, 6, 2, 0, 7, 4, 0, 0);
}

int64_t DataFor(const Key& key, int which) {
  return int64_t{key.halves[which]} * 3 + which;
}

// Creates the database with every stored key, added out of order: VRN_OK, or
// the status of the first call that failed.
int CreateStoredIn(VrnDatabase* db) {
  int rc = Open(db, 'T');
  if (rc != VRN_OK) return rc;
  for (size_t i = 0; rc == VRN_OK && i < kStoredKeys.size(); ++i) {
    const Key& key = kStoredKeys[(i * 7) % kStoredKeys.size()];
    int64_t data[2] = {DataFor(key, 0), DataFor(key, 1)};
    rc = VrnAddRecord(db, key.halves, data);
  }
  int closed = VrnClose(db);
  return rc != VRN_OK ? rc : closed;
}

// Each test runs in a fresh folder of its own, so no database is left over.
class AdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "varnel-adapter-XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }

  void TearDown() override {
    if (db_.state) VrnClose(&db_);
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }

  void CreateStored() { ASSERT_EQ(CreateStoredIn(&db_), VRN_OK); }

  VrnDatabase db_ = {};
  std::filesystem::path folder_;
  std::filesystem::path previous_;
};

TEST_F(AdapterTest, OpenRefusesMissingFilesUnknownModesAndOpenDescriptors) {
  EXPECT_EQ(Open(&db_, 'R'), VRN_NO_FILE);
  EXPECT_EQ(Open(&db_, 'W'), VRN_NO_FILE);
  EXPECT_EQ(Open(&db_, 'X'), VRN_BAD_ARGUMENT);
  EXPECT_EQ(db_.state, nullptr);
  ASSERT_EQ(Open(&db_, 'T'), VRN_OK);
  EXPECT_EQ(Open(&db_, 'R'), VRN_BAD_ARGUMENT);
  EXPECT_EQ(VrnClose(&db_), VRN_OK);
  EXPECT_EQ(db_.state, nullptr);
  EXPECT_EQ(VrnClose(&db_), VRN_NOT_OPEN);
}

TEST_F(AdapterTest, RecordCallsReportTheirOutcomesAndCloseIsDurable) {
  CreateStored();
  ASSERT_EQ(Open(&db_, 'W'), VRN_OK);
  const int32_t stored[2] = {0, 0};
  const int32_t absent[2] = {0, 2};
  int64_t data[2] = {41, 42};
  EXPECT_EQ(VrnAddRecord(&db_, stored, data), VRN_EXISTS);
  EXPECT_EQ(VrnChangeData(&db_, absent, data), VRN_NOT_FOUND);
  EXPECT_EQ(VrnDeleteRecord(&db_, absent), VRN_NOT_FOUND);
  EXPECT_EQ(VrnGetData(&db_, absent, data), VRN_NOT_FOUND);
  EXPECT_EQ(data[0], 41);  // left alone
  EXPECT_EQ(VrnChangeData(&db_, stored, data), VRN_OK);
  EXPECT_EQ(VrnDeleteRecord(&db_, kStoredKeys[0].halves), VRN_OK);
  EXPECT_EQ(VrnVerifyContents(&db_, 1), VRN_OK);
  ASSERT_EQ(VrnClose(&db_), VRN_OK);

  ASSERT_EQ(Open(&db_, 'R'), VRN_OK);
  int64_t found[2] = {0, 0};
  EXPECT_EQ(VrnGetData(&db_, stored, found), VRN_OK);
  EXPECT_EQ(found[0], 41);
  EXPECT_EQ(found[1], 42);
  EXPECT_EQ(VrnGetData(&db_, kStoredKeys[0].halves, found), VRN_NOT_FOUND);
  EXPECT_EQ(VrnAddRecord(&db_, absent, data), VRN_READ_ONLY);
  EXPECT_EQ(VrnChangeData(&db_, stored, data), VRN_READ_ONLY);
  EXPECT_EQ(VrnDeleteRecord(&db_, stored), VRN_READ_ONLY);
  EXPECT_EQ(VrnVerifyContents(&db_, 1), VRN_OK);
  ASSERT_EQ(VrnClose(&db_), VRN_OK);

  ASSERT_EQ(Open(&db_, 'T'), VRN_OK);
  EXPECT_EQ(VrnGetData(&db_, stored, found), VRN_NOT_FOUND);
}

using TraversalCall = int (*)(VrnDatabase*, int32_t*, int64_t*, int);

// Walks from the first record in one direction and returns the keys met.
std::vector<Key> WalkAll(VrnDatabase* db, TraversalCall next) {
  std::vector<Key> met;
  Key key = {{0, 0}};
  int64_t data[2];
  for (int first = 1; next(db, key.halves, data, first) == VRN_OK; first = 0) {
    EXPECT_EQ(data[0], DataFor(key, 0));
    EXPECT_EQ(data[1], DataFor(key, 1));
    met.push_back(key);
  }
  return met;
}

bool operator==(const Key& a, const Key& b) {
  return a.halves[0] == b.halves[0] && a.halves[1] == b.halves[1];
}

TEST_F(AdapterTest, TraversalsFollowTheSignedOrderBothWays) {
  CreateStored();
  ASSERT_EQ(Open(&db_, 'R'), VRN_OK);
  EXPECT_EQ(WalkAll(&db_, VrnGetNextMinRecord), kStoredKeys);
  std::vector<Key> descending(kStoredKeys.rbegin(), kStoredKeys.rend());
  EXPECT_EQ(WalkAll(&db_, VrnGetPrevMaxRecord), descending);
}

// From a key in the caller's buffer that the traversal did not just return:
// the nearest stored key strictly beyond it, or VRN_NO_MORE with the buffers
// left alone.
struct SeekCase {
  TraversalCall call;
  Key from;
  int status;
  Key expected;
};

TEST_F(AdapterTest, TraversalsSeekFromAnyKeyInTheBuffer) {
  const SeekCase cases[] = {
      {VrnGetNextMinRecord, {{-1, -1}}, VRN_OK, {{-1, 0}}},
      {VrnGetNextMinRecord, {{-1, 1}}, VRN_OK, {{0, -1}}},
      {VrnGetNextMinRecord, {{1, INT32_MAX}}, VRN_OK, {{INT32_MAX, -7}}},
      {VrnGetNextMinRecord, {{INT32_MIN, INT32_MIN}}, VRN_OK, {{INT32_MIN, 5}}},
      {VrnGetNextMinRecord, {{INT32_MAX, INT32_MAX}}, VRN_NO_MORE, {}},
      {VrnGetPrevMaxRecord, {{0, 0}}, VRN_OK, {{0, -1}}},
      {VrnGetPrevMaxRecord, {{0, INT32_MIN}}, VRN_OK, {{-1, 0}}},
      {VrnGetPrevMaxRecord, {{INT32_MAX, 0}}, VRN_OK, {{INT32_MAX, -7}}},
      {VrnGetPrevMaxRecord, {{INT32_MIN, 5}}, VRN_OK, {{INT32_MIN, INT32_MIN}}},
      {VrnGetPrevMaxRecord, {{INT32_MIN, INT32_MIN}}, VRN_NO_MORE, {}},
  };
  CreateStored();
  ASSERT_EQ(Open(&db_, 'W'), VRN_OK);
  for (const SeekCase& c : cases) {
    Key key = c.from;
    int64_t data[2] = {-99, -99};
    // A step first, then the seek: the buffer no longer holds what the
    // step returned.
    Key stepped = {{0, 0}};
    ASSERT_EQ(c.call(&db_, stepped.halves, data, 1), VRN_OK);
    int status = c.call(&db_, key.halves, data, 0);
    EXPECT_EQ(status, c.status) << "from " << c.from.halves[0] << ","
                                << c.from.halves[1];
    Key expected = c.status == VRN_OK ? c.expected : c.from;
    EXPECT_TRUE(key == expected) << "from " << c.from.halves[0] << ","
                                 << c.from.halves[1] << " got "
                                 << key.halves[0] << "," << key.halves[1];
  }
}

TEST_F(AdapterTest, TraversalSeesChangesMadeWhileItRuns) {
  CreateStored();
  ASSERT_EQ(Open(&db_, 'W'), VRN_OK);
  Key key = {{0, 0}};
  int64_t data[2];
  ASSERT_EQ(VrnGetNextMinRecord(&db_, key.halves, data, 1), VRN_OK);
  ASSERT_EQ(VrnGetNextMinRecord(&db_, key.halves, data, 0), VRN_OK);
  ASSERT_TRUE(key == kStoredKeys[1]);
  // The next key goes, a new one comes in its place: the walk must see both.
  ASSERT_EQ(VrnDeleteRecord(&db_, kStoredKeys[2].halves), VRN_OK);
  const Key added = {{-2, 0}};
  int64_t addedData[2] = {DataFor(added, 0), DataFor(added, 1)};
  ASSERT_EQ(VrnAddRecord(&db_, added.halves, addedData), VRN_OK);
  ASSERT_EQ(VrnGetNextMinRecord(&db_, key.halves, data, 0), VRN_OK);
  EXPECT_TRUE(key == added);
  ASSERT_EQ(VrnGetNextMinRecord(&db_, key.halves, data, 0), VRN_OK);
  EXPECT_TRUE(key == kStoredKeys[3]);
}

// Run in a child: creates the database, then adds, changes and deletes a
// record in a W open and dies before its close. Exits with 1 when a call
// fails first. The child makes the database itself: a peer opened before
// the fork may have threads, which the child would lack.
[[noreturn]] void CreateThenDieBeforeClose() {
  VrnDatabase db = {};
  const int32_t added[2] = {0, 2};
  int64_t data[2] = {41, 42};
  bool changed = CreateStoredIn(&db) == VRN_OK && Open(&db, 'W') == VRN_OK &&
                 VrnAddRecord(&db, added, data) == VRN_OK &&
                 VrnChangeData(&db, kStoredKeys[5].halves, data) == VRN_OK &&
                 VrnDeleteRecord(&db, kStoredKeys[0].halves) == VRN_OK;
  if (changed) kill(getpid(), SIGKILL);
  _exit(1);
}

TEST_F(AdapterTest, ASessionKilledBeforeItsCloseLeavesNoneOfItsChanges) {
#ifdef VARNEL_RECORDS_IN_PROCESS
  GTEST_SKIP() << "the records die with the process that made them";
#endif
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) CreateThenDieBeforeClose();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child failed before its kill, wait status " << status;
  ASSERT_EQ(Open(&db_, 'R'), VRN_OK);
  EXPECT_EQ(WalkAll(&db_, VrnGetNextMinRecord), kStoredKeys);
}

TEST_F(AdapterTest, CompareKeysWritesTheSignOfTheSignedOrder) {
  ASSERT_EQ(Open(&db_, 'T'), VRN_OK);
  int result = 0;
  for (size_t i = 0; i + 1 < kStoredKeys.size(); ++i) {
    const int32_t* lower = kStoredKeys[i].halves;
    const int32_t* higher = kStoredKeys[i + 1].halves;
    ASSERT_EQ(VrnCompareKeys(&db_, &result, lower, higher), VRN_OK);
    EXPECT_LT(result, 0);
    ASSERT_EQ(VrnCompareKeys(&db_, &result, higher, lower), VRN_OK);
    EXPECT_GT(result, 0);
    ASSERT_EQ(VrnCompareKeys(&db_, &result, lower, lower), VRN_OK);
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
