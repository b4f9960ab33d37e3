// etcd_snapshot.cpp: windowed range requests at a fixed revision.

#include "etcd/etcd_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "etcd/etcd_layout.h"

namespace varnel_bench::etcd {

namespace {

constexpr uint64_t kMaxOrdinal = std::numeric_limits<uint64_t>::max();
// Records per reply: big enough that a traversal pays one request per
// hundreds of records, small enough for a lookup's reply to stay a few KiB.
constexpr int64_t kLimit = 256;
constexpr uint64_t kFirstWidth = uint64_t{1} << 12;
constexpr uint64_t kWidening = 16;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > kMaxOrdinal - b ? kMaxOrdinal : a + b;
}

uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  return b != 0 && a > kMaxOrdinal / b ? kMaxOrdinal : a * b;
}

}  // namespace

Snapshot::Snapshot(Client* client, std::string prefix, int64_t revision)
    : client_(client),
      prefix_(std::move(prefix)),
      revision_(revision),
      width_(kFirstWidth) {}

std::map<uint64_t, uint64_t>::const_iterator Snapshot::IntervalOf(
    uint64_t ordinal) const {
  auto after = known_.intervals.upper_bound(ordinal);
  if (after == known_.intervals.begin()) return known_.intervals.end();
  auto interval = std::prev(after);
  return interval->second >= ordinal ? interval : known_.intervals.end();
}

uint64_t Snapshot::KnownThrough(uint64_t ordinal) const {
  auto interval = IntervalOf(ordinal);
  return interval == known_.intervals.end() ? ordinal : interval->second;
}

// A lookup below the one before reads the window below it: lookups that
// walk down the keys, or down and up in turn, then read each window once.
int Snapshot::Get(uint64_t ordinal, Entry* entry) {
  bool downwards = ordinal < lastLookup_;
  lastLookup_ = ordinal;
  if (IntervalOf(ordinal) == known_.intervals.end()) {
    int rc = Fetch(ordinal, downwards ? Direction::kDescending
                                      : Direction::kAscending);
    if (rc != VRN_OK) return rc;
  }
  auto found = known_.entries.find(ordinal);
  if (found == known_.entries.end()) return VRN_NOT_FOUND;
  *entry = found->second;
  return VRN_OK;
}

int Snapshot::Find(uint64_t from, Direction direction, Entry* entry) {
  bool ascending = direction == Direction::kAscending;
  while (true) {
    auto interval = IntervalOf(from);
    if (interval == known_.intervals.end()) {
      int rc = Fetch(from, direction);
      if (rc != VRN_OK) return rc;
      interval = IntervalOf(from);
    }
    uint64_t low = interval->first;
    uint64_t high = interval->second;
    if (ascending) {
      auto found = known_.entries.lower_bound(from);
      if (found != known_.entries.end() && found->first <= high) {
        return *entry = found->second, VRN_OK;
      }
      if (high == kMaxOrdinal) return VRN_NO_MORE;
      from = high + 1;
    } else {
      auto found = known_.entries.upper_bound(from);
      if (found != known_.entries.begin() && std::prev(found)->first >= low) {
        return *entry = std::prev(found)->second, VRN_OK;
      }
      if (low == 0) return VRN_NO_MORE;
      from = low - 1;
    }
  }
}

