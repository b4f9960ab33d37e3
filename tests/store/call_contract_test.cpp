// Calls the store must refuse, and the few rules of the calls themselves
// that random sequences reach too rarely to name: null pointers, descriptors
// that are not open or already open, unknown modes, missing files, the key
// order at the edges of the integers, seeks from keys that are not stored,
// and several databases open at once.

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
const Key kStored = {0, 9};
const Key kMissing = {0, 5};

// --- Null pointers ----------------------------------------------------------

struct NullCall {
  const char* name;
  int (*call)(VrnDatabase* db, const char* otherPath);
};

// The arguments besides the null one; the calls may write to them.
Key callKey = kStored;
Data callData = {11, 12};
Key callOther = kMissing;
int callResult;

const NullCall kNullCalls[] = {
    {"OpenDescriptor",
     [](VrnDatabase*, const char* path) {
       return VrnOpen(nullptr, path, 'T', 6, 2, 0, 7, 4, 0, 0);
     }},
    {"OpenFileName",
     [](VrnDatabase*, const char*) {
       VrnDatabase fresh{};
       return VrnOpen(&fresh, nullptr, 'T', 6, 2, 0, 7, 4, 0, 0);
     }},
    {"AddDescriptor",
     [](VrnDatabase*, const char*) {
       return VrnAddRecord(nullptr, callOther.data(), callData.data());
     }},
    {"AddKey",
     [](VrnDatabase* db, const char*) {
       return VrnAddRecord(db, nullptr, callData.data());
     }},
    {"AddData",
     [](VrnDatabase* db, const char*) {
       return VrnAddRecord(db, callOther.data(), nullptr);
     }},
    {"GetDescriptor",
     [](VrnDatabase*, const char*) {
       return VrnGetData(nullptr, callKey.data(), callData.data());
     }},
    {"GetKey",
     [](VrnDatabase* db, const char*) {
       return VrnGetData(db, nullptr, callData.data());
     }},
    {"GetData",
     [](VrnDatabase* db, const char*) {
       return VrnGetData(db, callKey.data(), nullptr);
     }},
    {"ChangeDescriptor",
     [](VrnDatabase*, const char*) {
       return VrnChangeData(nullptr, callKey.data(), callData.data());
     }},
    {"ChangeKey",
     [](VrnDatabase* db, const char*) {
       return VrnChangeData(db, nullptr, callData.data());
     }},
    {"ChangeData",
     [](VrnDatabase* db, const char*) {
       return VrnChangeData(db, callKey.data(), nullptr);
     }},
    {"DeleteDescriptor",
     [](VrnDatabase*, const char*) {
       return VrnDeleteRecord(nullptr, callKey.data());
     }},
    {"DeleteKey",
     [](VrnDatabase* db, const char*) { return VrnDeleteRecord(db, nullptr); }},
    {"NextDescriptor",
     [](VrnDatabase*, const char*) {
       return VrnGetNextMinRecord(nullptr, callKey.data(), callData.data(), 1);
     }},
    {"NextKey",
     [](VrnDatabase* db, const char*) {
       return VrnGetNextMinRecord(db, nullptr, callData.data(), 1);
     }},
    {"NextData",
     [](VrnDatabase* db, const char*) {
       return VrnGetNextMinRecord(db, callKey.data(), nullptr, 0);
     }},
    {"PrevDescriptor",
     [](VrnDatabase*, const char*) {
       return VrnGetPrevMaxRecord(nullptr, callKey.data(), callData.data(), 1);
     }},
    {"PrevKey",
     [](VrnDatabase* db, const char*) {
       return VrnGetPrevMaxRecord(db, nullptr, callData.data(), 0);
     }},
    {"PrevData",
     [](VrnDatabase* db, const char*) {
       return VrnGetPrevMaxRecord(db, callKey.data(), nullptr, 1);
     }},
    {"CompareDescriptor",
     [](VrnDatabase*, const char*) {
       return VrnCompareKeys(nullptr, &callResult, callKey.data(),
                             callOther.data());
     }},
    {"CompareResult",
     [](VrnDatabase* db, const char*) {
       return VrnCompareKeys(db, nullptr, callKey.data(), callOther.data());
     }},
    {"CompareFirstKey",
     [](VrnDatabase* db, const char*) {
       return VrnCompareKeys(db, &callResult, nullptr, callOther.data());
     }},
    {"CompareSecondKey",
     [](VrnDatabase* db, const char*) {
       return VrnCompareKeys(db, &callResult, callKey.data(), nullptr);
     }},
    {"VerifyDescriptor",
     [](VrnDatabase*, const char*) { return VrnVerifyContents(nullptr, 1); }},
    {"CloseDescriptor",
     [](VrnDatabase*, const char*) { return VrnClose(nullptr); }},
};

