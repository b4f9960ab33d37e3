// A counting, faulty in-memory store for tests of the driver. One build of
// the driver on this double serves every case: the environment picks the
// fault for each process.
//
//   VARNEL_DOUBLE_FAULT     the name of one fault below; unset or empty for a
//                           healthy store. An unknown name aborts the process,
//                           so a misspelt case never passes as a healthy run.
//   VARNEL_DOUBLE_CALL_LOG  a file to which every VrnClose appends one line
//                           with the number of calls of each operation since
//                           the previous VrnClose, zero counts left out, e.g.
//                           "open=1 get=1000000 close=1".

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "memory_records.h"

namespace {

enum class Fault {
  kNone,
  kChangeIgnored,          // VrnChangeData reports success, changes nothing
  kLookupFindsDeleted,     // VrnGetData still answers for deleted records
  kDeleteKeepsRecord,      // VrnDeleteRecord reports success, deletes nothing
  kCompareWritesNothing,   // VrnCompareKeys fails and leaves *result alone
  kOpenFailsInT,           // VrnOpen fails in mode T, leaving it not open
  kOpenFailsInR,           // ... in mode R
  kOpenFailsInW,           // ... in mode W
  kAddRefusesOneKey,       // VrnAddRecord fails for kTroubleKey only
  kAscendingSkipsOneKey,   // VrnGetNextMinRecord steps over kTroubleKey
  kDescendingSkipsOneKey,  // VrnGetPrevMaxRecord steps over kTroubleKey
  kHoldsMinKeyRecord,      // mode T leaves one record keyed INT32_MIN, whose
                           // data are the key's magnitudes (2^31, 5)
  kHoldsMinKeyWrongData,   // as above, with data (2^31 - 1, 5)
};

constexpr std::pair<const char*, Fault> kFaultNames[] = {
    {"", Fault::kNone},
    {"change-ignored", Fault::kChangeIgnored},
    {"lookup-finds-deleted", Fault::kLookupFindsDeleted},
    {"delete-keeps-record", Fault::kDeleteKeepsRecord},
    {"compare-writes-nothing", Fault::kCompareWritesNothing},
    {"open-fails-in-T", Fault::kOpenFailsInT},
    {"open-fails-in-R", Fault::kOpenFailsInR},
    {"open-fails-in-W", Fault::kOpenFailsInW},
    {"add-refuses-one-key", Fault::kAddRefusesOneKey},
    {"ascending-skips-one-key", Fault::kAscendingSkipsOneKey},
    {"descending-skips-one-key", Fault::kDescendingSkipsOneKey},
    {"holds-min-key-record", Fault::kHoldsMinKeyRecord},
    {"holds-min-key-record-with-wrong-data", Fault::kHoldsMinKeyWrongData},
};

// The key the one-key faults pick on: (i, j) = (7, 3) in the driver's walk,
// early enough that its failures sit in the first lines of each phase.
constexpr int32_t kTroubleKey[2] = {-7, 3};

Fault ReadFault() {
  const char* name = std::getenv("VARNEL_DOUBLE_FAULT");
  if (!name) return Fault::kNone;
  for (const auto& [known, fault] : kFaultNames) {
    if (std::strcmp(name, known) == 0) return fault;
  }
  std::fprintf(stderr, "fault_store: unknown VARNEL_DOUBLE_FAULT \"%s\"\n",
               name);
  std::abort();
}

Fault ActiveFault() {
  static const Fault fault = ReadFault();
  return fault;
}

bool IsTroubleKey(const int32_t key[2]) {
  return key[0] == kTroubleKey[0] && key[1] == kTroubleKey[1];
}

// The call counts of the current open-close cycle. A key comparison is
// counted under the traversal that ran last, so that the log tells the
// ascending walk's comparisons from the descending walk's.
enum Call {
  kOpen,
  kAdd,
  kGet,
  kChange,
  kDelete,
  kNext,
  kCompareAfterNext,
  kPrev,
  kCompareAfterPrev,
  kCompare,
  kVerify,
  kClose,
  kCallKinds
};

constexpr const char* kCallNames[kCallKinds] = {"open",
                                                "add",
                                                "get",
                                                "change",
                                                "delete",
                                                "next",
                                                "compare-after-next",
                                                "prev",
                                                "compare-after-prev",
                                                "compare",
                                                "verify",
                                                "close"};

std::array<long, kCallKinds> callCounts{};
Call lastTraversal = kCompare;

void Count(Call call) { ++callCounts[call]; }

void CountComparison() {
  Count(lastTraversal == kNext   ? kCompareAfterNext
        : lastTraversal == kPrev ? kCompareAfterPrev
                                 : kCompare);
}

std::string CycleLine() {
  std::string line;
  for (int call = 0; call < kCallKinds; ++call) {
    if (callCounts[call] == 0) continue;
    if (!line.empty()) line += ' ';
    line += kCallNames[call];
    line += '=';
    line += std::to_string(callCounts[call]);
  }
  return line + '\n';
}

void EndCycle() {
  const char* logName = std::getenv("VARNEL_DOUBLE_CALL_LOG");
  if (logName) {
    std::FILE* log = std::fopen(logName, "a");
    if (!log) {
      std::perror(logName);
      std::abort();
    }
    std::fputs(CycleLine().c_str(), log);
    std::fclose(log);
  }
  callCounts.fill(0);
  lastTraversal = kCompare;
}

// The records that the lookup-finds-deleted fault still answers for.
std::map<std::pair<int32_t, int32_t>, std::array<int64_t, 2>>& Graveyard() {
  static std::map<std::pair<int32_t, int32_t>, std::array<int64_t, 2>> buried;
  return buried;
}

void SeedMinKeyRecord(VrnDatabase* db, int64_t firstData) {
  const int32_t key[2] = {std::numeric_limits<int32_t>::min(), 5};
  const int64_t data[2] = {firstData, 5};
  if (memory_records::Add(db, key, data) != VRN_OK) std::abort();
}

bool OpenFailsIn(int mode) {
  switch (ActiveFault()) {
    case Fault::kOpenFailsInT:
      return mode == VRN_MODE_TRUNCATE;
    case Fault::kOpenFailsInR:
      return mode == VRN_MODE_READ;
    case Fault::kOpenFailsInW:
      return mode == VRN_MODE_WRITE;
    default:
      return false;
  }
}

// One traversal step that, under `skipFault`, steps over kTroubleKey.
int TraversalStep(int (*step)(VrnDatabase*, int32_t*, int64_t*, int),
                  Fault skipFault, VrnDatabase* db, int32_t key[2],
                  int64_t data[2], int first) {
  int rc = step(db, key, data, first);
  if (rc != VRN_OK || ActiveFault() != skipFault || !IsTroubleKey(key)) {
    return rc;
  }
  return step(db, key, data, 0);
}

}  // namespace

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int, int, int, int,
            int, int, int) {
  Count(kOpen);
  if (OpenFailsIn(mode)) return VRN_IO_ERROR;
  int rc = memory_records::Open(db, fileName, mode);
  if (rc != VRN_OK || mode != VRN_MODE_TRUNCATE) return rc;
  if (ActiveFault() == Fault::kHoldsMinKeyRecord) {
    SeedMinKeyRecord(db, int64_t{1} << 31);
  }
  if (ActiveFault() == Fault::kHoldsMinKeyWrongData) {
    SeedMinKeyRecord(db, (int64_t{1} << 31) - 1);
  }
  return VRN_OK;
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2], const int64_t data[2]) {
  Count(kAdd);
  if (ActiveFault() == Fault::kAddRefusesOneKey && IsTroubleKey(key)) {
    return VRN_IO_ERROR;
  }
  int rc = memory_records::Add(db, key, data);
  if (rc == VRN_OK) Graveyard().erase({key[0], key[1]});
  return rc;
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  Count(kGet);
  int rc = memory_records::Get(db, key, data);
  if (rc != VRN_NOT_FOUND || ActiveFault() != Fault::kLookupFindsDeleted) {
    return rc;
  }
  auto buried = Graveyard().find({key[0], key[1]});
  if (buried == Graveyard().end()) return rc;
  data[0] = buried->second[0];
  data[1] = buried->second[1];
  return VRN_OK;
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  Count(kChange);
  if (ActiveFault() != Fault::kChangeIgnored) {
    return memory_records::Change(db, key, data);
  }
  // The lookup keeps the statuses honest for keys that are not stored.
  int64_t unchanged[2];
  return memory_records::Get(db, key, unchanged);
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  Count(kDelete);
  int64_t data[2];
  int rc = memory_records::Get(db, key, data);
  if (rc != VRN_OK || ActiveFault() == Fault::kDeleteKeepsRecord) return rc;
  if (ActiveFault() == Fault::kLookupFindsDeleted) {
    Graveyard()[{key[0], key[1]}] = {data[0], data[1]};
  }
  return memory_records::Delete(db, key);
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  Count(kNext);
  lastTraversal = kNext;
  return TraversalStep(memory_records::Next, Fault::kAscendingSkipsOneKey, db,
                       key, data, first);
}

int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  Count(kPrev);
  lastTraversal = kPrev;
  return TraversalStep(memory_records::Prev, Fault::kDescendingSkipsOneKey, db,
                       key, data, first);
}

int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]) {
  CountComparison();
  if (ActiveFault() == Fault::kCompareWritesNothing) return VRN_BAD_ARGUMENT;
  return memory_records::Compare(db, result, a, b);
}

int VrnVerifyContents(VrnDatabase* db, int) {
  Count(kVerify);
  return memory_records::Verify(db);
}

int VrnClose(VrnDatabase* db) {
  Count(kClose);
  EndCycle();
  return memory_records::Close(db);
}

}  // extern "C"
