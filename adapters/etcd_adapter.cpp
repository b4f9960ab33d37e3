// etcd_adapter.cpp: an etcd cluster behind include/varnel.h.
//
// How it uses etcd (3.4, through its v3 JSON gateway, adapters/etcd/): each
// database is a namespace of keys whose name the marker file at the
// database's path holds (etcd/etcd_layout.h gives the layout and its
// invariants). Every open holds a lease; under it an R open registers the
// revision it reads, and a T or W open takes the lock and registers too.
// Every open reads at one revision for its whole life, through bounded key
// windows (etcd/etcd_snapshot.h); a T or W open keeps its changes in memory
// over that snapshot and commits them at close as one delta
// (etcd/etcd_commit.h). After a commit the writer lets go of its lock, then
// compacts the cluster up to the oldest registered revision.
//
// Endpoints: VARNEL_ETCD_ENDPOINTS, comma-separated http://HOST:PORT.
// The writer's wait: VARNEL_LOCK_WAIT, as for the bundled store.

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>

#include "etcd/etcd_client.h"
#include "etcd/etcd_commit.h"
#include "etcd/etcd_holder.h"
#include "etcd/etcd_layout.h"
#include "etcd/etcd_lease.h"
#include "etcd/etcd_snapshot.h"
#include "peer_adapter.h"
#include "settings.h"

namespace varnel_bench {

namespace {

using etcd::Json;

constexpr uint64_t kLastOrdinal = std::numeric_limits<uint64_t>::max();

// What the process's last open knew of its records, carried to its next open
// of the same state: the records of `prefix` whose meta has `revision` as
// its mod_revision. A writer carries what it knew with its own changes
// applied, so that a run of transactions reads each record once.
struct CarriedState {
  std::string prefix;
  int64_t revision = 0;
  etcd::Known known;
};
CarriedState carried;

// Keeps no more than a snapshot would.
void Carry(const std::string& prefix, int64_t revision, etcd::Known known) {
  if (known.entries.size() > etcd::kMostKnownEntries) known = etcd::Known{};
  carried = CarriedState{prefix, revision, std::move(known)};
}

// A T's records are its changes alone, known over the whole key space.
etcd::Known Applied(etcd::Known known, const etcd::Changes& changes,
                    bool truncated) {
  if (truncated) known = etcd::Known{{{0, kLastOrdinal}}, {}};
  for (const auto& [ordinal, data] : changes) {
    if (data) {
      known.entries[ordinal] = etcd::Entry{ordinal, *data, 0};
    } else {
      known.entries.erase(ordinal);
    }
  }
  return known;
}
constexpr auto kLockPoll = std::chrono::milliseconds(20);

// Whether a writer holds the lock of `space`, one that is not seen dead on
// this machine: a read, which commits nothing through raft.
int LockHeldByLiveWriter(etcd::Client* client, const etcd::Namespace& space,
                         bool* held) {
  Json reply;
  int rc = client->Post("/v3/kv/range",
                        {{"key", etcd::Base64Encode(space.LockKey())}},
                        &reply);
  if (rc != VRN_OK) return rc;
  std::string key, holder;
  const Json& kvs = reply.value("kvs", Json::array());
  *held = !kvs.empty() && etcd::DecodeKv(kvs[0], &key, &holder) &&
          !etcd::HolderIsDeadHere(holder);
  return VRN_OK;
}

std::string LeaseName(int64_t lease) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(lease));
  return text;
}

void FinishDeadStaging(const std::string& id);

class EtcdStore : public PeerStore {
 public:
  // An R open leaves what it read to the next open of the same state.
  ~EtcdStore() override {
    if (snapshot_ && mode_ == OpenMode::kRead) {
      Carry(state_.space.EpochPrefix(state_.meta.epoch), state_.metaRevision,
            snapshot_->Release());
    }
    lease_.Revoke(&client_);
  }

  int Open(const std::string& fileName, OpenMode mode);
  // Opens the database of namespace `id` in mode W, without its marker, for
  // the upkeep: VRN_LOCKED at once while another writer holds it.
  int OpenForUpkeep(const std::string& id);

