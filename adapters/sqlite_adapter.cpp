// sqlite_adapter.cpp: SQLite behind include/varnel.h.
//
// How it uses SQLite: one table, WITHOUT ROWID so the primary-key b-tree holds
// the records themselves, keyed by the 8-byte encoded key as a BLOB (SQLite
// compares BLOBs with memcmp, which is the signed key order), the 16 data
// bytes as a second BLOB. Every call runs a statement prepared at open. One
// transaction spans the open: BEGIN EXCLUSIVE for T and W, which also keeps
// other connections out as the interface asks, and for R a read transaction
// begun by a read at the open; close commits it. synchronous=FULL makes the commit
// durable; the default rollback journal keeps it atomic. The page cache holds
// 256 MiB, more than the database. The traversal's cursor is a running
// ordered SELECT, stepped row by row. VrnVerifyContents runs integrity_check.

#include <sqlite3.h>

#include <cstring>

#include "peer_adapter.h"

namespace varnel_bench {

namespace {

int StatusOf(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return VRN_OK;
    case SQLITE_NOMEM: return VRN_NO_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return VRN_LOCKED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return VRN_CORRUPT;
    case SQLITE_READONLY: return VRN_READ_ONLY;
    case SQLITE_CONSTRAINT: return VRN_EXISTS;
    default: return VRN_IO_ERROR;
  }
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The statements, by what they do; kStatementCount counts them.
enum StatementId {
  kInsert,
  kSelect,
  kUpdate,
  kDelete,
  kFirstAscending,
  kFirstDescending,
  kAfter,
  kBefore,
  kStatementCount
};

constexpr const char* kStatementText[kStatementCount] = {
    "INSERT INTO records(key, data) VALUES(?1, ?2)",
    "SELECT data FROM records WHERE key = ?1",
    "UPDATE records SET data = ?2 WHERE key = ?1",
    "DELETE FROM records WHERE key = ?1",
    "SELECT key, data FROM records ORDER BY key",
    "SELECT key, data FROM records ORDER BY key DESC",
    "SELECT key, data FROM records WHERE key > ?1 ORDER BY key",
    "SELECT key, data FROM records WHERE key < ?1 ORDER BY key DESC",
};

// How the commit syncs: FULL, unless a build names another setting (the
// power-cut checker's tests build it with OFF and with EXTRA).
#ifndef VARNEL_SQLITE_SYNCHRONOUS
#define VARNEL_SQLITE_SYNCHRONOUS "FULL"
#endif
constexpr const char* kSettings = "PRAGMA synchronous = " VARNEL_SQLITE_SYNCHRONOUS
                                  "; PRAGMA cache_size = -262144;";
constexpr const char* kCreateTable =
    "DROP TABLE IF EXISTS records;"
    "CREATE TABLE records(key BLOB PRIMARY KEY, data BLOB NOT NULL)"
    " WITHOUT ROWID;";

// Copies column `column` of the current row into `bytes`; a BLOB of another
// size was not written by this adapter.
template <size_t kSize>
int ReadBlob(sqlite3_stmt* statement, int column,
             std::array<unsigned char, kSize>* bytes) {
  if (sqlite3_column_bytes(statement, column) != static_cast<int>(kSize)) {
    return VRN_CORRUPT;
  }
  std::memcpy(bytes->data(), sqlite3_column_blob(statement, column), kSize);
  return VRN_OK;
}

template <size_t kSize>
int BindBlob(sqlite3_stmt* statement, int parameter,
             const std::array<unsigned char, kSize>& bytes) {
  return StatusOf(sqlite3_bind_blob(statement, parameter, bytes.data(),
                                    static_cast<int>(kSize), SQLITE_STATIC));
}

class SqliteStore : public PeerStore {
 public:
  ~SqliteStore() override {
    for (auto& statement : statements_) statement.reset();
    sqlite3_close_v2(db_);
  }

  int Open(const std::string& fileName, OpenMode mode) {
    // R opens read-write too, with queries only: after a crash mid-commit
    // only a writable connection can roll the hot journal back, and a
    // read-only one fails to open the database at all.
    int flags = SQLITE_OPEN_READWRITE;
    if (mode == OpenMode::kTruncate) flags |= SQLITE_OPEN_CREATE;
    int rc = StatusOf(sqlite3_open_v2(fileName.c_str(), &db_, flags, nullptr));
    if (rc != VRN_OK) return rc;
    if (mode == OpenMode::kRead) rc = Execute("PRAGMA query_only = ON");
    if (rc != VRN_OK) return rc;
    rc = Execute(kSettings);
    if (rc != VRN_OK) return rc;
    rc = Execute(mode == OpenMode::kRead ? "BEGIN" : "BEGIN EXCLUSIVE");
    if (rc != VRN_OK) return rc;
    if (mode == OpenMode::kTruncate) rc = Execute(kCreateTable);
    if (rc != VRN_OK) return rc;
    rc = PrepareAll();
    if (rc != VRN_OK || mode != OpenMode::kRead) return rc;
    // A deferred transaction begins at its first read: without one here, a
    // reader would see what a writer committed after the open.
    return Execute("SELECT 1 FROM records LIMIT 1");
  }

