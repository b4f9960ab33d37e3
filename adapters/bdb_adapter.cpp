// bdb_adapter.cpp: Berkeley DB behind include/varnel.h.
//
// How it uses Berkeley DB: a transactional environment in a folder named as
// the file, holding one B-tree database, records.db, keyed by the 8-byte
// encoded key, whose default bytewise order is the signed key order. T
// removes the folder and creates it afresh. One transaction spans the open;
// close commits it, synced to the log by default, then checkpoints so that
// the database file holds the records and the log files, removed
// automatically, do not pile up. The environment is private to the process
// and runs recovery at each open, as a single-process application's does;
// one thread with one transaction needs no lock subsystem. The cache holds
// 256 MiB, more than the database, and the log buffer 8 MiB. One cursor
// serves the traversal and the in-place data changes. VrnVerifyContents
// walks every record: DB->verify works only on a closed database.

#include <db.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "peer_adapter.h"

namespace varnel_bench {

namespace {

constexpr const char* kDatabaseName = "records.db";
constexpr u_int32_t kCacheBytes = u_int32_t{256} << 20;
constexpr u_int32_t kLogBufferBytes = u_int32_t{8} << 20;

int StatusOf(int code) {
  switch (code) {
    case 0: return VRN_OK;
    case DB_NOTFOUND: return VRN_NOT_FOUND;
    case DB_KEYEXIST: return VRN_EXISTS;
    case DB_RUNRECOVERY:
    case DB_VERIFY_BAD:
    case DB_BUFFER_SMALL:
    case EINVAL: return VRN_CORRUPT;
    case ENOENT: return VRN_NO_FILE;
    case DB_LOCK_DEADLOCK:
    case DB_LOCK_NOTGRANTED: return VRN_LOCKED;
    case ENOMEM: return VRN_NO_MEMORY;
    default: return VRN_IO_ERROR;
  }
}

int TraversalStatusOf(int code) {
  return code == DB_NOTFOUND ? VRN_NO_MORE : StatusOf(code);
}

// A DBT over bytes that Berkeley DB reads (`ulen` lets it write them back,
// as DB_SET_RANGE does with the key it lands on).
template <size_t kSize>
DBT DbtOver(const std::array<unsigned char, kSize>& bytes) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = const_cast<unsigned char*>(bytes.data());
  dbt.size = static_cast<u_int32_t>(kSize);
  dbt.ulen = static_cast<u_int32_t>(kSize);
  dbt.flags = DB_DBT_USERMEM;
  return dbt;
}

// A DBT that Berkeley DB fills with exactly `kSize` bytes, or fails with
// DB_BUFFER_SMALL for a larger record.
template <size_t kSize>
DBT Slot(std::array<unsigned char, kSize>* bytes) {
  DBT slot = DbtOver(*bytes);
  slot.size = 0;
  return slot;
}

int CheckedSize(const DBT& filled, size_t expected) {
  return filled.size == expected ? VRN_OK : VRN_CORRUPT;
}

int Recreate(const std::string& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) return VRN_IO_ERROR;
  std::filesystem::create_directory(folder, error);
  return error ? VRN_IO_ERROR : VRN_OK;
}

class BdbStore : public PeerStore {
 public:
  ~BdbStore() override {
    if (cursor_) cursor_->close(cursor_);
    if (txn_) txn_->abort(txn_);
    if (db_) db_->close(db_, 0);
    if (env_) env_->close(env_, 0);
  }

  int Open(const std::string& fileName, OpenMode mode) {
    if (mode == OpenMode::kTruncate) {
      int rc = Recreate(fileName);
      if (rc != VRN_OK) return rc;
    }
    int rc = OpenEnvironment(fileName);
    if (rc != VRN_OK) return rc;
    rc = StatusOf(env_->txn_begin(env_, nullptr, &txn_, 0));
    if (rc != VRN_OK) return rc;
    rc = StatusOf(db_create(&db_, env_, 0));
    if (rc != VRN_OK) return rc;
    u_int32_t flags = mode == OpenMode::kTruncate ? DB_CREATE
                      : mode == OpenMode::kRead   ? DB_RDONLY
                                                  : 0u;
    rc = StatusOf(db_->open(db_, txn_, kDatabaseName, nullptr, DB_BTREE,
                            flags, 0644));
    if (rc != VRN_OK) return rc;
    return StatusOf(db_->cursor(db_, txn_, &cursor_, 0));
  }