  int Add(const EncodedKey& key, const EncodedData& data) override {
    bool present = false;
    int rc = Lookup(key.Ordinal(), &present, nullptr);
    if (rc != VRN_OK) return rc;
    if (present) return VRN_EXISTS;
    changes_[key.Ordinal()] = data;
    return VRN_OK;
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    bool present = false;
    int rc = Lookup(key.Ordinal(), &present, data);
    if (rc != VRN_OK) return rc;
    return present ? VRN_OK : VRN_NOT_FOUND;
  }

  int Change(const EncodedKey& key, const EncodedData& data) override {
    bool present = false;
    int rc = Lookup(key.Ordinal(), &present, nullptr);
    if (rc != VRN_OK) return rc;
    if (!present) return VRN_NOT_FOUND;
    changes_[key.Ordinal()] = data;
    return VRN_OK;
  }

  int Delete(const EncodedKey& key) override {
    bool present = false;
    int rc = Lookup(key.Ordinal(), &present, nullptr);
    if (rc != VRN_OK) return rc;
    if (!present) return VRN_NOT_FOUND;
    // After a T the records lie in a fresh epoch, where a key that is not
    // added is not there at all.
    if (truncated_) {
      changes_.erase(key.Ordinal());
    } else {
      changes_[key.Ordinal()] = std::nullopt;
    }
    return VRN_OK;
  }

  int SeekEnd(Direction direction, Record* record) override {
    return Nearest(direction == Direction::kAscending ? 0 : kLastOrdinal,
                   direction, record);
  }

  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    uint64_t ordinal = key.Ordinal();
    if (direction == Direction::kAscending) {
      if (ordinal == kLastOrdinal) return VRN_NO_MORE;
      return Nearest(ordinal + 1, direction, record);
    }
    if (ordinal == 0) return VRN_NO_MORE;
    return Nearest(ordinal - 1, direction, record);
  }

  int Step(Direction direction, Record* record) override {
    return SeekBeyond(position_, direction, record);
  }

  int Commit() override;

 private:
  int OpenReader();
  int OpenWriter(OpenMode mode, const varnel::LockWait& wait);
  int TakeLock(const varnel::LockWait& wait, Json* metaKv);
  int TryLock(bool* taken, bool* freed, Json* metaKv);
  int CreateMeta();
  int TakeMeta(const Json& kv);
  void StartSnapshot(int64_t openRevision);

  int Lookup(uint64_t ordinal, bool* present, EncodedData* data);
  int Nearest(uint64_t from, Direction direction, Record* record);
  int NearestStored(uint64_t from, Direction direction,
                    const std::optional<etcd::Entry>& changed,
                    std::optional<etcd::Entry>* found);
  std::optional<etcd::Entry> NearestChanged(uint64_t from,
                                            Direction direction) const;

  etcd::Client client_;
  etcd::Lease lease_;
  etcd::WriterState state_;
  std::unique_ptr<etcd::Snapshot> snapshot_;
  etcd::Changes changes_;
  OpenMode mode_ = OpenMode::kRead;
  bool truncated_ = false;
  // Whether the commit compacts the cluster: not for the upkeep's own.
  bool upkeep_ = true;
  EncodedKey position_{};
};

int EtcdStore::Open(const std::string& fileName, OpenMode mode) {
  mode_ = mode;
  varnel::LockWait wait;
  if (mode != OpenMode::kRead) {
    int rc = varnel::LockWaitFromEnvironment(&wait);
    if (rc != VRN_OK) return rc;
  }
  int rc = client_.Configure();
  if (rc != VRN_OK) return rc;
  rc = etcd::ReadMarker(fileName, &state_.space);
  bool create = rc == VRN_NO_FILE && mode == OpenMode::kTruncate;
  if (rc != VRN_OK && !create) return rc;
  // A writer that may not wait is refused before it costs the cluster a
  // lease and a lock attempt, both raft writes.
  if (!create && mode != OpenMode::kRead && !wait.forever &&
      wait.milliseconds == 0) {
    bool held = false;
    rc = LockHeldByLiveWriter(&client_, state_.space, &held);
    if (rc != VRN_OK) return rc;
    if (held) return VRN_LOCKED;
  }
  // The lease first: a cluster that does not answer leaves no marker.
  rc = lease_.Grant(&client_);
  if (rc != VRN_OK) return rc;
  if (create) {
    rc = etcd::WriteMarker(fileName, &state_.space);
    if (rc == VRN_OK) rc = SyncFolderOf(fileName);
    if (rc != VRN_OK) return rc;
  }
  if (mode == OpenMode::kRead) return OpenReader();
  return OpenWriter(mode, wait);
}

