// The test driver: puts a record store through one fixed workload of
// 1000 x 1000 records in "test.dbf" and reports every failed check.
//
// It exists to test stores that may be faulty, so nothing a store hands back
// may lead it into undefined behaviour: absolute values are taken in 64 bits,
// where the magnitude of -2147483648 is representable.

#include <cstdint>
#include <cstdio>

#include "varnel.h"

// A replay of the workload at a smaller size (varnel-powercut --records)
// builds this file with VARNEL_DRIVER_SIDE naming the variable that holds
// its side; the driver itself is always 1000 x 1000.
#ifdef VARNEL_DRIVER_SIDE
extern int VARNEL_DRIVER_SIDE;
#endif

namespace {

constexpr const char* kFileName = "test.dbf";
#ifdef VARNEL_DRIVER_SIDE
const int& kOuterCount = VARNEL_DRIVER_SIDE;
const int& kInnerCount = VARNEL_DRIVER_SIDE;
#else
constexpr int kOuterCount = 1000;
constexpr int kInnerCount = 1000;
#endif

// The layout integers that every open passes, the same in all four phases.
constexpr int kLayout[7] = {6, 2, 0, 7, 4, 0, 0};

VrnDatabase database;
int32_t key[2];
int32_t prevKey[2];
int64_t data[2];

// Reports a failed expectation and pauses for one character; the caller goes
// on with its next step either way.
void CHECK(bool condition, int number) {
  if (condition) return;
  std::printf("ERROR: Assertion failed: in file %s,at line %d\n", "test",
              number);
  std::getchar();
}

void Title(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void Progress(int counter) {
  std::printf(" %d\r", counter);
  std::fflush(stdout);
}

void OpenDatabase(int mode, int checkNumber) {
  CHECK(VrnOpen(&database, kFileName, mode, kLayout[0], kLayout[1],
                kLayout[2], kLayout[3], kLayout[4], kLayout[5],
                kLayout[6]) == 0,
        checkNumber);
}

// Walks the key sequence: one sign flips at every outer and every inner step,
// so key[0] is i with the sign of i's parity and key[1] is j with the sign of
// (i + j)'s parity. `outerStep` runs once key[0] is set, `innerStep` once
// key[1] is set.
void WalkKeySequence(void (*outerStep)(int i), void (*innerStep)(int i, int j)) {
  int sign = 1;
  for (int i = 1; i <= kOuterCount; ++i) {
    sign = -sign;
    key[0] = i * sign;
    outerStep(i);
    for (int j = 1; j <= kInnerCount; ++j) {
      sign = -sign;
      key[1] = j * sign;
      innerStep(i, j);
    }
  }
}

int64_t Magnitude(int32_t value) {
  int64_t wide = value;
  return wide < 0 ? -wide : wide;
}

void ShowOuterCounter(int i) { Progress(i); }

void CreateStep(int i, int j) {
  data[0] = j;
  data[1] = i;
  CHECK(VrnAddRecord(&database, key, data) == 0, 87);
  CHECK(VrnGetData(&database, key, data) == 0, 88);
  CHECK(data[0] == j && data[1] == i, 89);
  data[0] = i;
  data[1] = j;
  CHECK(VrnChangeData(&database, key, data) == 0, 92);
}

void CreateDatabase() {
  Title("Create database\n");
  OpenDatabase('T', 75);
  WalkKeySequence(ShowOuterCounter, CreateStep);
  VrnVerifyContents(&database, 1);
  VrnClose(&database);
}

void ReadStep(int i, int j) {
  CHECK(VrnGetData(&database, key, data) == 0, 122);
  CHECK(data[0] == i && data[1] == j, 123);
}

void ReadDatabase() {
  Title("Read database\n");
  OpenDatabase('R', 112);
  WalkKeySequence(ShowOuterCounter, ReadStep);
  VrnClose(&database);
}

using TraversalCall = int (*)(VrnDatabase*, int32_t*, int64_t*, int);

// One direction of the ordered walk. `first` is both the start flag and the
// comparison's result slot, so it holds 0 whenever VrnCompareKeys is called.
// `order` is +1 when each key must sort after the one before, -1 when before.
void TraverseInOrder(TraversalCall next, int order, int callCheck,
                     int compareCheck, int orderCheck, int dataCheck) {
  int first = 1;
  for (int c = 1; c <= kOuterCount; ++c) {
    Progress(c);
    for (int step = 0; step < kInnerCount; ++step) {
      CHECK(next(&database, key, data, first) == 0, callCheck);
      if (first == 0) {
        CHECK(VrnCompareKeys(&database, &first, key, prevKey) == 0,
              compareCheck);
        CHECK(order > 0 ? first > 0 : first < 0, orderCheck);
      }
      prevKey[0] = key[0];
      prevKey[1] = key[1];
      first = 0;
      CHECK(data[0] == Magnitude(key[0]) && data[1] == Magnitude(key[1]),
            dataCheck);
    }
  }
}

void SequentialTest() {
  Title("Forward sequential test\n");
  OpenDatabase('R', 142);
  TraverseInOrder(VrnGetNextMinRecord, +1, 148, 150, 151, 155);
  Title("Backward sequential test\n");
  TraverseInOrder(VrnGetPrevMaxRecord, -1, 164, 166, 167, 171);
  VrnClose(&database);
}

void DeleteStep(int, int) {
  CHECK(VrnDeleteRecord(&database, key) == 0, 201);
  CHECK(VrnGetData(&database, key, data) != 0, 202);
}

void RecreateOuterStep(int i) {
  data[0] = i;
  Progress(i);
}

void RecreateStep(int, int j) {
  data[1] = j;
  CHECK(VrnAddRecord(&database, key, data) == 0, 218);
}

void DeleteTest() {
  Title("Delete test\n");
  OpenDatabase('W', 191);
  WalkKeySequence(ShowOuterCounter, DeleteStep);
  VrnVerifyContents(&database, 1);
  Title("Recreate the database\n");
  WalkKeySequence(RecreateOuterStep, RecreateStep);
  VrnVerifyContents(&database, 1);
  VrnClose(&database);
}

}  // namespace

int main() {
  CreateDatabase();
  ReadDatabase();
  SequentialTest();
  DeleteTest();
  return 0;
}
