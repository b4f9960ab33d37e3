// kyotocabinet_adapter.cpp: Kyoto Cabinet behind include/varnel.h.
//
// How it uses Kyoto Cabinet: a TreeDB (its B+ tree) in the file, keyed by the
// 8-byte encoded key, whose default lexical comparator is the signed key
// order. T opens with OTRUNCATE, R as a reader, W as a writer. One hard
// transaction spans a T or W open; close commits it, and a hard commit syncs
// the file. The page cache holds 256 MiB and the memory map 256 MiB, more
// than the database. The traversal's cursor moves with jump, step and
// step_back and reads the record where it stands through a visitor, which
// copies without allocating. Kyoto Cabinet has no checker for an open
// database, so VrnVerifyContents walks every record.

#include <kcpolydb.h>

#include <cstring>

#include "peer_adapter.h"

namespace varnel_bench {

namespace {

constexpr int64_t kPageCacheBytes = int64_t{256} << 20;
constexpr int64_t kMapBytes = int64_t{256} << 20;

using kyotocabinet::BasicDB;
using kyotocabinet::TreeDB;

const char* CharsOf(const unsigned char* bytes) {
  return reinterpret_cast<const char*>(bytes);
}

template <size_t kSize>
int CopyOut(const char* from, size_t size,
            std::array<unsigned char, kSize>* bytes) {
  if (size != kSize) return VRN_CORRUPT;
  std::memcpy(bytes->data(), from, kSize);
  return VRN_OK;
}

// Copies the record the cursor stands on, leaving it as it is.
class RecordCopier : public BasicDB::Visitor {
 public:
  explicit RecordCopier(Record* record) : record_(record) {}

  const char* visit_full(const char* keyBytes, size_t keySize,
                         const char* dataBytes, size_t dataSize,
                         size_t*) override {
    status_ = CopyOut(keyBytes, keySize, &record_->key.bytes);
    if (status_ == VRN_OK) {
      status_ = CopyOut(dataBytes, dataSize, &record_->data);
    }
    return NOP;
  }

  int status() const { return status_; }

 private:
  Record* record_;
  int status_ = VRN_NO_MORE;
};

class KyotoStore : public PeerStore {
 public:
  ~KyotoStore() override {
    cursor_.reset();
    db_.close();
  }

  int Open(const std::string& fileName, OpenMode mode) {
    bool tuned = db_.tune_page_cache(kPageCacheBytes) && db_.tune_map(kMapBytes);
    if (!tuned) return Failure();
    uint32_t flags = mode == OpenMode::kRead ? BasicDB::OREADER
                                             : BasicDB::OWRITER;
    if (mode == OpenMode::kTruncate) {
      flags |= BasicDB::OCREATE | BasicDB::OTRUNCATE;
    }
    if (!db_.open(fileName, flags)) return Failure();
    if (mode != OpenMode::kRead && !db_.begin_transaction(true)) {
      return Failure();
    }
    cursor_.reset(db_.cursor());
    return VRN_OK;
  }

  int Add(const EncodedKey& key, const EncodedData& data) override {
    return Succeeded(db_.add(KeyChars(key), key.bytes.size(),
                             CharsOf(data.data()), data.size()));
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    char found[sizeof(EncodedData) + 1];
    int32_t size = db_.get(KeyChars(key), key.bytes.size(), found,
                           sizeof found);
    if (size < 0) return Failure();
    return CopyOut(found, static_cast<size_t>(size), data);
  }

  int Change(const EncodedKey& key, const EncodedData& data) override {
    return Succeeded(db_.replace(KeyChars(key), key.bytes.size(),
                                 CharsOf(data.data()), data.size()));
  }

  int Delete(const EncodedKey& key) override {
    return Succeeded(db_.remove(KeyChars(key), key.bytes.size()));
  }

  int SeekEnd(Direction direction, Record* record) override {
    bool moved = direction == Direction::kAscending ? cursor_->jump()
                                                    : cursor_->jump_back();
    return Land(moved, record);
  }

  // jump lands on the first key at or after `key`, jump_back on the last at
  // or before it; from there the key strictly beyond is at most one step away.
  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    bool ascending = direction == Direction::kAscending;
    bool moved = ascending ? cursor_->jump(KeyChars(key), key.bytes.size())
                           : cursor_->jump_back(KeyChars(key), key.bytes.size());
    int rc = Land(moved, record);
    if (rc != VRN_OK || record->key.bytes != key.bytes) return rc;
    return Step(direction, record);
  }

  int Step(Direction direction, Record* record) override {
    bool moved = direction == Direction::kAscending ? cursor_->step()
                                                    : cursor_->step_back();
    return Land(moved, record);
  }

  int Commit() override {
    cursor_.reset();
    if (!db_.end_transaction(true)) return Failure();
    return db_.close() ? VRN_OK : Failure();
  }

 private:
  static const char* KeyChars(const EncodedKey& key) {
    return CharsOf(key.bytes.data());
  }

  int Failure() {
    switch (db_.error().code()) {
      case BasicDB::Error::DUPREC: return VRN_EXISTS;
      case BasicDB::Error::NOREC: return VRN_NOT_FOUND;
      case BasicDB::Error::BROKEN:
      case BasicDB::Error::INVALID: return VRN_CORRUPT;
      case BasicDB::Error::NOREPOS: return VRN_NO_FILE;
      default: return VRN_IO_ERROR;
    }
  }

  int Succeeded(bool done) { return done ? VRN_OK : Failure(); }

  // A cursor that cannot move or read has gone past the end of the records.
  int EndOrFailure() {
    int rc = Failure();
    return rc == VRN_NOT_FOUND ? VRN_NO_MORE : rc;
  }

  int Land(bool moved, Record* record) {
    if (!moved) return EndOrFailure();
    RecordCopier copier(record);
    if (!cursor_->accept(&copier, false, false)) return EndOrFailure();
    return copier.status();
  }

  TreeDB db_;
  std::unique_ptr<BasicDB::Cursor> cursor_;
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  return OpenExisting<KyotoStore>(fileName, mode, store);
}

}  // namespace varnel_bench
