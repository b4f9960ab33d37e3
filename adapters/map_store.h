// map_store.h: the std::map behind both std::map baselines (mapmemory and
// mapfile), which differ only in where the records live between opens.

#ifndef VARNEL_BENCH_MAP_STORE_H
#define VARNEL_BENCH_MAP_STORE_H

#include <cstdint>
#include <iterator>
#include <map>

#include "peer_adapter.h"

namespace varnel_bench {

// Keyed by EncodedKey::Ordinal, whose integer order is the signed key order.
using MapRecords = std::map<uint64_t, EncodedData>;

// Works on records that its owner keeps; Commit is the owner's.
class MapStore : public PeerStore {
 public:
  explicit MapStore(MapRecords& records) : records_(records) {}

  int Add(const EncodedKey& key, const EncodedData& data) override {
    bool added = records_.emplace(key.Ordinal(), data).second;
    return added ? VRN_OK : VRN_EXISTS;
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    auto found = records_.find(key.Ordinal());
    if (found == records_.end()) return VRN_NOT_FOUND;
    *data = found->second;
    return VRN_OK;
  }

  int Change(const EncodedKey& key, const EncodedData& data) override {
    auto found = records_.find(key.Ordinal());
    if (found == records_.end()) return VRN_NOT_FOUND;
    found->second = data;
    return VRN_OK;
  }

  int Delete(const EncodedKey& key) override {
    return records_.erase(key.Ordinal()) ? VRN_OK : VRN_NOT_FOUND;
  }

  int SeekEnd(Direction direction, Record* record) override {
    cursor_ = direction == Direction::kAscending ? records_.begin()
                                                 : records_.end();
    return Land(direction, record);
  }

  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    cursor_ = direction == Direction::kAscending
                  ? records_.upper_bound(key.Ordinal())
                  : records_.lower_bound(key.Ordinal());
    return Land(direction, record);
  }

  int Step(Direction direction, Record* record) override {
    if (direction == Direction::kAscending) ++cursor_;
    return Land(direction, record);
  }

  // The tree is ordered by construction and holds nothing read from disk
  // since the open, which checked what it read.
  int Verify() override { return VRN_OK; }

 private:
  // Ascending, the cursor comes in on the record to return; descending, just
  // past it, as a reverse iterator would.
  int Land(Direction direction, Record* record) {
    if (direction == Direction::kAscending) {
      if (cursor_ == records_.end()) return VRN_NO_MORE;
    } else {
      if (cursor_ == records_.begin()) return VRN_NO_MORE;
      --cursor_;
    }
    record->key = EncodedKey::FromOrdinal(cursor_->first);
    record->data = cursor_->second;
    return VRN_OK;
  }

  MapRecords& records_;
  MapRecords::iterator cursor_;
};

}  // namespace varnel_bench

#endif  // VARNEL_BENCH_MAP_STORE_H