  int Add(const EncodedKey& key, const EncodedData& data) override {
    DBT keyDbt = DbtOver(key.bytes);
    DBT dataDbt = DbtOver(data);
    return StatusOf(db_->put(db_, txn_, &keyDbt, &dataDbt,
                             DB_NOOVERWRITE));
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    DBT keyDbt = DbtOver(key.bytes);
    EncodedData found;
    DBT dataSlot = Slot(&found);
    int rc = StatusOf(db_->get(db_, txn_, &keyDbt, &dataSlot, 0));
    if (rc != VRN_OK) return rc;
    rc = CheckedSize(dataSlot, found.size());
    if (rc != VRN_OK) return rc;
    *data = found;
    return VRN_OK;
  }

  // Finds the record with the cursor and overwrites its data where it lies.
  int Change(const EncodedKey& key, const EncodedData& data) override {
    DBT keyDbt = DbtOver(key.bytes);
    EncodedData old;
    DBT oldSlot = Slot(&old);
    int rc = StatusOf(cursor_->get(cursor_, &keyDbt, &oldSlot, DB_SET));
    if (rc != VRN_OK) return rc;
    DBT dataDbt = DbtOver(data);
    return StatusOf(cursor_->put(cursor_, &keyDbt, &dataDbt, DB_CURRENT));
  }

  int Delete(const EncodedKey& key) override {
    DBT keyDbt = DbtOver(key.bytes);
    return StatusOf(db_->del(db_, txn_, &keyDbt, 0));
  }

  int SeekEnd(Direction direction, Record* record) override {
    return Move(direction == Direction::kAscending ? DB_FIRST : DB_LAST,
                record);
  }

  // DB_SET_RANGE lands on the first key at or after `key`; from there the
  // key strictly beyond it is at most one step away.
  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    record->key = key;
    DBT keyDbt = DbtOver(record->key.bytes);
    DBT dataSlot = Slot(&record->data);
    int code = cursor_->get(cursor_, &keyDbt, &dataSlot, DB_SET_RANGE);
    if (code != 0 && code != DB_NOTFOUND) return StatusOf(code);
    if (direction == Direction::kDescending) {
      return Move(code == DB_NOTFOUND ? DB_LAST : DB_PREV, record);
    }
    if (code == DB_NOTFOUND) return VRN_NO_MORE;
    if (record->key.bytes == key.bytes) return Move(DB_NEXT, record);
    return Filled(keyDbt, dataSlot);
  }

  int Step(Direction direction, Record* record) override {
    return Move(direction == Direction::kAscending ? DB_NEXT : DB_PREV,
                record);
  }

  int Commit() override {
    cursor_->close(cursor_);
    cursor_ = nullptr;
    // The transaction handle is gone after commit, whatever it returns.
    DB_TXN* txn = txn_;
    txn_ = nullptr;
    int rc = StatusOf(txn->commit(txn, 0));
    if (rc != VRN_OK) return rc;
    return StatusOf(env_->txn_checkpoint(env_, 0, 0, 0));
  }

 private:
  int OpenEnvironment(const std::string& folder) {
    int rc = StatusOf(db_env_create(&env_, 0));
    if (rc != VRN_OK) return rc;
    rc = StatusOf(env_->set_cachesize(env_, 0, kCacheBytes, 1));
    if (rc != VRN_OK) return rc;
    rc = StatusOf(env_->set_lg_bsize(env_, kLogBufferBytes));
    if (rc != VRN_OK) return rc;
    rc = StatusOf(env_->log_set_config(env_, DB_LOG_AUTO_REMOVE, 1));
    if (rc != VRN_OK) return rc;
    u_int32_t flags = DB_CREATE | DB_INIT_MPOOL | DB_INIT_LOG | DB_INIT_TXN |
                      DB_PRIVATE | DB_RECOVER;
    return StatusOf(env_->open(env_, folder.c_str(), flags, 0));
  }

  // The record's buffers are the DBTs' memory, so a move fills it in place.
  int Move(u_int32_t flag, Record* record) {
    DBT keySlot = Slot(&record->key.bytes);
    DBT dataSlot = Slot(&record->data);
    int rc = TraversalStatusOf(cursor_->get(cursor_, &keySlot, &dataSlot,
                                            flag));
    if (rc != VRN_OK) return rc;
    return Filled(keySlot, dataSlot);
  }

  static int Filled(const DBT& keySlot, const DBT& dataSlot) {
    int rc = CheckedSize(keySlot, sizeof(EncodedKey::bytes));
    if (rc != VRN_OK) return rc;
    return CheckedSize(dataSlot, sizeof(EncodedData));
  }

  DB_ENV* env_ = nullptr;
  DB_TXN* txn_ = nullptr;
  DB* db_ = nullptr;
  DBC* cursor_ = nullptr;
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  return OpenExisting<BdbStore>(fileName, mode, store);
}

}  // namespace varnel_bench