class NullPointerTest : public StoreTest,
                        public testing::WithParamInterface<NullCall> {};

// Refused on an open W descriptor, which stays open with nothing changed;
// an open with a null descriptor creates no file.
TEST_P(NullPointerTest, RefusedAndNothingChanges) {
  ASSERT_TRUE(WriteDatabase(dbPath(), kRecords));
  const std::string otherPath = PathOf("other.dbf");
  VrnDatabase db{};
  ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_WRITE), VRN_OK);
  EXPECT_EQ(GetParam().call(&db, otherPath.c_str()), VRN_BAD_ARGUMENT);
  EXPECT_FALSE(FileExists(otherPath));
  EXPECT_TRUE(Holds(&db, kRecords));
  ASSERT_EQ(VrnClose(&db), VRN_OK);
  EXPECT_TRUE(FileHolds(dbPath(), kRecords));
}

std::string NullCallName(const testing::TestParamInfo<NullCall>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Calls, NullPointerTest, testing::ValuesIn(kNullCalls),
                         NullCallName);

// --- Descriptors that are not open ------------------------------------------

struct Paths {
  std::string database;  // holds kRecords
  std::string garbage;
  std::string missing;
};

struct NotOpenState {
  const char* name;
  int failedOpen;  // the status of the open that left the state, or VRN_OK
  // Leaves `db` not open; `holder` may keep the database open meanwhile.
  int (*prepare)(VrnDatabase* db, VrnDatabase* holder, const Paths& paths);
};

const NotOpenState kNotOpenStates[] = {
    {"Zeroed", VRN_OK,
     [](VrnDatabase*, VrnDatabase*, const Paths&) { return int{VRN_OK}; }},
    {"AfterCloseOfRead", VRN_OK,
     [](VrnDatabase* db, VrnDatabase*, const Paths& paths) {
       int rc = OpenStore(db, paths.database, VRN_MODE_READ);
       return rc != VRN_OK ? rc : VrnClose(db);
     }},
    {"AfterCloseOfWrite", VRN_OK,
     [](VrnDatabase* db, VrnDatabase*, const Paths& paths) {
       int rc = OpenStore(db, paths.database, VRN_MODE_WRITE);
       return rc != VRN_OK ? rc : VrnClose(db);
     }},
    {"AfterMissingFile", VRN_NO_FILE,
     [](VrnDatabase* db, VrnDatabase*, const Paths& paths) {
       return OpenStore(db, paths.missing, VRN_MODE_WRITE);
     }},
    {"AfterUnknownMode", VRN_BAD_ARGUMENT,
     [](VrnDatabase* db, VrnDatabase*, const Paths& paths) {
       return OpenStore(db, paths.database, 'X');
     }},
    {"AfterNullFileName", VRN_BAD_ARGUMENT,
     [](VrnDatabase* db, VrnDatabase*, const Paths&) {
       return VrnOpen(db, nullptr, 'R', 6, 2, 0, 7, 4, 0, 0);
     }},
    {"AfterGarbageFile", VRN_CORRUPT,
     [](VrnDatabase* db, VrnDatabase*, const Paths& paths) {
       return OpenStore(db, paths.garbage, VRN_MODE_READ);
     }},
    {"AfterWrongLayout", VRN_WRONG_LAYOUT,
     [](VrnDatabase* db, VrnDatabase*, const Paths& paths) {
       return OpenStore(db, paths.database, VRN_MODE_READ,
                        {6, 2, 0, 7, 4, 0, 1});
     }},
    {"AfterLocked", VRN_LOCKED,
     [](VrnDatabase* db, VrnDatabase* holder, const Paths& paths) {
       int rc = OpenStore(holder, paths.database, VRN_MODE_WRITE);
       return rc != VRN_OK ? rc : OpenStore(db, paths.database, VRN_MODE_READ);
     }},
    {"AfterCloseThenFailedOpen", VRN_NO_FILE,
     [](VrnDatabase* db, VrnDatabase*, const Paths& paths) {
       int rc = OpenStore(db, paths.database, VRN_MODE_READ);
       if (rc == VRN_OK) rc = VrnClose(db);
       return rc != VRN_OK ? rc : OpenStore(db, paths.missing, VRN_MODE_READ);
     }},
};

class NotOpenTest : public StoreTest,
                    public testing::WithParamInterface<NotOpenState> {};

