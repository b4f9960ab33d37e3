/* The interface serves C callers: this file includes varnel.h in a C89, a
 * C99, a C11 and a C++ translation unit built with every warning an error,
 * takes the address of each operation and calls a few through those
 * addresses on the plain in-memory store. */

#include <stdio.h>
#include <string.h>

#include "varnel.h"

/* The signatures are spelled out here, not taken from varnel.h, so a changed parameter or return
   type there makes the initializer of kOperations an incompatible pointer, which the build
   rejects. */
struct Operations {
  int (*open)(VrnDatabase*, const char*, int, int, int, int, int, int, int,
              int);
  int (*add)(VrnDatabase*, const int32_t[2], const int64_t[2]);
  int (*get)(VrnDatabase*, const int32_t[2], int64_t[2]);
  int (*change)(VrnDatabase*, const int32_t[2], const int64_t[2]);
  int (*erase)(VrnDatabase*, const int32_t[2]);
  int (*next)(VrnDatabase*, int32_t[2], int64_t[2], int);
  int (*prev)(VrnDatabase*, int32_t[2], int64_t[2], int);
  int (*compare)(VrnDatabase*, int*, const int32_t[2], const int32_t[2]);
  int (*verify)(VrnDatabase*, int);
  int (*close)(VrnDatabase*);
};

/* In the order of the fields: C89 has no designated initializers. */
static const struct Operations kOperations = {
    VrnOpen,
    VrnAddRecord,
    VrnGetData,
    VrnChangeData,
    VrnDeleteRecord,
    VrnGetNextMinRecord,
    VrnGetPrevMaxRecord,
    VrnCompareKeys,
    VrnVerifyContents,
    VrnClose,
};

static int failures;

/* Reports a mismatch and carries on, so one run shows every call that went wrong. */
static void Expect(int status, int expected, const char* what) {
  if (status == expected) return;
  printf("%s: got \"%s\", expected \"%s\"\n", what, VrnStatusText(status),
         VrnStatusText(expected));
  ++failures;
}

/* The calls build on each other: one record is added, read, walked over and deleted before the
   close, so their order matters. */
int main(void) {
  static VrnDatabase database;
  const int32_t key[2] = {-3, 4};
  const int64_t data[2] = {3, 4};
  int32_t foundKey[2] = {0, 0};
  int64_t found[2] = {0, 0};
  int order = 0;

  Expect(kOperations.open(&database, "c.dbf", VRN_MODE_TRUNCATE, 6, 2, 0, 7, 4,
                          0, 0),
         VRN_OK, "open");
  Expect(kOperations.add(&database, key, data), VRN_OK, "add");
  /* The key is already stored, so the second add must be refused. */
  Expect(kOperations.add(&database, key, data), VRN_EXISTS, "add again");
  Expect(kOperations.change(&database, key, data), VRN_OK, "change");
  Expect(kOperations.get(&database, key, found), VRN_OK, "get");
  /* With a single record, the first step forward must find it and the step back from it must find
     nothing. The last argument is 1 on the step that starts a walk. */
  Expect(kOperations.next(&database, foundKey, found, 1), VRN_OK, "next");
  Expect(kOperations.prev(&database, foundKey, found, 0), VRN_NO_MORE, "prev");
  /* foundKey comes from the walk, so a walk that returned another key would show as an order other
     than 0 below. */
  Expect(kOperations.compare(&database, &order, foundKey, key), VRN_OK,
         "compare");
  Expect(kOperations.erase(&database, key), VRN_OK, "delete");
  Expect(kOperations.verify(&database, 1), VRN_OK, "verify");
  Expect(kOperations.close(&database), VRN_OK, "close");
  /* The first close ended the use of the database, so this one must report that it is not open. */
  Expect(kOperations.close(&database), VRN_NOT_OPEN, "close again");

  if (order != 0 || found[0] != 3 || found[1] != 4) {
    printf("the record read back is not the one stored\n");
    ++failures;
  }
  if (strcmp(VrnStatusText(VRN_NO_FILE), "no such file") != 0) ++failures;
  /* Returns 1 and not the count, since an exit status keeps only eight bits and 256 failures would
     read as 0. */
  return failures == 0 ? 0 : 1;
}
