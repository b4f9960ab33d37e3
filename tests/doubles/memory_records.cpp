// Records in a std::map that outlives every open, as a file would. Keys sort
// as (key[0], key[1]) pairs of signed integers. Every call on a descriptor
// that holds no open database returns VRN_NOT_OPEN and writes nothing, so a
// failed open leaves the caller with a store that refuses everything.

#include "memory_records.h"

#include <iterator>
#include <map>
#include <utility>

namespace memory_records {
namespace {

using Key = std::pair<int32_t, int32_t>;
using Records = std::map<Key, std::pair<int64_t, int64_t>>;

// One map serves every file name, so all descriptors, whatever path they were opened with, read
// and change the same records.
Records& Shelf() {
  static Records records;
  return records;
}

// A non-null `state` is itself the mark of an open database; a null `db` and a closed one both
// give null here.
Records* OpenRecords(VrnDatabase* db) {
  return db ? static_cast<Records*>(db->state) : nullptr;
}

Key KeyOf(const int32_t key[2]) { return {key[0], key[1]}; }

// `it` must point at a record, not at end(). Overwriting `key` lets the caller pass the same
// buffer back to step on from there.
void CopyOut(const Records::const_iterator& it, int32_t key[2],
             int64_t data[2]) {
  key[0] = it->first.first;
  key[1] = it->first.second;
  data[0] = it->second.first;
  data[1] = it->second.second;
}

}  // namespace

int Open(VrnDatabase* db, const char* fileName, int mode) {
  if (!db || !fileName || db->state) return VRN_BAD_ARGUMENT;
  if (mode != VRN_MODE_TRUNCATE && mode != VRN_MODE_READ &&
      mode != VRN_MODE_WRITE) {
    return VRN_BAD_ARGUMENT;
  }
  // Cleared only after the checks above, so a refused open loses no records.
  if (mode == VRN_MODE_TRUNCATE) Shelf().clear();
  db->state = &Shelf();
  return VRN_OK;
}

int Add(VrnDatabase* db, const int32_t key[2], const int64_t data[2]) {
  Records* records = OpenRecords(db);
  if (!records) return VRN_NOT_OPEN;
  // emplace leaves a stored key's data as it was, so a duplicate add changes nothing.
  bool added = records->emplace(KeyOf(key), std::pair{data[0], data[1]}).second;
  return added ? VRN_OK : VRN_EXISTS;
}

int Get(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  Records* records = OpenRecords(db);
  if (!records) return VRN_NOT_OPEN;
  auto it = records->find(KeyOf(key));
  if (it == records->end()) return VRN_NOT_FOUND;
  data[0] = it->second.first;
  data[1] = it->second.second;
  return VRN_OK;
}

int Change(VrnDatabase* db, const int32_t key[2], const int64_t data[2]) {
  Records* records = OpenRecords(db);
  if (!records) return VRN_NOT_OPEN;
  auto it = records->find(KeyOf(key));
  if (it == records->end()) return VRN_NOT_FOUND;
  it->second = {data[0], data[1]};
  return VRN_OK;
}

int Delete(VrnDatabase* db, const int32_t key[2]) {
  Records* records = OpenRecords(db);
  if (!records) return VRN_NOT_OPEN;
  return records->erase(KeyOf(key)) ? VRN_OK : VRN_NOT_FOUND;
}

int Next(VrnDatabase* db, int32_t key[2], int64_t data[2], int first) {
  Records* records = OpenRecords(db);
  if (!records) return VRN_NOT_OPEN;
  // upper_bound needs no stored `key`, so a traversal goes on after its current record is deleted.
  // With (1,5) and (2,-3) stored, both (1,5) and (1,9) step to (2,-3).
  auto it = first ? records->begin() : records->upper_bound(KeyOf(key));
  if (it == records->end()) return VRN_NO_MORE;
  CopyOut(it, key, data);
  return VRN_OK;
}

int Prev(VrnDatabase* db, int32_t key[2], int64_t data[2], int first) {
  Records* records = OpenRecords(db);
  if (!records) return VRN_NOT_OPEN;
  // lower_bound gives the first key not below `key`, so the record before it is the largest one
  // strictly below. With (1,5) and (2,-3) stored, (2,-3) steps to (1,5), and (1,5) gives begin(),
  // hence VRN_NO_MORE. An empty map ends there too, as its end() equals begin().
  auto it = first ? records->end() : records->lower_bound(KeyOf(key));
  if (it == records->begin()) return VRN_NO_MORE;
  CopyOut(std::prev(it), key, data);
  return VRN_OK;
}

int Compare(VrnDatabase* db, int* result, const int32_t a[2],
            const int32_t b[2]) {
  if (!OpenRecords(db)) return VRN_NOT_OPEN;
  *result = KeyOf(a) < KeyOf(b) ? -1 : KeyOf(b) < KeyOf(a) ? 1 : 0;
  return VRN_OK;
}

int Verify(VrnDatabase* db) { return OpenRecords(db) ? VRN_OK : VRN_NOT_OPEN; }

int Close(VrnDatabase* db) {
  if (!OpenRecords(db)) return VRN_NOT_OPEN;
  // Only detaches the descriptor: the map is static, so nothing is freed and a later open finds
  // the records.
  db->state = nullptr;
  return VRN_OK;
}

}  // namespace memory_records
