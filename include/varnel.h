/*
 * varnel.h: the record-store interface.
 *
 * A store keeps records, each an 8-byte key (two signed 32-bit integers) with
 * 16 bytes of data (two signed 64-bit integers), in one database file. Keys
 * follow one strict total order, shared by the traversals and VrnCompareKeys.
 *
 * Any library that defines the ten operations below, in C or in C++, is a
 * store: this header is all it needs. The caller owns every object it passes;
 * the store may use the addresses only for the length of a call, except the
 * descriptor, which is the store's to fill between VrnOpen and VrnClose.
 *
 * Every operation returns VRN_OK (0) on success and one of the nonzero
 * statuses below on failure. A store may return other nonzero values too;
 * callers should treat any nonzero value as a failure.
 */
#ifndef VARNEL_H
#define VARNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* C89 has no inline; GCC and Clang take __inline__ there, so that a unit that
 * never calls VrnStatusText draws no warning of an unused function. */
#if defined(__cplusplus) || \
    (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define VRN_INLINE inline
#elif defined(__GNUC__)
#define VRN_INLINE __inline__
#else
#define VRN_INLINE
#endif

/* Statuses. */
enum {
  VRN_OK = 0,
  VRN_NOT_FOUND = 1,      /* no record has that key */
  VRN_EXISTS = 2,         /* a record with that key is already stored */
  VRN_NO_MORE = 3,        /* a traversal went past the last record */
  VRN_READ_ONLY = 4,      /* a change on a database opened read-only */
  VRN_NOT_OPEN = 5,       /* the descriptor holds no open database */
  VRN_BAD_ARGUMENT = 6,   /* a null pointer, an unknown mode, an open descriptor */
  VRN_IO_ERROR = 7,       /* the operating system failed a read, write or sync */
  VRN_CORRUPT = 8,        /* the file is not a database, or it is damaged */
  VRN_LOCKED = 9,         /* another open holds a conflicting lock on the file */
  VRN_WRONG_LAYOUT = 10,  /* the file was created with other layout integers */
  VRN_NO_MEMORY = 11,     /* memory could not be allocated */
  VRN_NO_FILE = 12        /* the file does not exist (modes R and W) */
};

/* Open modes: the character codes passed as VrnOpen's mode. */
enum {
  VRN_MODE_TRUNCATE = 'T',  /* create, or empty whatever the file held */
  VRN_MODE_READ = 'R',      /* an existing database, read only */
  VRN_MODE_WRITE = 'W'      /* an existing database, read and write */
};

/*
 * The database descriptor. The caller owns it (typically as one static,
 * zero-initialised object) and never looks inside; a store keeps its state,
 * or a handle to it, here. A zeroed descriptor, or one that a VrnClose or a
 * failed VrnOpen left behind, holds no open database.
 */
typedef struct VrnDatabase {
  void* state;
  uint64_t spare[7];
} VrnDatabase;

/*
 * Opens `fileName` in `mode` (VRN_MODE_*). The seven integers describe the
 * layout that the database's creator chose: mode T records them, and modes R
 * and W accept only the integers the file was created with.
 *   T: creates the file, or empties it; the database is empty after the open.
 *      The emptying becomes durable with the VrnClose that commits it.
 *   R: an existing database, read only; every change returns VRN_READ_ONLY.
 *   W: an existing database, for reading and changing.
 * The changes of a T or W open form one transaction that VrnClose commits.
 * One writer at a time: a T or W open gets VRN_LOCKED while another T or W
 * open holds the file, in this process or another, at once unless the
 * environment asks for a wait: VARNEL_LOCK_WAIT, a number of milliseconds or
 * `forever`, is then the longest that a T or W open waits for the other to
 * close before it returns VRN_LOCKED (0, or unset, waits not at all), and a
 * store that cannot wait returns it at once. Whether an R open may run
 * beside a writer is each store's choice; a store that lets it in gives it
 * a snapshot: the last commit made before the R open, unchanged until its
 * close, whatever the writer does meanwhile. A store that refuses it returns
 * VRN_LOCKED.
 * Returns VRN_OK; VRN_BAD_ARGUMENT for a null pointer, an unknown mode, a
 * descriptor that is already open or a VARNEL_LOCK_WAIT that is none of the
 * above, before the file is touched; VRN_NO_FILE, VRN_CORRUPT, VRN_WRONG_LAYOUT
 * for a file that is missing, not a database, or made for another layout;
 * VRN_LOCKED when another open of the file conflicts, as above;
 * VRN_IO_ERROR, VRN_NO_MEMORY.
 */
int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int layout1,
            int layout2, int layout3, int layout4, int layout5, int layout6,
            int layout7);

