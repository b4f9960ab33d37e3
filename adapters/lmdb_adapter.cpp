// lmdb_adapter.cpp: LMDB behind include/varnel.h.
//
// How it uses LMDB: one environment in the file itself (MDB_NOSUBDIR, with
// LMDB's lock file beside it as "<file>-lock"), its unnamed database keyed by
// the 8-byte encoded key, whose default memcmp order is the signed key order.
// One transaction spans the open, read-only for R (with the environment
// opened MDB_RDONLY) and read-write for T and W; close commits it, and LMDB's
// default synced commit makes it durable (a build with VARNEL_LMDB_NOSYNC
// opens it MDB_NOSYNC, for the power-cut checker's tests); LMDB never syncs
// the folder, which the shared T open does after LMDB creates the file, or a
// power cut could take the file's name with it. T empties the database
// inside that transaction. The map is 4 GiB of address space, far more than
// the data; the operating system's page cache is LMDB's cache. One cursor serves the
// traversal and the in-place data changes. LMDB has no checker, so
// VrnVerifyContents walks every record.

#include <lmdb.h>

#include <cerrno>
#include <cstring>

#include "peer_adapter.h"

namespace varnel_bench {

namespace {

constexpr size_t kMapSize = size_t{4} << 30;

int StatusOf(int code) {
  switch (code) {
    case MDB_SUCCESS: return VRN_OK;
    case MDB_NOTFOUND: return VRN_NOT_FOUND;
    case MDB_KEYEXIST: return VRN_EXISTS;
    case MDB_CORRUPTED:
    case MDB_INVALID:
    case MDB_PAGE_NOTFOUND:
    case MDB_VERSION_MISMATCH: return VRN_CORRUPT;
    case ENOENT: return VRN_NO_FILE;
    case EAGAIN:
    case EBUSY: return VRN_LOCKED;
    case ENOMEM: return VRN_NO_MEMORY;
    default: return VRN_IO_ERROR;
  }
}

// The traversal reports the end of the records as VRN_NO_MORE.
int TraversalStatusOf(int code) {
  return code == MDB_NOTFOUND ? VRN_NO_MORE : StatusOf(code);
}

// LMDB's API takes non-const pointers even for data it only reads.
MDB_val ValueOf(const unsigned char* bytes, size_t size) {
  return MDB_val{size, const_cast<unsigned char*>(bytes)};
}

template <size_t kSize>
int CopyOut(const MDB_val& value, std::array<unsigned char, kSize>* bytes) {
  if (value.mv_size != kSize) return VRN_CORRUPT;
  std::memcpy(bytes->data(), value.mv_data, kSize);
  return VRN_OK;
}

class LmdbStore : public PeerStore {
 public:
  ~LmdbStore() override {
    if (cursor_) mdb_cursor_close(cursor_);
    if (txn_) mdb_txn_abort(txn_);
    if (env_) mdb_env_close(env_);
  }

  int Open(const std::string& fileName, OpenMode mode) {
    bool readOnly = mode == OpenMode::kRead;
    int rc = StatusOf(mdb_env_create(&env_));
    if (rc != VRN_OK) return rc;
    rc = StatusOf(mdb_env_set_mapsize(env_, kMapSize));
    if (rc != VRN_OK) return rc;
    unsigned int flags = MDB_NOSUBDIR | (readOnly ? MDB_RDONLY : 0u);
#ifdef VARNEL_LMDB_NOSYNC
    flags |= MDB_NOSYNC;
#endif
    rc = StatusOf(mdb_env_open(env_, fileName.c_str(), flags, 0644));
    if (rc != VRN_OK) return rc;
    rc = StatusOf(mdb_txn_begin(env_, nullptr, readOnly ? MDB_RDONLY : 0u,
                                &txn_));
    if (rc != VRN_OK) return rc;
    rc = StatusOf(mdb_dbi_open(txn_, nullptr, 0, &dbi_));
    if (rc != VRN_OK) return rc;
    if (mode == OpenMode::kTruncate) {
      rc = StatusOf(mdb_drop(txn_, dbi_, 0));
      if (rc != VRN_OK) return rc;
    }
    return StatusOf(mdb_cursor_open(txn_, dbi_, &cursor_));
  }

