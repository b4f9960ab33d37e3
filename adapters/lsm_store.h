// lsm_store.h: the record calls on LevelDB and on RocksDB, whose APIs match
// call for call (RocksDB began as LevelDB). `Api` names the peer's types and
// its own part, how to open:
//
//   struct Api {
//     using DB, Iterator, ReadOptions, WriteOptions, WriteBatch, Slice,
//         Status;
//     static Status Open(const std::string&, OpenMode, std::unique_ptr<DB>*);
//   };
//
// Neither store has transactions, but both apply a write batch whole: its
// records go to the write-ahead log as one, and recovery replays all of it
// or none. So the changes of an open stay in an ordered map in memory, which
// lookups and the traversal read over the database as it was at the open,
// and Commit writes them as one synced batch: a crash or a kill before it
// leaves none of them. Both overwrite on a put, so the interface's add,
// change and delete look the key up first, which a bloom filter keeps cheap
// for keys that are absent.

#ifndef VARNEL_BENCH_LSM_STORE_H
#define VARNEL_BENCH_LSM_STORE_H

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "peer_adapter.h"

namespace varnel_bench {

// The changes of one open by EncodedKey::Ordinal, whose integer order is the
// stores' bytewise key order: the new data, or none for a delete.
using PendingChanges = std::map<uint64_t, std::optional<EncodedData>>;

template <typename Api>
class LsmStore : public PeerStore {
  using Slice = typename Api::Slice;
  using Status = typename Api::Status;
  using WriteBatch = typename Api::WriteBatch;

 public:
  int Open(const std::string& fileName, OpenMode mode) {
    return StatusOf(Api::Open(fileName, mode, &db_));
  }

  int Add(const EncodedKey& key, const EncodedData& data) override {
    int rc = Lookup(key);
    if (rc == VRN_OK) return VRN_EXISTS;
    if (rc != VRN_NOT_FOUND) return rc;
    pending_[key.Ordinal()] = data;
    return VRN_OK;
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    return Find(key, data);
  }

  int Change(const EncodedKey& key, const EncodedData& data) override {
    int rc = Lookup(key);
    if (rc != VRN_OK) return rc;
    pending_[key.Ordinal()] = data;
    return VRN_OK;
  }

  int Delete(const EncodedKey& key) override {
    int rc = Lookup(key);
    if (rc != VRN_OK) return rc;
    pending_[key.Ordinal()] = std::nullopt;
    return VRN_OK;
  }

  int SeekEnd(Direction direction, Record* record) override {
    FreshIterator();
    if (direction == Direction::kAscending) {
      iterator_->SeekToFirst();
      pendingAt_ = pending_.begin();
    } else {
      iterator_->SeekToLast();
      pendingAt_ = PendingBefore(pending_.end());
    }
    return Land(direction, record);
  }

  // Seek lands on the first key at or after `key`; from there the key
  // strictly beyond it is at most one step away.
  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    FreshIterator();
    iterator_->Seek(SliceOf(key));
    if (direction == Direction::kDescending) {
      if (iterator_->Valid()) {
        iterator_->Prev();
      } else if (iterator_->status().ok()) {
        iterator_->SeekToLast();
      }
      pendingAt_ = PendingBefore(pending_.lower_bound(key.Ordinal()));
    } else {
      if (iterator_->Valid() && iterator_->key() == SliceOf(key)) {
        iterator_->Next();
      }
      pendingAt_ = pending_.upper_bound(key.Ordinal());
    }
    return Land(direction, record);
  }

  // The caller steps only in the direction of its last seek.
  int Step(Direction direction, Record* record) override {
    MovePast(landed_, direction);
    return Land(direction, record);
  }

  // Walks every record through an iterator that checks each block's
  // checksum, which reads every table file and the write buffer.
  int Verify() override {
    verifying_ = true;
    int rc = PeerStore::Verify();
    verifying_ = false;
    return rc;
  }

  int Commit() override {
    iterator_.reset();
    WriteBatch batch;
    for (const auto& [ordinal, data] : pending_) {
      int rc = StatusOf(AddToBatch(&batch, ordinal, data));
      if (rc != VRN_OK) return rc;
    }
    typename Api::WriteOptions synced;
    synced.sync = true;
    return StatusOf(db_->Write(synced, &batch));
  }

 private:
  static int StatusOf(const Status& status) {
    if (status.ok()) return VRN_OK;
    if (status.IsNotFound()) return VRN_NOT_FOUND;
    if (status.IsCorruption() || status.IsInvalidArgument()) {
      return VRN_CORRUPT;
    }
    return VRN_IO_ERROR;
  }

  template <size_t kSize>
  static Slice SliceOf(const std::array<unsigned char, kSize>& bytes) {
    return Slice(reinterpret_cast<const char*>(bytes.data()), kSize);
  }

  static Slice SliceOf(const EncodedKey& key) { return SliceOf(key.bytes); }