/* Stores `data` under `key`. Returns VRN_OK, or VRN_EXISTS for a stored key
 * (nothing changes), VRN_READ_ONLY, VRN_NOT_OPEN, VRN_BAD_ARGUMENT,
 * VRN_IO_ERROR, VRN_NO_MEMORY. */
int VrnAddRecord(VrnDatabase* db, const int32_t key[2], const int64_t data[2]);

/* Copies the data stored under `key` into `data`. Returns VRN_OK, or
 * VRN_NOT_FOUND for a key not stored (`data` is left alone), VRN_NOT_OPEN,
 * VRN_BAD_ARGUMENT, VRN_CORRUPT, VRN_IO_ERROR. */
int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]);

/* Replaces the data stored under `key`. Returns VRN_OK, or VRN_NOT_FOUND for
 * a key not stored (nothing changes), VRN_READ_ONLY, VRN_NOT_OPEN,
 * VRN_BAD_ARGUMENT, VRN_IO_ERROR, VRN_NO_MEMORY. */
int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]);

/* Deletes the record stored under `key`. Returns VRN_OK, or VRN_NOT_FOUND for
 * a key not stored, VRN_READ_ONLY, VRN_NOT_OPEN, VRN_BAD_ARGUMENT,
 * VRN_IO_ERROR, VRN_NO_MEMORY. */
int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]);

/*
 * Ascending traversal. With `first` nonzero, returns the record with the
 * smallest key; with `first` 0, the record with the next larger key after the
 * one in `key`. The record's key and data are written to `key` and `data`.
 * Returns VRN_OK, or VRN_NO_MORE past the last record (both buffers are left
 * alone), VRN_NOT_OPEN, VRN_BAD_ARGUMENT, VRN_CORRUPT, VRN_IO_ERROR.
 */
int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first);

/* Descending traversal: as VrnGetNextMinRecord, with the largest key first
 * and the next smaller key after that. */
int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first);

/* Compares two keys in the store's order: writes to `result` a value above 0
 * when `a` sorts after `b`, below 0 when before, 0 when equal. Returns VRN_OK,
 * or VRN_NOT_OPEN, VRN_BAD_ARGUMENT. */
int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]);

/* Checks the database. With `level` 1 the whole file: its structure, order,
 * record count and checksums. Returns VRN_OK, or the first fault found
 * (VRN_CORRUPT, VRN_IO_ERROR), VRN_NOT_OPEN, VRN_BAD_ARGUMENT. */
int VrnVerifyContents(VrnDatabase* db, int level);

/* Commits the changes of a T or W open, durably, and closes the database; the
 * descriptor holds no open database afterwards, whatever the result. Returns
 * VRN_OK once the commit is durable; VRN_IO_ERROR when it could not be made
 * durable: the file then holds its last committed state, except that a
 * failure while the commit's last page was being written or synced may leave
 * the new state visible until a crash takes it back; the status of a change
 * that failed half way (VRN_CORRUPT, VRN_NO_MEMORY), with nothing committed;
 * VRN_NOT_OPEN. */
int VrnClose(VrnDatabase* db);

/* A short English text for a status. Defined here, so a store need not. */
static VRN_INLINE const char* VrnStatusText(int status) {
  switch (status) {
    case VRN_OK: return "ok";
    case VRN_NOT_FOUND: return "not found";
    case VRN_EXISTS: return "already stored";
    case VRN_NO_MORE: return "no more records";
    case VRN_READ_ONLY: return "read-only";
    case VRN_NOT_OPEN: return "not open";
    case VRN_BAD_ARGUMENT: return "bad argument";
    case VRN_IO_ERROR: return "I/O error";
    case VRN_CORRUPT: return "not a database, or corrupt";
    case VRN_LOCKED: return "locked";
    case VRN_WRONG_LAYOUT: return "made for another layout";
    case VRN_NO_MEMORY: return "out of memory";
    case VRN_NO_FILE: return "no such file";
    default: return "unknown status";
  }
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARNEL_H */
