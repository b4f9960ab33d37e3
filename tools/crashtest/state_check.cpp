#include "state_check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "varnel.h"
#include "workload.h"

namespace crashtest {
namespace {

std::string StatusName(int status) {
  return std::string(VrnStatusText(status)) + " (" + std::to_string(status) +
         ")";
}

std::string PairText(int64_t first, int64_t second) {
  char text[48];
  std::snprintf(text, sizeof text, "(%lld, %lld)",
                static_cast<long long>(first), static_cast<long long>(second));
  return text;
}

std::string KeyText(const int32_t key[2]) { return PairText(key[0], key[1]); }

// The position of a workload key in 0 .. kRecordCount - 1, or -1 for a key
// the driver never stores. The signs follow the driver's walk: key[0] is
// negative for odd i, key[1] for odd i + j. Magnitudes are taken in 64 bits
// because a damaged store may hand back INT32_MIN.
int64_t WorkloadIndex(const int32_t key[2]) {
  int64_t i = key[0] < 0 ? -int64_t{key[0]} : key[0];
  int64_t j = key[1] < 0 ? -int64_t{key[1]} : key[1];
  if (i < 1 || i > kOuterCount || j < 1 || j > kInnerCount) return -1;
  if ((key[0] < 0) != (i % 2 == 1)) return -1;
  if ((key[1] < 0) != ((i + j) % 2 == 1)) return -1;
  return (i - 1) * kInnerCount + (j - 1);
}

// What is wrong with one walked record, or "" when it is a workload record
// seen for the first time, with its final data (the key's magnitudes).
std::string RecordFault(const int32_t key[2], const int64_t data[2],
                        std::vector<bool>& seen) {
  int64_t index = WorkloadIndex(key);
  if (index < 0) return "key " + KeyText(key) + " is not a workload key";
  size_t position = static_cast<size_t>(index);
  if (seen[position]) return "key " + KeyText(key) + " comes twice";
  seen[position] = true;
  int64_t i = index / kInnerCount + 1;
  int64_t j = index % kInnerCount + 1;
  if (data[0] != i || data[1] != j) {
    return "key " + KeyText(key) + " holds " + PairText(data[0], data[1]);
  }
  return "";
}

// Walks every record ascending and checks each against the workload and
// against the one before it in the store's own order. Sets state.records;
// returns "" when the walk found nothing wrong.
std::string WalkFault(VrnDatabase& db, FileState& state) {
  std::vector<bool> seen(static_cast<size_t>(kRecordCount));
  int32_t key[2] = {0, 0};
  int32_t prevKey[2] = {0, 0};
  int64_t data[2] = {0, 0};
  for (state.records = 0;; ++state.records) {
    int rc = VrnGetNextMinRecord(&db, key, data, state.records == 0 ? 1 : 0);
    if (rc == VRN_NO_MORE) return "";
    if (rc != VRN_OK) {
      std::string step =
          state.records == 0 ? "first step" : "step after " + KeyText(prevKey);
      return step + ": " + StatusName(rc);
    }
    std::string fault = RecordFault(key, data, seen);
    if (!fault.empty()) return fault;
    if (state.records > 0) {
      int order = 0;
      rc = VrnCompareKeys(&db, &order, key, prevKey);
      if (rc != VRN_OK) return "compare: " + StatusName(rc);
      if (order <= 0)
        return "key " + KeyText(key) + " is not after " + KeyText(prevKey);
    }
    prevKey[0] = key[0];
    prevKey[1] = key[1];
  }
}

// Checks an open database; returns its state, the descriptor still open.
FileState CheckOpenDatabase(VrnDatabase& db) {
  FileState state{StateKind::kDamaged, VRN_OK, 0, ""};
  int rc = VrnVerifyContents(&db, 1);
  if (rc != VRN_OK) {
    state.detail = "verify: " + StatusName(rc);
    return state;
  }
  state.detail = WalkFault(db, state);
  if (!state.detail.empty()) return state;
  if (state.records == 0) state.kind = StateKind::kEmpty;
  if (state.records == kRecordCount) state.kind = StateKind::kComplete;
  if (state.kind == StateKind::kDamaged) state.detail = "a partial set";
  return state;
}

}  // namespace

FileState CheckFileState(const std::filesystem::path& file) {
  // The store is asked first: one that keeps its records elsewhere may
  // answer for a path where the folder shows nothing, and only a failed
  // open at a path that holds nothing means that no state is there.
  VrnDatabase db{};
  int rc = VrnOpen(&db, file.c_str(), VRN_MODE_READ, kLayout[0], kLayout[1],
                   kLayout[2], kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
  std::error_code error;
  if (rc != VRN_OK && !std::filesystem::exists(file, error)) {
    return {StateKind::kMissing, VRN_OK, 0, ""};
  }
  if (rc != VRN_OK) return {StateKind::kUnopenable, rc, 0, StatusName(rc)};
  FileState state = CheckOpenDatabase(db);
  rc = VrnClose(&db);
  if (rc != VRN_OK && state.kind != StateKind::kDamaged) {
    state = {StateKind::kDamaged, VRN_OK, state.records,
             "close: " + StatusName(rc)};
  }
  return state;
}

std::string Describe(const FileState& state) {
  std::string records = std::to_string(state.records) + " records";
  switch (state.kind) {
    case StateKind::kMissing:
      return "no file";
    case StateKind::kUnopenable:
      return "open failed: " + state.detail;
    case StateKind::kEmpty:
      return "empty, verify ok";
    case StateKind::kComplete:
      return "complete, " + records + ", verify ok";
    case StateKind::kDamaged:
      return "damaged after " + records + ": " + state.detail;
  }
  return "";
}

}  // namespace crashtest