  int Add(const EncodedKey& key, const EncodedData& data) override {
    return Run(kInsert, key, &data);
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    sqlite3_stmt* statement = statements_[kSelect].get();
    int rc = Bind(statement, key, nullptr);
    if (rc != VRN_OK) return rc;
    int code = sqlite3_step(statement);
    rc = code == SQLITE_ROW    ? ReadBlob(statement, 0, data)
         : code == SQLITE_DONE ? VRN_NOT_FOUND
                               : StatusOf(code);
    sqlite3_reset(statement);
    return rc;
  }

  int Change(const EncodedKey& key, const EncodedData& data) override {
    return Run(kUpdate, key, &data);
  }

  int Delete(const EncodedKey& key) override {
    return Run(kDelete, key, nullptr);
  }

  int SeekEnd(Direction direction, Record* record) override {
    return Start(direction == Direction::kAscending ? kFirstAscending
                                                    : kFirstDescending,
                 record);
  }

  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    StatementId id = direction == Direction::kAscending ? kAfter : kBefore;
    int rc = Bind(Rewound(id), key, nullptr);
    if (rc != VRN_OK) return rc;
    return Start(id, record);
  }

  // The running statement walks in the direction it was started in, which
  // is the only one the shared code steps it in.
  int Step(Direction, Record* record) override { return Fetch(record); }

  int Verify() override {
    sqlite3_stmt* raw = nullptr;
    int rc = StatusOf(
        sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &raw, nullptr));
    Statement check(raw);
    if (rc != VRN_OK) return rc;
    int code = sqlite3_step(check.get());
    if (code != SQLITE_ROW) return StatusOf(code);
    const unsigned char* verdict = sqlite3_column_text(check.get(), 0);
    bool healthy = verdict && std::strcmp(reinterpret_cast<const char*>(verdict),
                                          "ok") == 0;
    return healthy ? VRN_OK : VRN_CORRUPT;
  }

  int Commit() override {
    if (cursor_) sqlite3_reset(cursor_);
    return Execute("COMMIT");
  }

 private:
  int Execute(const char* sql) {
    return StatusOf(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
  }

  // A missing table means the file is some other SQLite database.
  int PrepareAll() {
    for (int id = 0; id < kStatementCount; ++id) {
      sqlite3_stmt* raw = nullptr;
      int code = sqlite3_prepare_v3(db_, kStatementText[id], -1,
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      statements_[id].reset(raw);
      if (code == SQLITE_ERROR) return VRN_CORRUPT;
      if (code != SQLITE_OK) return StatusOf(code);
    }
    return VRN_OK;
  }

  sqlite3_stmt* Rewound(StatementId id) {
    sqlite3_stmt* statement = statements_[id].get();
    sqlite3_reset(statement);
    return statement;
  }

  // The key is parameter 1 of every statement that takes one, the data
  // parameter 2.
  static int Bind(sqlite3_stmt* statement, const EncodedKey& key,
                  const EncodedData* data) {
    int rc = BindBlob(statement, 1, key.bytes);
    if (rc != VRN_OK || !data) return rc;
    return BindBlob(statement, 2, *data);
  }

  // Runs a change; one that touched no row found no record.
  int Run(StatementId id, const EncodedKey& key, const EncodedData* data) {
    sqlite3_stmt* statement = statements_[id].get();
    int rc = Bind(statement, key, data);
    if (rc != VRN_OK) return rc;
    int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (code != SQLITE_DONE) return StatusOf(code);
    return sqlite3_changes(db_) > 0 ? VRN_OK : VRN_NOT_FOUND;
  }

  int Start(StatementId id, Record* record) {
    if (cursor_) sqlite3_reset(cursor_);
    cursor_ = statements_[id].get();
    return Fetch(record);
  }

  int Fetch(Record* record) {
    int code = sqlite3_step(cursor_);
    if (code == SQLITE_DONE) return VRN_NO_MORE;
    if (code != SQLITE_ROW) return StatusOf(code);
    int rc = ReadBlob(cursor_, 0, &record->key.bytes);
    if (rc != VRN_OK) return rc;
    return ReadBlob(cursor_, 1, &record->data);
  }

  sqlite3* db_ = nullptr;
  Statement statements_[kStatementCount];
  sqlite3_stmt* cursor_ = nullptr;
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  return OpenExisting<SqliteStore>(fileName, mode, store);
}

}  // namespace varnel_bench
