// etcd_layout.h: where a database's records and bookkeeping lie in etcd.
//
// Every database is a namespace, "varnel/db/<id>/", named by the marker file
// at its path. Under it:
//   meta                the current state, in JSON: the epoch whose records
//                       are the database, a generation counted up by every
//                       commit, the last commit's token, the epochs left to
//                       remove, and while a commit is staged, its epoch
//   lock                the writer's lock, held under the writer's lease
//   d<epoch><key>       a record: the epoch and the encoded key, 8 bytes
//                       each, big-endian, so that etcd's byte order is the
//                       interface's key order within an epoch
// and beside all namespaces, for the compaction that they share:
//   varnel/readers/<lease>  one per open handle, under its lease; its
//                       mod_revision is the revision that the handle reads
//   varnel/pins/<id>    while a commit is staged: its mod_revision is the
//                       revision that readers read until the switch
//   varnel/compacted    the revision of the last compaction
//
// Invariants:
// 1. The records of the database at revision N are the keys d<E> at N, E
//    being meta's epoch at N, unless meta at N is staging into E itself:
//    then they are those at meta's mod_revision (the pin's revision).
// 2. Only a txn guarded by the lock's create_revision and meta's
//    mod_revision changes records of meta's epoch, and each commit ends with
//    one txn that puts meta: a reader at any revision sees whole commits.
// 3. No compaction passes the oldest readers/ or pins/ mod_revision.

#ifndef VARNEL_ADAPTERS_ETCD_LAYOUT_H
#define VARNEL_ADAPTERS_ETCD_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "etcd/etcd_client.h"

namespace varnel_bench::etcd {

constexpr const char* kReadersPrefix = "varnel/readers/";
constexpr const char* kPinsPrefix = "varnel/pins/";
constexpr const char* kCompactedKey = "varnel/compacted";

// The first key past every key that starts with `prefix` ("" for none).
std::string PrefixEnd(const std::string& prefix);

// Eight bytes, big-endian.
std::string BigEndian(uint64_t value);
uint64_t FromBigEndian(const std::string& bytes, size_t offset);

struct Namespace {
  std::string id;

  std::string Root() const { return "varnel/db/" + id + "/"; }
  std::string MetaKey() const { return Root() + "meta"; }
  std::string LockKey() const { return Root() + "lock"; }
  std::string PinKey() const { return kPinsPrefix + id; }
  std::string EpochPrefix(uint64_t epoch) const {
    return Root() + "d" + BigEndian(epoch);
  }
  std::string RecordKey(uint64_t epoch, uint64_t ordinal) const {
    return EpochPrefix(epoch) + BigEndian(ordinal);
  }
};

struct Meta {
  uint64_t epoch = 0;
  uint64_t generation = 0;
  std::string token;
  std::vector<uint64_t> retired;
  bool staging = false;
  uint64_t stagingEpoch = 0;
};

std::string MetaText(const Meta& meta);
// False for text that is no meta.
bool ParseMeta(const std::string& text, Meta* meta);

// The marker file at a database's path names its namespace, and the
// device and inode of the file it was written to, so that a copy, which
// would name the same records, is told apart from the file itself.
// VRN_NO_FILE, VRN_CORRUPT (not a marker, or a copy: said on standard
// error), VRN_IO_ERROR.
int ReadMarker(const std::string& path, Namespace* space);
// Writes a new marker with a fresh namespace at `path`, which must not
// exist, through a temporary file renamed over it.
int WriteMarker(const std::string& path, Namespace* space);

// A unique text of 32 hexadecimal digits.
std::string RandomId();

// Request pieces for the txn API.
Json RangeOf(const std::string& key, const std::string& end = "");
Json PutOf(const std::string& key, const std::string& value, int64_t lease = 0);
Json DeleteOf(const std::string& key, const std::string& end = "");
Json CompareCreate(const std::string& key, int64_t revision);
Json CompareMod(const std::string& key, int64_t revision);

// The first kv of the range that a txn reply's response `index` holds, or
// null.
Json FirstKvOf(const Json& txnReply, size_t index);

// The key and value of a reply's kv, decoded (false for a null kv).
bool DecodeKv(const Json& kv, std::string* key, std::string* value);

}  // namespace varnel_bench::etcd

#endif  // VARNEL_ADAPTERS_ETCD_LAYOUT_H
