// The C entry points of include/varnel.h: argument checks, the descriptor,
// and a wall that keeps C++ exceptions out of C callers.

#include <new>

#include "database.h"
#include "settings.h"
#include "varnel.h"

namespace {

using varnel::Database;

// A null state means the descriptor is closed; otherwise it points to the Database that VrnOpen
// released into it and that VrnClose will delete.
Database* OpenDatabaseOf(VrnDatabase* db) {
  return static_cast<Database*>(db->state);
}

// Runs `call` on the open database of `db`, turning a missing descriptor,
// a closed one and an exhausted heap into their statuses.
template <typename Call>
int WithDatabase(VrnDatabase* db, Call call) {
  if (db == nullptr) return VRN_BAD_ARGUMENT;
  Database* database = OpenDatabaseOf(db);
  // This test runs before the callbacks look at their own pointers, so a null key on a closed
  // descriptor yields VRN_NOT_OPEN, not VRN_BAD_ARGUMENT.
  if (database == nullptr) return VRN_NOT_OPEN;
  try {
    return call(*database);
  } catch (const std::bad_alloc&) {
    return VRN_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int layout1,
            int layout2, int layout3, int layout4, int layout5, int layout6,
            int layout7) {
  if (db == nullptr || fileName == nullptr) return VRN_BAD_ARGUMENT;
  // The state must be null before the first open. Opening over a live one would overwrite the only
  // pointer to its Database, so it is refused until VrnClose has cleared it.
  if (db->state != nullptr) return VRN_BAD_ARGUMENT;
  const int32_t layout[varnel::kLayoutCount] = {
      layout1, layout2, layout3, layout4, layout5, layout6, layout7};
  size_t cacheBytes;
  // Both settings are read before the file is opened, so a rejected setting returns with the file
  // and the descriptor untouched.
  int rc = varnel::CacheSizeFromEnvironment(&cacheBytes);
  if (rc != VRN_OK) return rc;
  varnel::LockWait wait;
  rc = varnel::LockWaitFromEnvironment(&wait);
  if (rc != VRN_OK) return rc;
  try {
    std::unique_ptr<Database> database;
    rc = Database::Open(varnel::PosixFileSystem(), fileName, mode, layout,
                        &database, cacheBytes, wait);
    if (rc != VRN_OK) return rc;
    // The state is set only after a successful open. On every earlier return the descriptor stays
    // closed and can be passed to VrnOpen again.
    db->state = database.release();
    return VRN_OK;
  } catch (const std::bad_alloc&) {
    return VRN_NO_MEMORY;
  }
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2],
                 const int64_t data[2]) {
  return WithDatabase(db, [&](Database& database) {
    // A lambda with a deduced return type needs the same type from each return, so the status is
    // converted to the int that the database call gives.
    if (key == nullptr || data == nullptr) return int(VRN_BAD_ARGUMENT);
    return database.Add(key, data);
  });
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  return WithDatabase(db, [&](Database& database) {
    if (key == nullptr || data == nullptr) return int(VRN_BAD_ARGUMENT);
    return database.Get(key, data);
  });
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  return WithDatabase(db, [&](Database& database) {
    if (key == nullptr || data == nullptr) return int(VRN_BAD_ARGUMENT);
    return database.Change(key, data);
  });
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  return WithDatabase(db, [&](Database& database) {
    if (key == nullptr) return int(VRN_BAD_ARGUMENT);
    return database.Delete(key);
  });
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return WithDatabase(db, [&](Database& database) {
    if (key == nullptr || data == nullptr) return int(VRN_BAD_ARGUMENT);
    // True walks up in key order and false, in VrnGetPrevMaxRecord, walks down; a nonzero `first`
    // starts the walk afresh.
    return database.Traverse(true, first != 0, key, data);
  });
}

int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return WithDatabase(db, [&](Database& database) {
    if (key == nullptr || data == nullptr) return int(VRN_BAD_ARGUMENT);
    return database.Traverse(false, first != 0, key, data);
  });
}

int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]) {
  return WithDatabase(db, [&](Database&) {
    if (result == nullptr || a == nullptr || b == nullptr)
      return int(VRN_BAD_ARGUMENT);
    // The order is that of the encoded keys. The database's contents play no part, yet the
    // descriptor must be open.
    varnel::KeyCode left = varnel::EncodeKey(a);
    varnel::KeyCode right = varnel::EncodeKey(b);
    *result = left < right ? -1 : left > right ? 1 : 0;
    return int(VRN_OK);
  });
}

int VrnVerifyContents(VrnDatabase* db, int level) {
  return WithDatabase(db, [&](Database& database) {
    if (level != 1) return int(VRN_BAD_ARGUMENT);
    varnel::TreeStats stats;
    return database.Verify(&stats);
  });
}

int VrnClose(VrnDatabase* db) {
  return WithDatabase(db, [&](Database& database) {
    // Ownership is taken back before Close runs, so the Database is deleted even when Close
    // reports an error. The descriptor is closed either way, and a second VrnClose returns
    // VRN_NOT_OPEN.
    std::unique_ptr<Database> owned(&database);
    db->state = nullptr;
    return owned->Close();
  });
}

}  // extern "C"