  int Add(const EncodedKey& key, const EncodedData& data) override {
    MDB_val keyValue = KeyValue(key);
    MDB_val dataValue = ValueOf(data.data(), data.size());
    return StatusOf(mdb_put(txn_, dbi_, &keyValue, &dataValue,
                            MDB_NOOVERWRITE));
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    MDB_val keyValue = KeyValue(key);
    MDB_val found;
    int rc = StatusOf(mdb_get(txn_, dbi_, &keyValue, &found));
    if (rc != VRN_OK) return rc;
    return CopyOut(found, data);
  }

  // Finds the record with the cursor and overwrites its data where it lies.
  int Change(const EncodedKey& key, const EncodedData& data) override {
    MDB_val keyValue = KeyValue(key);
    MDB_val found;
    int rc = StatusOf(mdb_cursor_get(cursor_, &keyValue, &found, MDB_SET));
    if (rc != VRN_OK) return rc;
    MDB_val dataValue = ValueOf(data.data(), data.size());
    return StatusOf(mdb_cursor_put(cursor_, &keyValue, &dataValue,
                                   MDB_CURRENT));
  }

  int Delete(const EncodedKey& key) override {
    MDB_val keyValue = KeyValue(key);
    return StatusOf(mdb_del(txn_, dbi_, &keyValue, nullptr));
  }

  int SeekEnd(Direction direction, Record* record) override {
    return Move(direction == Direction::kAscending ? MDB_FIRST : MDB_LAST,
                record);
  }

  // MDB_SET_RANGE lands on the first key at or after `key`; from there the
  // key strictly beyond it is at most one step away.
  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    MDB_val keyValue = KeyValue(key);
    MDB_val dataValue;
    int code = mdb_cursor_get(cursor_, &keyValue, &dataValue, MDB_SET_RANGE);
    if (code != MDB_SUCCESS && code != MDB_NOTFOUND) return StatusOf(code);
    if (direction == Direction::kDescending) {
      return Move(code == MDB_NOTFOUND ? MDB_LAST : MDB_PREV, record);
    }
    if (code != MDB_SUCCESS) return TraversalStatusOf(code);
    bool onKey = keyValue.mv_size == key.bytes.size() &&
                 std::memcmp(keyValue.mv_data, key.bytes.data(),
                             key.bytes.size()) == 0;
    if (onKey) return Move(MDB_NEXT, record);
    return Fill(keyValue, dataValue, record);
  }

  int Step(Direction direction, Record* record) override {
    return Move(direction == Direction::kAscending ? MDB_NEXT : MDB_PREV,
                record);
  }

  int Commit() override {
    mdb_cursor_close(cursor_);
    cursor_ = nullptr;
    // The transaction is gone after mdb_txn_commit, whatever it returns.
    MDB_txn* txn = txn_;
    txn_ = nullptr;
    return StatusOf(mdb_txn_commit(txn));
  }

 private:
  static MDB_val KeyValue(const EncodedKey& key) {
    return ValueOf(key.bytes.data(), key.bytes.size());
  }

  int Move(MDB_cursor_op op, Record* record) {
    MDB_val keyValue;
    MDB_val dataValue;
    int rc = TraversalStatusOf(mdb_cursor_get(cursor_, &keyValue, &dataValue,
                                              op));
    if (rc != VRN_OK) return rc;
    return Fill(keyValue, dataValue, record);
  }

  static int Fill(const MDB_val& keyValue, const MDB_val& dataValue,
                  Record* record) {
    int rc = CopyOut(keyValue, &record->key.bytes);
    if (rc != VRN_OK) return rc;
    return CopyOut(dataValue, &record->data);
  }

  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_cursor* cursor_ = nullptr;
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  return OpenExisting<LmdbStore>(fileName, mode, store);
}

}  // namespace varnel_bench