  template <size_t kSize>
  static int CopyOut(const Slice& slice,
                     std::array<unsigned char, kSize>* bytes) {
    if (slice.size() != kSize) return VRN_CORRUPT;
    std::memcpy(bytes->data(), slice.data(), kSize);
    return VRN_OK;
  }

  // LevelDB's batch calls return nothing, RocksDB's a status.
  static Status AddToBatch(WriteBatch* batch, uint64_t ordinal,
                           const std::optional<EncodedData>& data) {
    EncodedKey key = EncodedKey::FromOrdinal(ordinal);
    auto add = [&] {
      return data ? batch->Put(SliceOf(key), SliceOf(*data))
                  : batch->Delete(SliceOf(key));
    };
    if constexpr (std::is_void_v<decltype(add())>) {
      add();
      return Status();
    } else {
      return add();
    }
  }

  // The open's own change of `key` if it made one, else the record as the
  // database held it at the open.
  int Find(const EncodedKey& key, EncodedData* data) {
    auto change = pending_.find(key.Ordinal());
    if (change != pending_.end()) {
      if (!change->second) return VRN_NOT_FOUND;
      *data = *change->second;
      return VRN_OK;
    }
    int rc =
        StatusOf(db_->Get(typename Api::ReadOptions(), SliceOf(key), &found_));
    if (rc != VRN_OK) return rc;
    return CopyOut(Slice(found_), data);
  }

  // VRN_OK when `key` is stored, VRN_NOT_FOUND when it is not.
  int Lookup(const EncodedKey& key) {
    EncodedData stored;
    return Find(key, &stored);
  }

  // The database does not change while it is open, so one iterator serves
  // every seek: one that checks checksums for Verify, a plain one otherwise.
  void FreshIterator() {
    if (iterator_ && iteratorVerifies_ == verifying_) return;
    typename Api::ReadOptions options;
    options.verify_checksums = options.verify_checksums || verifying_;
    iterator_.reset(db_->NewIterator(options));
    iteratorVerifies_ = verifying_;
  }

  // The change before `at` in key order, or none (end) when `at` is first.
  PendingChanges::const_iterator PendingBefore(
      PendingChanges::const_iterator at) const {
    return at == pending_.begin() ? pending_.end() : std::prev(at);
  }

  static bool Beyond(uint64_t a, uint64_t b, Direction direction) {
    return direction == Direction::kAscending ? a > b : a < b;
  }

  // Moves each source that stands on `ordinal` one key on: the database's
  // record may lie under the open's change of the same key.
  void MovePast(uint64_t ordinal, Direction direction) {
    EncodedKey key;
    bool dbOnIt = iterator_->Valid() &&
                  CopyOut(iterator_->key(), &key.bytes) == VRN_OK &&
                  key.Ordinal() == ordinal;
    if (dbOnIt && direction == Direction::kAscending) iterator_->Next();
    if (dbOnIt && direction == Direction::kDescending) iterator_->Prev();
    if (pendingAt_ == pending_.end() || pendingAt_->first != ordinal) return;
    pendingAt_ = direction == Direction::kAscending ? std::next(pendingAt_)
                                                    : PendingBefore(pendingAt_);
  }

  // Lands on the nearer, in `direction`, of the database's record and the
  // open's change; a change hides the record of its key, and a delete hides
  // both and lands further on.
  int Land(Direction direction, Record* record) {
    for (;;) {
      bool fromDb = iterator_->Valid();
      if (!fromDb && !iterator_->status().ok()) {
        return StatusOf(iterator_->status());
      }
      if (fromDb) {
        int rc = CopyOut(iterator_->key(), &record->key.bytes);
        if (rc != VRN_OK) return rc;
      }
      bool changed = pendingAt_ != pending_.end();
      if (!fromDb && !changed) return VRN_NO_MORE;
      if (changed && fromDb) {
        changed = !Beyond(pendingAt_->first, record->key.Ordinal(), direction);
      }
      if (!changed) {
        landed_ = record->key.Ordinal();
        return CopyOut(iterator_->value(), &record->data);
      }
      landed_ = pendingAt_->first;
      if (pendingAt_->second) {
        record->key = EncodedKey::FromOrdinal(landed_);
        record->data = *pendingAt_->second;
        return VRN_OK;
      }
      MovePast(landed_, direction);
    }
  }

  // Declared before the iterator, which must go first.
  std::unique_ptr<typename Api::DB> db_;
  std::unique_ptr<typename Api::Iterator> iterator_;
  bool iteratorVerifies_ = false;
  bool verifying_ = false;
  std::string found_;
  PendingChanges pending_;
  PendingChanges::const_iterator pendingAt_;
  // The key of the record the traversal last landed on.
  uint64_t landed_ = 0;
};

}  // namespace varnel_bench

#endif  // VARNEL_BENCH_LSM_STORE_H