int EtcdStore::OpenWriter(OpenMode mode, const varnel::LockWait& wait) {
  Json metaKv;
  int rc = TakeLock(wait, &metaKv);
  if (rc != VRN_OK) return rc;
  if (metaKv.is_null() && mode == OpenMode::kTruncate) {
    rc = CreateMeta();
  } else {
    rc = TakeMeta(metaKv);
  }
  if (rc != VRN_OK) return rc;
  truncated_ = mode == OpenMode::kTruncate;
  StartSnapshot(state_.lockRevision);
  if (!truncated_ && state_.meta.staging &&
      state_.meta.stagingEpoch == state_.meta.epoch) {
    return etcd::UndoDeadStaging(&client_, state_, &changes_);
  }
  return VRN_OK;
}

int EtcdStore::OpenForUpkeep(const std::string& id) {
  upkeep_ = false;
  mode_ = OpenMode::kWrite;
  state_.space.id = id;
  int rc = client_.Configure();
  if (rc == VRN_OK) rc = lease_.Grant(&client_);
  if (rc != VRN_OK) return rc;
  return OpenWriter(OpenMode::kWrite, varnel::LockWait{});
}

int EtcdStore::OpenReader() {
  Json reply;
  int rc = client_.Post(
      "/v3/kv/txn",
      {{"success",
        {etcd::PutOf(etcd::kReadersPrefix + LeaseName(lease_.id()), "",
                     lease_.id()),
         etcd::RangeOf(state_.space.MetaKey())}}},
      &reply);
  if (rc != VRN_OK) return rc;
  rc = TakeMeta(etcd::FirstKvOf(reply, 1));
  if (rc != VRN_OK) return rc;
  StartSnapshot(etcd::IntegerOf(reply["header"], "revision"));
  return VRN_OK;
}

// Reads at the revision of the open, unless a commit is staged: then at the
// revision before it, which its pin keeps.
void EtcdStore::StartSnapshot(int64_t openRevision) {
  int64_t revision = state_.meta.staging ? state_.metaRevision : openRevision;
  std::string prefix = state_.space.EpochPrefix(state_.meta.epoch);
  snapshot_ = std::make_unique<etcd::Snapshot>(&client_, prefix, revision);
  if (!state_.meta.staging && carried.prefix == prefix &&
      carried.revision == state_.metaRevision) {
    snapshot_->Adopt(std::move(carried.known));
  }
  carried = CarriedState{};
}

// VRN_CORRUPT when the namespace has no meta, as for a marker of a
// database on another cluster (said on standard error).
int EtcdStore::TakeMeta(const Json& kv) {
  std::string key, text;
  if (kv.is_null()) {
    std::fprintf(stderr,
                 "varnel-etcd: database %s is not on the cluster of %s\n",
                 state_.space.id.c_str(), etcd::kEndpointsVariable);
    return VRN_CORRUPT;
  }
  if (!etcd::DecodeKv(kv, &key, &text) ||
      !etcd::ParseMeta(text, &state_.meta)) {
    return VRN_CORRUPT;
  }
  state_.metaRevision = etcd::IntegerOf(kv, "mod_revision");
  return VRN_OK;
}

