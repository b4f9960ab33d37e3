// The plain in-memory store: the records of memory_records.cpp behind the C
// entry points, with nothing added. It keeps nothing on disk and lives only
// in test builds (and in the driver until a real store is linked).

#include "memory_records.h"

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int, int, int, int,
            int, int, int) {
  return memory_records::Open(db, fileName, mode);
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2], const int64_t data[2]) {
  return memory_records::Add(db, key, data);
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  return memory_records::Get(db, key, data);
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  return memory_records::Change(db, key, data);
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  return memory_records::Delete(db, key);
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return memory_records::Next(db, key, data, first);
}

int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return memory_records::Prev(db, key, data, first);
}

int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]) {
  return memory_records::Compare(db, result, a, b);
}

int VrnVerifyContents(VrnDatabase* db, int) {
  return memory_records::Verify(db);
}

int VrnClose(VrnDatabase* db) { return memory_records::Close(db); }

}  // extern "C"