// Every operation answers VRN_NOT_OPEN and leaves its buffers alone; then
// the descriptor opens as a zeroed one would.
TEST_P(NotOpenTest, EveryOperationRefusedThenOpenWorks) {
  const Paths paths = {dbPath(), PathOf("garbage.dbf"), PathOf("missing.dbf")};
  ASSERT_TRUE(WriteDatabase(paths.database, kRecords));
  WriteBytes(paths.garbage, std::string(3 * kPageSize, '\x77'));
  VrnDatabase db{};
  VrnDatabase holder{};
  ASSERT_EQ(GetParam().prepare(&db, &holder, paths), GetParam().failedOpen);

  Key buffer = kStored;
  Data dataBuffer = kUntouchedData;
  const Data newData = {-1, -2};
  int compared = 12345;
  EXPECT_EQ(VrnAddRecord(&db, kMissing.data(), newData.data()), VRN_NOT_OPEN);
  EXPECT_EQ(VrnGetData(&db, kStored.data(), dataBuffer.data()), VRN_NOT_OPEN);
  EXPECT_EQ(VrnChangeData(&db, kStored.data(), newData.data()), VRN_NOT_OPEN);
  EXPECT_EQ(VrnDeleteRecord(&db, kStored.data()), VRN_NOT_OPEN);
  for (int first : {1, 0}) {
    EXPECT_EQ(VrnGetNextMinRecord(&db, buffer.data(), dataBuffer.data(), first),
              VRN_NOT_OPEN);
    EXPECT_EQ(VrnGetPrevMaxRecord(&db, buffer.data(), dataBuffer.data(), first),
              VRN_NOT_OPEN);
  }
  EXPECT_EQ(VrnCompareKeys(&db, &compared, kStored.data(), kMissing.data()),
            VRN_NOT_OPEN);
  EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_NOT_OPEN);
  EXPECT_EQ(VrnClose(&db), VRN_NOT_OPEN);
  EXPECT_EQ(buffer, kStored);
  EXPECT_EQ(dataBuffer, kUntouchedData);
  EXPECT_EQ(compared, 12345);
  EXPECT_FALSE(FileExists(paths.missing));

  // Only the locked state left the holder open.
  EXPECT_EQ(VrnClose(&holder),
            GetParam().failedOpen == VRN_LOCKED ? VRN_OK : VRN_NOT_OPEN);
  ASSERT_EQ(OpenStore(&db, paths.database, VRN_MODE_WRITE), VRN_OK);
  EXPECT_TRUE(Holds(&db, kRecords));
  EXPECT_EQ(VrnClose(&db), VRN_OK);
}

std::string NotOpenName(const testing::TestParamInfo<NotOpenState>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(States, NotOpenTest, testing::ValuesIn(kNotOpenStates),
                         NotOpenName);

// --- Opens that must be refused ---------------------------------------------

class OpenRefusalTest : public StoreTest,
                        public testing::WithParamInterface<int> {};

// An open descriptor refuses a second open, of its own file or of another,
// and goes on with its own session: the changes made before still commit.
TEST_P(OpenRefusalTest, OpenDescriptorRefusesAnotherOpen) {
  const int mode = GetParam();
  const std::string otherPath = PathOf("other.dbf");
  ASSERT_TRUE(WriteDatabase(dbPath(), kRecords));
  Oracle expected = mode == VRN_MODE_TRUNCATE ? Oracle{} : kRecords;
  VrnDatabase db{};
  ASSERT_EQ(OpenStore(&db, dbPath(), mode), VRN_OK);
  const Data newData = {21, 22};
  if (mode != VRN_MODE_READ) {
    ASSERT_EQ(VrnAddRecord(&db, kMissing.data(), newData.data()), VRN_OK);
    expected.emplace(kMissing, newData);
  }
  for (int again : {VRN_MODE_READ, VRN_MODE_WRITE, VRN_MODE_TRUNCATE}) {
    EXPECT_EQ(OpenStore(&db, dbPath(), again), VRN_BAD_ARGUMENT) << char(again);
    EXPECT_EQ(OpenStore(&db, otherPath, again), VRN_BAD_ARGUMENT)
        << char(again);
  }
  EXPECT_FALSE(FileExists(otherPath));
  EXPECT_TRUE(Holds(&db, expected));
  ASSERT_EQ(VrnClose(&db), VRN_OK);
  EXPECT_TRUE(FileHolds(dbPath(), expected));
}

std::string ModeName(const testing::TestParamInfo<int>& param) {
  return std::string(1, char(param.param));
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenRefusalTest,
                         testing::Values(VRN_MODE_READ, VRN_MODE_WRITE,
                                         VRN_MODE_TRUNCATE),
                         ModeName);

struct UnknownMode {
  const char* name;
  int mode;
};

// Near misses of the three letters included: a store that compared only
// the low byte, or ignored case, would take them.
const UnknownMode kUnknownModes[] = {
    {"LowerR", 'r'},
    {"LowerW", 'w'},
    {"LowerT", 't'},
    {"OtherLetter", 'X'},
    {"Zero", 0},
    {"Negative", -1},
    {"TAboveAByte", 'T' + 256},
    {"RAboveAByte", 'R' + 512},
    {"WNegative", 'W' - 256},
};

class UnknownModeTest : public StoreTest,
                        public testing::WithParamInterface<UnknownMode> {};

// Refused whether or not the file exists: no file is made, a database is
// left as it was and is not locked.
TEST_P(UnknownModeTest, RefusedAndNoFileTouched) {
  const std::string missing = PathOf("missing.dbf");
  ASSERT_TRUE(WriteDatabase(dbPath(), kRecords));
  const std::string bytes = ReadBytes(dbPath());
  VrnDatabase db{};
  EXPECT_EQ(OpenStore(&db, missing, GetParam().mode), VRN_BAD_ARGUMENT);
  EXPECT_FALSE(FileExists(missing));
  EXPECT_EQ(OpenStore(&db, dbPath(), GetParam().mode), VRN_BAD_ARGUMENT);
  EXPECT_EQ(ReadBytes(dbPath()), bytes);
  ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_WRITE), VRN_OK);
  EXPECT_TRUE(Holds(&db, kRecords));
  EXPECT_EQ(VrnClose(&db), VRN_OK);
}

