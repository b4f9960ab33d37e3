// An in-memory store for tests of the driver: a std::map behind the record
// store interface. It keeps nothing on disk and lives only in test builds.

#include <cstring>
#include <map>
#include <utility>

#include "varnel.h"

namespace {

using Key = std::pair<int32_t, int32_t>;
using Records = std::map<Key, std::pair<int64_t, int64_t>>;

// The records outlive each open, as a file would; the descriptor holds a
// pointer to them while open.
Records& Shelf() {
  static Records records;
  return records;
}

Records* Open(VrnDatabase* db) {
  return db ? static_cast<Records*>(db->state) : nullptr;
}

Key KeyOf(const int32_t key[2]) { return {key[0], key[1]}; }

void Store(const Records::const_iterator& it, int32_t key[2],
           int64_t data[2]) {
  key[0] = it->first.first;
  key[1] = it->first.second;
  data[0] = it->second.first;
  data[1] = it->second.second;
}

}  // namespace

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int, int, int,
            int, int, int, int) {
  if (!db || !fileName) return VRN_BAD_ARGUMENT;
  if (mode == 'T') Shelf().clear();
  if (mode != 'T' && mode != 'R' && mode != 'W') return VRN_BAD_ARGUMENT;
  db->state = &Shelf();
  return VRN_OK;
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2],
                 const int64_t data[2]) {
  Records* records = Open(db);
  if (!records) return VRN_NOT_OPEN;
  bool added = records->emplace(KeyOf(key), std::pair{data[0], data[1]}).second;
  return added ? VRN_OK : VRN_EXISTS;
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  Records* records = Open(db);
  if (!records) return VRN_NOT_OPEN;
  auto it = records->find(KeyOf(key));
  if (it == records->end()) return VRN_NOT_FOUND;
  data[0] = it->second.first;
  data[1] = it->second.second;
  return VRN_OK;
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  Records* records = Open(db);
  if (!records) return VRN_NOT_OPEN;
  auto it = records->find(KeyOf(key));
  if (it == records->end()) return VRN_NOT_FOUND;
  it->second = {data[0], data[1]};
  return VRN_OK;
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  Records* records = Open(db);
  if (!records) return VRN_NOT_OPEN;
  return records->erase(KeyOf(key)) ? VRN_OK : VRN_NOT_FOUND;
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  Records* records = Open(db);
  if (!records) return VRN_NOT_OPEN;
  auto it = first ? records->begin() : records->upper_bound(KeyOf(key));
  if (it == records->end()) return VRN_NO_MORE;
  Store(it, key, data);
  return VRN_OK;
}

int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  Records* records = Open(db);
  if (!records) return VRN_NOT_OPEN;
  auto it = first ? records->end() : records->lower_bound(KeyOf(key));
  if (it == records->begin()) return VRN_NO_MORE;
  Store(std::prev(it), key, data);
  return VRN_OK;
}

int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]) {
  if (!Open(db)) return VRN_NOT_OPEN;
  *result = KeyOf(a) < KeyOf(b) ? -1 : KeyOf(b) < KeyOf(a) ? 1 : 0;
  return VRN_OK;
}

int VrnVerifyContents(VrnDatabase* db, int) {
  return Open(db) ? VRN_OK : VRN_NOT_OPEN;
}

int VrnClose(VrnDatabase* db) {
  if (!Open(db)) return VRN_NOT_OPEN;
  db->state = nullptr;
  return VRN_OK;
}

}  // extern "C"
