// The record store of the test doubles: the ten operations of varnel.h over
// a std::map, under C++ names so that each double can put its own C entry
// points in front of them (plain in memory_store.cpp, counting and faulty in
// fault_store.cpp).
#ifndef VARNEL_TESTS_DOUBLES_MEMORY_RECORDS_H
#define VARNEL_TESTS_DOUBLES_MEMORY_RECORDS_H

#include <cstdint>

#include "varnel.h"

namespace memory_records {

int Open(VrnDatabase* db, const char* fileName, int mode);
int Add(VrnDatabase* db, const int32_t key[2], const int64_t data[2]);
int Get(VrnDatabase* db, const int32_t key[2], int64_t data[2]);
int Change(VrnDatabase* db, const int32_t key[2], const int64_t data[2]);
int Delete(VrnDatabase* db, const int32_t key[2]);
int Next(VrnDatabase* db, int32_t key[2], int64_t data[2], int first);
int Prev(VrnDatabase* db, int32_t key[2], int64_t data[2], int first);
int Compare(VrnDatabase* db, int* result, const int32_t a[2],
            const int32_t b[2]);
int Verify(VrnDatabase* db);
int Close(VrnDatabase* db);

}  // namespace memory_records

#endif  // VARNEL_TESTS_DOUBLES_MEMORY_RECORDS_H