std::string UnknownModeName(const testing::TestParamInfo<UnknownMode>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, UnknownModeTest,
                         testing::ValuesIn(kUnknownModes), UnknownModeName);

class MissingFileTest : public StoreTest,
                        public testing::WithParamInterface<int> {};

TEST_P(MissingFileTest, NoFileAndNoneMade) {
  VrnDatabase db{};
  EXPECT_EQ(OpenStore(&db, dbPath(), GetParam()), VRN_NO_FILE);
  EXPECT_FALSE(FileExists(dbPath()));
  EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_NOT_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Modes, MissingFileTest,
                         testing::Values(VRN_MODE_READ, VRN_MODE_WRITE),
                         ModeName);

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

// --- Seeks from the key in the buffer ---------------------------------------

struct Seek {
  const char* name;
  Key from;
  bool hasNext;
  Key next;
  bool hasPrev;
  Key prev;
};

// Around kRecords: {-7,3} {0,0} {0,9} {4,-1}.
const Seek kSeeks[] = {
    {"BelowAll", {kMin, kMin}, true, {-7, 3}, false, {}},
    {"AtSmallest", {-7, 3}, true, {0, 0}, false, {}},
    {"BetweenOnFirstHalf", {-3, kMax}, true, {0, 0}, true, {-7, 3}},
    {"BetweenOnSecondHalf", {0, 5}, true, {0, 9}, true, {0, 0}},
    {"AtMiddle", {0, 0}, true, {0, 9}, true, {-7, 3}},
    {"SecondHalfAboveAll", {0, kMax}, true, {4, -1}, true, {0, 9}},
    {"FirstHalfNext", {1, kMin}, true, {4, -1}, true, {0, 9}},
    {"AtLargest", {4, -1}, false, {}, true, {0, 9}},
    {"AboveAll", {kMax, kMax}, false, {}, true, {4, -1}},
};

class SeekTest : public StoreTest, public testing::WithParamInterface<Seek> {};

// With `first` 0 a step starts from the key in the buffer, stored or not;
// past the end it answers VRN_NO_MORE and leaves both buffers alone.
TEST_P(SeekTest, StepsFromTheKeyInTheBuffer) {
  const Seek& seek = GetParam();
  ASSERT_TRUE(WriteDatabase(dbPath(), kRecords));
  VrnDatabase db{};
  ASSERT_EQ(OpenStore(&db, dbPath(), VRN_MODE_READ), VRN_OK);
  using Step = int (*)(VrnDatabase*, int32_t*, int64_t*, int);
  const struct {
    Step step;
    bool has;
    Key expected;
  } directions[] = {{VrnGetNextMinRecord, seek.hasNext, seek.next},
                    {VrnGetPrevMaxRecord, seek.hasPrev, seek.prev}};
  for (const auto& direction : directions) {
    Key buffer = seek.from;
    Data dataBuffer = kUntouchedData;
    int rc = direction.step(&db, buffer.data(), dataBuffer.data(), 0);
    if (direction.has) {
      EXPECT_EQ(rc, VRN_OK);
      EXPECT_EQ(buffer, direction.expected);
      EXPECT_EQ(dataBuffer, kRecords.at(direction.expected));
    } else {
      EXPECT_EQ(rc, VRN_NO_MORE);
      EXPECT_EQ(buffer, seek.from);
      EXPECT_EQ(dataBuffer, kUntouchedData);
    }
  }
  EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_OK);
  EXPECT_EQ(VrnClose(&db), VRN_OK);
}

std::string SeekName(const testing::TestParamInfo<Seek>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Keys, SeekTest, testing::ValuesIn(kSeeks), SeekName);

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
