/* A library that defines seven of the ten operations, as a store half
 * written would: a tool given it must name the three it lacks and run
 * nothing. Every operation it has fails, so a tool that ran it anyway could
 * not pass. */
#include "varnel.h"

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int layout1,
            int layout2, int layout3, int layout4, int layout5, int layout6,
            int layout7) {
  (void)db, (void)fileName, (void)mode, (void)layout1, (void)layout2;
  (void)layout3, (void)layout4, (void)layout5, (void)layout6, (void)layout7;
  return VRN_IO_ERROR;
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2], const int64_t data[2]) {
  (void)db, (void)key, (void)data;
  return VRN_IO_ERROR;
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  (void)db, (void)key, (void)data;
  return VRN_IO_ERROR;
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  (void)db, (void)key, (void)data;
  return VRN_IO_ERROR;
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  (void)db, (void)key;
  return VRN_IO_ERROR;
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  (void)db, (void)key, (void)data, (void)first;
  return VRN_IO_ERROR;
}

int VrnClose(VrnDatabase* db) {
  (void)db;
  return VRN_IO_ERROR;
}
