// What the bundled store promises beyond the interface's contract, which
// the conformance kit checks case by case (varnel-conformance --strict): the
// signed key order at the edges of the integers, and several databases open
// at once.

#include <limits>
#include <string>
#include <vector>

#include "store_harness.h"

namespace varnel_test {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

const Oracle kRecords = {
    {{-7, 3}, {1, 2}},
    {{0, 0}, {3, 4}},
    {{0, 9}, {5, 6}},
    {{4, -1}, {7, 8}},
};
// --- The key order ----------------------------------------------------------

// Keys at the edges of the signed range, where an unsigned or a
// subtracting comparison goes wrong, with data at the edges of theirs.
const std::vector<Key> kEdgeKeys = {
    {kMin, kMin}, {kMin, kMax}, {-1, kMax}, {-1, -1},     {-1, 0},
    {0, kMin},    {0, -1},      {0, 0},     {0, 1},       {1, kMin},
    {1, -1},      {kMax, kMin}, {kMax, 0},  {kMax, kMax},
};

class KeyOrderTest : public StoreTest {};

TEST_F(KeyOrderTest, CompareAndTraversalsAgreeOnSignedOrder) {
  Oracle records;
  int64_t counter = 0;
  for (const Key& edge : kEdgeKeys) {
    ++counter;
    records.emplace(edge,
                    Data{counter % 2 ? std::numeric_limits<int64_t>::min()
                                     : std::numeric_limits<int64_t>::max(),
                         -counter});
  }
  ASSERT_TRUE(WriteDatabase(dbPath(), records));
  VrnDatabase db{};
  ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_READ), VRN_OK);
  for (const Key& a : kEdgeKeys) {
    for (const Key& b : kEdgeKeys) {
      int compared = 12345;
      ASSERT_EQ(VrnCompareKeys(&db, &compared, a.data(), b.data()), VRN_OK);
      int expected = a < b ? -1 : b < a ? 1 : 0;
      EXPECT_EQ((compared > 0) - (compared < 0), expected)
          << "{" << a[0] << "," << a[1] << "} against {" << b[0] << "," << b[1]
          << "}";
    }
  }
  EXPECT_TRUE(Holds(&db, records));
  EXPECT_EQ(VrnClose(&db), VRN_OK);
}

// --- Several databases at once ----------------------------------------------

class SeveralFilesTest : public StoreTest {};

// One descriptor per file, in each mode, used in turn: each file keeps its
// own records and its own traversal position.
TEST_F(SeveralFilesTest, DescriptorsKeepToTheirOwnFiles) {
  const std::string readPath = PathOf("read.dbf");
  const std::string writePath = PathOf("write.dbf");
  Oracle readRecords = {{{1, 1}, {1, 1}}, {{2, 2}, {2, 2}}, {{3, 3}, {3, 3}}};
  Oracle writeRecords = kRecords;
  Oracle newRecords;
  ASSERT_TRUE(WriteDatabase(readPath, readRecords));
  ASSERT_TRUE(WriteDatabase(writePath, writeRecords));
  VrnDatabase reader{}, writer{}, creator{};
  ASSERT_EQ(OpenStore(&reader, readPath, VRN_MODE_READ), VRN_OK);
  ASSERT_EQ(OpenStore(&writer, writePath, VRN_MODE_WRITE), VRN_OK);
  ASSERT_EQ(OpenStore(&creator, dbPath(), VRN_MODE_TRUNCATE), VRN_OK);

  Key readCursor{};
  Data readData{};
  auto readIt = readRecords.begin();
  for (int32_t i = 0; i < 300; ++i) {
    const Key key = {i % 7 - 3, i};
    const Data value = {i, -i};
    ASSERT_EQ(VrnAddRecord(&creator, key.data(), value.data()), VRN_OK);
    newRecords.emplace(key, value);
    if (!writeRecords.contains(key)) {
      ASSERT_EQ(VrnAddRecord(&writer, key.data(), value.data()), VRN_OK);
      writeRecords.emplace(key, value);
    }
    if (i % 100 == 0) {
      ASSERT_EQ(VrnGetNextMinRecord(&reader, readCursor.data(), readData.data(),
                                    i == 0),
                VRN_OK);
      EXPECT_EQ(readCursor, readIt->first);
      ++readIt;
    }
  }
  EXPECT_TRUE(Holds(&reader, readRecords));
  EXPECT_TRUE(Holds(&writer, writeRecords));
  EXPECT_TRUE(Holds(&creator, newRecords));
  EXPECT_EQ(VrnClose(&writer), VRN_OK);
  EXPECT_EQ(VrnClose(&creator), VRN_OK);
  EXPECT_EQ(VrnClose(&reader), VRN_OK);
  EXPECT_TRUE(FileHolds(readPath, readRecords));
  EXPECT_TRUE(FileHolds(writePath, writeRecords));
  EXPECT_TRUE(FileHolds(dbPath(), newRecords));
}

}  // namespace
}  // namespace varnel_test
