// leveldb_adapter.cpp: LevelDB behind include/varnel.h.
//
// How it uses LevelDB: the database is a folder named as the file, keyed by
// the 8-byte encoded key, whose default bytewise comparator is the signed
// key order. T destroys the folder and creates it afresh. A 256 MiB block
// cache holds every table block, a 64 MiB write buffer takes a large share
// of the records before the first flush, and a bloom filter of 10 bits a key
// answers most lookups of absent keys without reading a block. LevelDB has no
// transactions and no read-only open: R opens as W does, and the shared code
// refuses the changes. Close writes the open's changes as one synced batch.
// The record calls are in lsm_store.h.

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include "lsm_store.h"

namespace varnel_bench {

namespace {

constexpr size_t kCacheBytes = size_t{256} << 20;
constexpr size_t kWriteBufferBytes = size_t{64} << 20;
constexpr int kBloomBitsPerKey = 10;

struct LevelDbApi {
  using DB = leveldb::DB;
  using Iterator = leveldb::Iterator;
  using ReadOptions = leveldb::ReadOptions;
  using WriteOptions = leveldb::WriteOptions;
  using WriteBatch = leveldb::WriteBatch;
  using Slice = leveldb::Slice;
  using Status = leveldb::Status;

  // The cache and the filter must outlive every database that uses them:
  // one of each serves the whole process.
  static leveldb::Options Options() {
    static leveldb::Cache* cache = leveldb::NewLRUCache(kCacheBytes);
    static const leveldb::FilterPolicy* filter =
        leveldb::NewBloomFilterPolicy(kBloomBitsPerKey);
    leveldb::Options options;
    options.block_cache = cache;
    options.filter_policy = filter;
    options.write_buffer_size = kWriteBufferBytes;
    return options;
  }

  static Status Open(const std::string& fileName, OpenMode mode,
                     std::unique_ptr<DB>* db) {
    leveldb::Options options = Options();
    if (mode == OpenMode::kTruncate) {
      Status status = leveldb::DestroyDB(fileName, options);
      if (!status.ok()) return status;
      options.create_if_missing = true;
    }
    DB* opened = nullptr;
    Status status = DB::Open(options, fileName, &opened);
    db->reset(opened);
    return status;
  }
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  return OpenExisting<LsmStore<LevelDbApi>>(fileName, mode, store);
}

}  // namespace varnel_bench