// Reads the window that starts at `from` and reaches `width_` keys on in
// `direction`, widening it over empty stretches until it holds an entry or
// reaches the end of the key space.
int Snapshot::Fetch(uint64_t from, Direction direction) {
  if (failed_ != VRN_OK) return failed_;
  if (known_.entries.size() > kMostKnownEntries) {
    known_.entries.clear();
    known_.intervals.clear();
  }
  bool ascending = direction == Direction::kAscending;
  uint64_t width = width_;
  while (true) {
    uint64_t low = ascending ? from : SaturatingSub(from, width - 1);
    uint64_t high = ascending ? SaturatingAdd(from, width - 1) : from;
    Json reply;
    int rc = Request(low, high, direction, &reply);
    if (rc != VRN_OK) return rc;
    bool found = false;
    rc = Fill(reply, direction, low, high);
    if (rc == VRN_NO_MORE) {
      rc = VRN_OK;
    } else {
      found = true;
    }
    if (rc != VRN_OK) return rc;
    int64_t count = IntegerOf(reply, "count");
    // The server walked `count` keys for at most kLimit of them: the next
    // window should hold about kLimit.
    if (count > 2 * kLimit) {
      width_ = std::max<uint64_t>(1, width / static_cast<uint64_t>(count / kLimit));
    } else if (count < kLimit / 2) {
      width_ = SaturatingMul(width, 2);
    }
    bool atEnd = ascending ? high == kMaxOrdinal : low == 0;
    if (found || atEnd) return VRN_OK;
    from = ascending ? high + 1 : low - 1;
    width = SaturatingMul(width, kWidening);
  }
}

int Snapshot::Request(uint64_t low, uint64_t high, Direction direction,
                      Json* reply) {
  std::string end = high == kMaxOrdinal ? PrefixEnd(prefix_)
                                        : prefix_ + BigEndian(high + 1);
  Json request = {{"key", Base64Encode(prefix_ + BigEndian(low))},
                  {"range_end", Base64Encode(end)},
                  {"limit", kLimit}};
  if (revision_ != 0) request["revision"] = revision_;
  if (direction == Direction::kDescending) {
    request["sort_order"] = "DESCEND";
    request["sort_target"] = "KEY";
  }
  Refusal refusal;
  int rc = client_->Post("/v3/kv/range", request, reply, &refusal);
  if (rc == VRN_OK) {
    if (revision_ == 0) revision_ = IntegerOf((*reply)["header"], "revision");
    return VRN_OK;
  }
  if (refusal == Refusal::kCompacted) {
    std::fprintf(stderr,
                 "varnel-etcd: the snapshot at revision %lld was compacted "
                 "away; this open reads nothing more\n",
                 static_cast<long long>(revision_));
    failed_ = VRN_IO_ERROR;
  }
  return rc;
}

// Adds the reply's entries, and the part of [low, high] that they show
// whole: a window cut short by the limit is whole only up to its last entry
// (down to it, descending). VRN_NO_MORE when it held no entry.
int Snapshot::Fill(const Json& reply, Direction direction, uint64_t low,
                   uint64_t high) {
  auto kvs = reply.find("kvs");
  if (kvs == reply.end() || kvs->empty()) {
    Know(low, high);
    return VRN_NO_MORE;
  }
  for (const Json& kv : *kvs) {
    std::string key, value;
    if (!DecodeKv(kv, &key, &value) || key.size() != prefix_.size() + 8 ||
        key.compare(0, prefix_.size(), prefix_) != 0 ||
        value.size() != sizeof(EncodedData)) {
      return VRN_CORRUPT;
    }
    Entry entry;
    entry.ordinal = FromBigEndian(key, prefix_.size());
    std::memcpy(entry.data.data(), value.data(), value.size());
    entry.modRevision = IntegerOf(kv, "mod_revision");
    known_.entries[entry.ordinal] = entry;
    if (reply.value("more", false)) {
      if (direction == Direction::kAscending) {
        high = entry.ordinal;
      } else {
        low = entry.ordinal;
      }
    }
  }
  Know(low, high);
  return VRN_OK;
}

// Adds [low, high] to the known intervals, merged with those it overlaps or
// touches.
void Snapshot::Know(uint64_t low, uint64_t high) {
  auto it = known_.intervals.upper_bound(low);
  if (it != known_.intervals.begin()) {
    auto before = std::prev(it);
    if (before->second >= low || before->second + 1 == low) it = before;
  }
  while (it != known_.intervals.end() &&
         (it->first <= high || it->first == high + 1)) {
    low = std::min(low, it->first);
    high = std::max(high, it->second);
    it = known_.intervals.erase(it);
  }
  known_.intervals[low] = high;
}

}  // namespace varnel_bench::etcd