// A new database starts empty at once, so that a T killed before its close
// leaves an empty database rather than a marker of nothing.
int EtcdStore::CreateMeta() {
  state_.meta = etcd::Meta{};
  state_.meta.epoch = static_cast<uint64_t>(state_.lockRevision);
  Json reply;
  int rc = client_.Post(
      "/v3/kv/txn",
      {{"compare",
        {etcd::CompareCreate(state_.space.LockKey(), state_.lockRevision),
         etcd::CompareCreate(state_.space.MetaKey(), 0)}},
       {"success", {etcd::PutOf(state_.space.MetaKey(),
                                etcd::MetaText(state_.meta))}},
       {"failure", {etcd::RangeOf(state_.space.MetaKey())}}},
      &reply);
  if (rc != VRN_OK) return rc;
  if (reply.value("succeeded", false)) {
    state_.metaRevision = etcd::IntegerOf(reply["header"], "revision");
    return VRN_OK;
  }
  // An earlier attempt whose reply was lost made it.
  return TakeMeta(etcd::FirstKvOf(reply, 0));
}

int EtcdStore::TakeLock(const varnel::LockWait& wait, Json* metaKv) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(wait.milliseconds);
  auto waitedOut = [&] {
    return !wait.forever && std::chrono::steady_clock::now() >= deadline;
  };
  while (true) {
    bool taken = false;
    bool freed = false;
    int rc = TryLock(&taken, &freed, metaKv);
    if (rc != VRN_OK || taken) return rc;
    if (freed) continue;
    // Only a read until the lock is gone: each TryLock is a raft write that
    // slows the holder's commit.
    while (true) {
      if (waitedOut()) return VRN_LOCKED;
      std::this_thread::sleep_for(kLockPoll);
      bool held = false;
      rc = LockHeldByLiveWriter(&client_, state_.space, &held);
      if (rc != VRN_OK) return rc;
      if (!held) break;
    }
  }
}

// One attempt: puts the lock and the registration under the lease when no
// lock is there. A lock that names this open's lease is its own, taken by an
// earlier attempt whose reply was lost; one whose holder died on this
// machine goes with the holder's lease, and the next attempt may take it.
int EtcdStore::TryLock(bool* taken, bool* freed, Json* metaKv) {
  const std::string lockKey = state_.space.LockKey();
  const std::string lease = LeaseName(lease_.id());
  const std::string holderText = etcd::HolderText(lease_.id());
  Json reply;
  int rc = client_.Post(
      "/v3/kv/txn",
      {{"compare", {etcd::CompareCreate(lockKey, 0)}},
       {"success",
        {etcd::PutOf(lockKey, holderText, lease_.id()),
         etcd::PutOf(etcd::kReadersPrefix + lease, "", lease_.id()),
         etcd::RangeOf(state_.space.MetaKey())}},
       {"failure",
        {etcd::RangeOf(lockKey), etcd::RangeOf(state_.space.MetaKey())}}},
      &reply);
  if (rc != VRN_OK) return rc;
  bool succeeded = reply.value("succeeded", false);
  Json lock = succeeded ? Json() : etcd::FirstKvOf(reply, 0);
  std::string key, holder;
  bool held = etcd::DecodeKv(lock, &key, &holder);
  if (held && etcd::HolderLease(holder) == lease_.id()) {
    succeeded = true;
    state_.lockRevision = etcd::IntegerOf(lock, "create_revision");
  } else if (held && etcd::HolderIsDeadHere(holder)) {
    Json revoked;
    *freed = client_.Post("/v3/lease/revoke",
                          {{"ID", etcd::HolderLease(holder)}},
                          &revoked) == VRN_OK;
  } else if (succeeded) {
    state_.lockRevision = etcd::IntegerOf(reply["header"], "revision");
  }
  *taken = succeeded;
  *metaKv = etcd::FirstKvOf(reply, reply.value("succeeded", false) ? 2 : 1);
  return VRN_OK;
}

int EtcdStore::Commit() {
  bool anything = truncated_ || !changes_.empty() || state_.meta.staging;
  etcd::Meta committed = state_.meta;
  int64_t revision = state_.metaRevision;
  int rc = anything ? etcd::CommitChanges(&client_, state_, changes_,
                                          truncated_, &committed, &revision)
                    : VRN_OK;
  if (rc == VRN_OK) {
    Carry(state_.space.EpochPrefix(committed.epoch), revision,
          Applied(snapshot_->Release(), changes_, truncated_));
  }
  changes_.clear();
  lease_.Revoke(&client_);
  if (rc == VRN_OK && anything && upkeep_) {
    etcd::CompactCluster(&client_, FinishDeadStaging);
  }
  return rc;
}

