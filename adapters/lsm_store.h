// lsm_store.h: the record calls on LevelDB and on RocksDB, whose APIs match
// call for call (RocksDB began as LevelDB). `Api` names the peer's types and
// its own parts: how to open, and how to make the log durable at close.
//
//   struct Api {
//     using DB, Iterator, ReadOptions, WriteOptions, Slice, Status;
//     static Status Open(const std::string&, OpenMode, std::unique_ptr<DB>*);
//     static Status SyncLog(DB&);
//   };
//
// Neither store has transactions. Writes go to the write-ahead log unsynced,
// and Commit syncs the log once: what close returned is durable, though a
// crash before it may leave part of the changes. Both overwrite on a put, so
// the interface's add, change and delete look the key up first, which a
// bloom filter keeps cheap for keys that are absent.

#ifndef VARNEL_BENCH_LSM_STORE_H
#define VARNEL_BENCH_LSM_STORE_H

#include <cstring>
#include <memory>
#include <string>

#include "peer_adapter.h"

namespace varnel_bench {

template <typename Api>
class LsmStore : public PeerStore {
  using Slice = typename Api::Slice;
  using Status = typename Api::Status;

 public:
  int Open(const std::string& fileName, OpenMode mode) {
    return StatusOf(Api::Open(fileName, mode, &db_));
  }

  int Add(const EncodedKey& key, const EncodedData& data) override {
    int rc = Find(key);
    if (rc == VRN_OK) return VRN_EXISTS;
    if (rc != VRN_NOT_FOUND) return rc;
    return Put(key, data);
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    int rc = Find(key);
    if (rc != VRN_OK) return rc;
    return CopyOut(Slice(found_), data);
  }

  int Change(const EncodedKey& key, const EncodedData& data) override {
    int rc = Find(key);
    if (rc != VRN_OK) return rc;
    return Put(key, data);
  }

  int Delete(const EncodedKey& key) override {
    int rc = Find(key);
    if (rc != VRN_OK) return rc;
    iteratorStale_ = true;
    return StatusOf(db_->Delete(typename Api::WriteOptions(), SliceOf(key)));
  }

  int SeekEnd(Direction direction, Record* record) override {
    FreshIterator();
    if (direction == Direction::kAscending) {
      iterator_->SeekToFirst();
    } else {
      iterator_->SeekToLast();
    }
    return Land(record);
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
    } else if (iterator_->Valid() && iterator_->key() == SliceOf(key)) {
      iterator_->Next();
    }
    return Land(record);
  }

  int Step(Direction direction, Record* record) override {
    if (direction == Direction::kAscending) {
      iterator_->Next();
    } else {
      iterator_->Prev();
    }
    return Land(record);
  }

  // Walks every record through an iterator that checks each block's
  // checksum, which reads every table file and the write buffer.
  int Verify() override {
    verifying_ = true;
    iteratorStale_ = true;
    int rc = PeerStore::Verify();
    verifying_ = false;
    iteratorStale_ = true;
    return rc;
  }

  int Commit() override {
    iterator_.reset();
    return StatusOf(Api::SyncLog(*db_));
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

  static Slice SliceOf(const EncodedKey& key) {
    return Slice(reinterpret_cast<const char*>(key.bytes.data()),
                 key.bytes.size());
  }

  template <size_t kSize>
  static int CopyOut(const Slice& slice,
                     std::array<unsigned char, kSize>* bytes) {
    if (slice.size() != kSize) return VRN_CORRUPT;
    std::memcpy(bytes->data(), slice.data(), kSize);
    return VRN_OK;
  }

  // Looks `key` up into found_.
  int Find(const EncodedKey& key) {
    return StatusOf(db_->Get(typename Api::ReadOptions(), SliceOf(key),
                             &found_));
  }

  int Put(const EncodedKey& key, const EncodedData& data) {
    iteratorStale_ = true;
    Slice value(reinterpret_cast<const char*>(data.data()), data.size());
    return StatusOf(db_->Put(typename Api::WriteOptions(), SliceOf(key),
                             value));
  }

  // An iterator sees the records as they were when it was made, so one made
  // before a change is replaced.
  void FreshIterator() {
    if (iterator_ && !iteratorStale_) return;
    typename Api::ReadOptions options;
    options.verify_checksums = options.verify_checksums || verifying_;
    iterator_.reset(db_->NewIterator(options));
    iteratorStale_ = false;
  }

  int Land(Record* record) {
    if (!iterator_->Valid()) {
      int rc = StatusOf(iterator_->status());
      return rc == VRN_OK ? VRN_NO_MORE : rc;
    }
    int rc = CopyOut(iterator_->key(), &record->key.bytes);
    if (rc != VRN_OK) return rc;
    return CopyOut(iterator_->value(), &record->data);
  }

  // Declared before the iterator, which must go first.
  std::unique_ptr<typename Api::DB> db_;
  std::unique_ptr<typename Api::Iterator> iterator_;
  bool iteratorStale_ = true;
  bool verifying_ = false;
  std::string found_;
};

}  // namespace varnel_bench

#endif  // VARNEL_BENCH_LSM_STORE_H
