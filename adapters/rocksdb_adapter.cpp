// rocksdb_adapter.cpp: RocksDB behind include/varnel.h.
//
// How it uses RocksDB: the database is a folder named as the file, keyed by
// the 8-byte encoded key, whose default bytewise comparator is the signed
// key order. T destroys the folder and creates it afresh; R opens read-only
// (OpenForReadOnly), T and W read-write. A 256 MiB block cache holds every
// table block, a 64 MiB write buffer takes a large share of the records
// before the first flush, and a bloom filter of 10 bits a key answers most
// lookups of absent keys without reading a block. The plain database with a
// write batch, as for LevelDB, not the optional transaction layer, whose
// lock on each key one writer with one transaction from open to close does
// not need. Close writes the open's changes as one synced batch. The record
// calls are in lsm_store.h.

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include "lsm_store.h"

namespace varnel_bench {

namespace {

constexpr size_t kCacheBytes = size_t{256} << 20;
constexpr size_t kWriteBufferBytes = size_t{64} << 20;
constexpr double kBloomBitsPerKey = 10;

struct RocksDbApi {
  using DB = rocksdb::DB;
  using Iterator = rocksdb::Iterator;
  using ReadOptions = rocksdb::ReadOptions;
  using WriteOptions = rocksdb::WriteOptions;
  using WriteBatch = rocksdb::WriteBatch;
  using Slice = rocksdb::Slice;
  using Status = rocksdb::Status;

  static rocksdb::Options Options() {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(kCacheBytes);
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBitsPerKey));
    rocksdb::Options options;
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    options.write_buffer_size = kWriteBufferBytes;
    return options;
  }

  static Status Open(const std::string& fileName, OpenMode mode,
                     std::unique_ptr<DB>* db) {
    rocksdb::Options options = Options();
    if (mode == OpenMode::kTruncate) {
      Status status = rocksdb::DestroyDB(fileName, options);
      if (!status.ok()) return status;
      options.create_if_missing = true;
    }
    DB* opened = nullptr;
    Status status = mode == OpenMode::kRead
                        ? DB::OpenForReadOnly(options, fileName, &opened)
                        : DB::Open(options, fileName, &opened);
    db->reset(opened);
    return status;
  }
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  return OpenExisting<LsmStore<RocksDbApi>>(fileName, mode, store);
}

}  // namespace varnel_bench
