// etcd_snapshot.h: the records of one epoch at one revision, read through
// bounded key windows.
//
// etcd 3.4 walks the whole interval of a range request whatever its limit,
// so a request over all of an epoch's keys costs as much as the epoch holds.
// Every request here names a window of encoded keys around the one wanted,
// widened while it finds nothing and narrowed when it holds far more than
// the limit. The windows read, each complete for its interval, answer the
// lookups and steps that fall in them: a snapshot never changes.

#ifndef VARNEL_ADAPTERS_ETCD_SNAPSHOT_H
#define VARNEL_ADAPTERS_ETCD_SNAPSHOT_H

#include <cstdint>
#include <map>
#include <string>

#include "etcd/etcd_client.h"
#include "peer_adapter.h"

namespace varnel_bench::etcd {

struct Entry {
  uint64_t ordinal;
  EncodedData data;
  int64_t modRevision;
};

// The most entries a snapshot keeps, about 100 bytes each: past this it
// starts afresh.
constexpr size_t kMostKnownEntries = size_t{1} << 19;

// What a snapshot has read: disjoint intervals of ordinals (low to high,
// inclusive) and every entry in them.
struct Known {
  std::map<uint64_t, uint64_t> intervals;
  std::map<uint64_t, Entry> entries;
};

class Snapshot {
 public:
  // Reads the keys `prefix` + 8-byte ordinal at `revision` (0: the latest,
  // pinned to the revision of the first reply).
  Snapshot(Client* client, std::string prefix, int64_t revision);

  // VRN_OK with the entry, or VRN_NOT_FOUND.
  int Get(uint64_t ordinal, Entry* entry);
  // The entry nearest to `from` on its side in `direction` (`from` itself
  // included): VRN_OK, or VRN_NO_MORE.
  int Find(uint64_t from, Direction direction, Entry* entry);

  // Takes what another snapshot of the same records knew; gives up what
  // this one knows.
  void Adopt(Known known) { known_ = std::move(known); }
  Known Release() { return std::move(known_); }

  // The last key of the known interval that holds `ordinal`, after a Find
  // from it: every entry from there up to here is known.
  uint64_t KnownThrough(uint64_t ordinal) const;

 private:
  int Fetch(uint64_t from, Direction direction);
  int Request(uint64_t low, uint64_t high, Direction direction, Json* reply);
  int Fill(const Json& reply, Direction direction, uint64_t low,
           uint64_t high);
  void Know(uint64_t low, uint64_t high);
  // The known interval that holds `ordinal`, or the end of them.
  std::map<uint64_t, uint64_t>::const_iterator IntervalOf(uint64_t ordinal) const;

  Client* client_;
  std::string prefix_;
  int64_t revision_;
  uint64_t width_;
  uint64_t lastLookup_ = 0;
  // What the windows read, up to a bound past which it starts afresh.
  Known known_;
  // Set once the snapshot is lost (compacted away): every later call fails.
  int failed_ = VRN_OK;
};

}  // namespace varnel_bench::etcd

#endif  // VARNEL_ADAPTERS_ETCD_SNAPSHOT_H