// A commit that was staged by a writer that died, in a database that no
// writer opened since, holds its pin, and so the compaction, back: an upkeep
// open undoes it and its commit drops the pin.
void FinishDeadStaging(const std::string& id) {
  EtcdStore store;
  if (store.OpenForUpkeep(id) == VRN_OK) store.Commit();
}

// Whether the key is stored, in the changes or in the snapshot beneath;
// its data when `data` is given.
int EtcdStore::Lookup(uint64_t ordinal, bool* present, EncodedData* data) {
  auto changed = changes_.find(ordinal);
  if (changed != changes_.end()) {
    *present = changed->second.has_value();
    if (*present && data) *data = *changed->second;
    return VRN_OK;
  }
  *present = false;
  if (truncated_) return VRN_OK;
  etcd::Entry entry;
  int rc = snapshot_->Get(ordinal, &entry);
  if (rc == VRN_NOT_FOUND) return VRN_OK;
  if (rc != VRN_OK) return rc;
  *present = true;
  if (data) *data = entry.data;
  return VRN_OK;
}

// The stored record nearest to `from` in `direction`, `from` included: the
// nearer of the snapshot's (past the keys that the changes hold) and the
// changes' own.
int EtcdStore::Nearest(uint64_t from, Direction direction, Record* record) {
  std::optional<etcd::Entry> changed = NearestChanged(from, direction);
  std::optional<etcd::Entry> stored;
  int rc = NearestStored(from, direction, changed, &stored);
  if (rc != VRN_OK) return rc;
  if (!stored) stored = changed;
  if (!stored) return VRN_NO_MORE;
  record->key = EncodedKey::FromOrdinal(stored->ordinal);
  record->data = stored->data;
  position_ = record->key;
  return VRN_OK;
}

// The snapshot's nearest record that the changes do not hold, when it comes
// before `changed` (the changes' nearest): past that, the changes' wins.
int EtcdStore::NearestStored(uint64_t from, Direction direction,
                             const std::optional<etcd::Entry>& changed,
                             std::optional<etcd::Entry>* found) {
  found->reset();
  if (truncated_) return VRN_OK;
  bool ascending = direction == Direction::kAscending;
  while (true) {
    etcd::Entry entry;
    int rc = snapshot_->Find(from, direction, &entry);
    if (rc == VRN_NO_MORE) return VRN_OK;
    if (rc != VRN_OK) return rc;
    if (changed && (ascending ? entry.ordinal > changed->ordinal
                              : entry.ordinal < changed->ordinal)) {
      return VRN_OK;
    }
    if (!changes_.count(entry.ordinal)) return *found = entry, VRN_OK;
    if (entry.ordinal == (ascending ? kLastOrdinal : 0)) return VRN_OK;
    from = ascending ? entry.ordinal + 1 : entry.ordinal - 1;
  }
}

std::optional<etcd::Entry> EtcdStore::NearestChanged(
    uint64_t from, Direction direction) const {
  if (direction == Direction::kAscending) {
    for (auto it = changes_.lower_bound(from); it != changes_.end(); ++it) {
      if (it->second) return etcd::Entry{it->first, *it->second, 0};
    }
    return std::nullopt;
  }
  for (auto it = changes_.upper_bound(from); it != changes_.begin();) {
    --it;
    if (it->second) return etcd::Entry{it->first, *it->second, 0};
  }
  return std::nullopt;
}

}  // namespace

// A marker that is no marker, or a copy, is no database: VRN_CORRUPT, and
// the shared T open replaces a plain file with a new database.
int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  auto opened = std::make_unique<EtcdStore>();
  int rc = opened->Open(fileName, mode);
  if (rc != VRN_OK) return rc;
  *store = std::move(opened);
  return VRN_OK;
}

}  // namespace varnel_bench
