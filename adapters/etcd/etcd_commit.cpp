// etcd_commit.cpp: one guarded txn or a staged commit; retired epochs,
// compaction, defragmentation.

#include "etcd/etcd_commit.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "etcd/etcd_snapshot.h"

namespace varnel_bench::etcd {

namespace {

// etcd's default --max-txn-ops; a cluster that allows fewer says so with
// "too many operations", and the limit halves for the rest of the process.
size_t maxTxnOps = 128;
// Keys removed per step of a retired epoch: one window of reads.
constexpr size_t kRecordsPerRemovalStep = 256;
// Revisions between compactions: each one costs every member a pass.
constexpr int64_t kCompactionStep = 100;
// A member's file worth defragmenting: this big, and mostly free pages.
constexpr int64_t kDefragmentFrom = int64_t{64} << 20;

using Ops = std::vector<Json>;

Json Guards(const WriterState& writer, int64_t metaRevision) {
  return Json::array({CompareCreate(writer.space.LockKey(), writer.lockRevision),
                      CompareMod(writer.space.MetaKey(), metaRevision)});
}

int Txn(Client* client, Json compares, Ops success, Ops failure, Json* reply,
        Refusal* refusal = nullptr) {
  Json request = {{"compare", std::move(compares)},
                  {"success", std::move(success)},
                  {"failure", std::move(failure)}};
  return client->Post("/v3/kv/txn", request, reply, refusal);
}

// Puts `meta` after `ops`, guarded by the lock and meta at `guardRevision`.
// Sets `*revision` to meta's new mod_revision. VRN_OK when it applied, by
// this attempt or by an earlier one whose reply was lost (meta then holds
// this commit's token and mark); VRN_IO_ERROR when the guard held someone
// else's state.
int PutMeta(Client* client, const WriterState& writer, int64_t guardRevision,
            Ops ops, const Meta& meta, int64_t* revision, Refusal* refusal) {
  ops.push_back(PutOf(writer.space.MetaKey(), MetaText(meta)));
  Json reply;
  int rc = Txn(client, Guards(writer, guardRevision), std::move(ops),
               {RangeOf(writer.space.MetaKey())}, &reply, refusal);
  if (rc != VRN_OK) return rc;
  if (reply.value("succeeded", false)) {
    *revision = IntegerOf(reply["header"], "revision");
    return VRN_OK;
  }
  Json kv = FirstKvOf(reply, 0);
  std::string key, text;
  Meta found;
  if (DecodeKv(kv, &key, &text) && ParseMeta(text, &found) &&
      found.token == meta.token && found.staging == meta.staging) {
    *revision = IntegerOf(kv, "mod_revision");
    return VRN_OK;
  }
  std::fprintf(stderr,
               "varnel-etcd: the commit lost its lock to another writer; "
               "nothing of it was made visible\n");
  return VRN_IO_ERROR;
}

int SendBatch(Client* client, const WriterState& writer, int64_t guardRevision,
              Ops ops, Refusal* refusal) {
  Json reply;
  int rc = Txn(client, Guards(writer, guardRevision), std::move(ops), {},
               &reply, refusal);
  if (rc != VRN_OK) return rc;
  return reply.value("succeeded", false) ? VRN_OK : VRN_IO_ERROR;
}

Ops ChangeOps(const WriterState& writer, uint64_t epoch,
              const Changes& changes) {
  Ops ops;
  ops.reserve(changes.size());
  for (const auto& [ordinal, data] : changes) {
    std::string key = writer.space.RecordKey(epoch, ordinal);
    if (data) {
      ops.push_back(PutOf(key, std::string(data->begin(), data->end())));
    } else {
      ops.push_back(DeleteOf(key));
    }
  }
  return ops;
}

int Staged(Client* client, const WriterState& writer, const Ops& ops,
           const Meta& next, int64_t* revision) {
  Meta mark = writer.meta;
  mark.staging = true;
  mark.stagingEpoch = next.epoch;
  mark.token = next.token;
  int64_t pinned = 0;
  int rc = PutMeta(client, writer, writer.metaRevision,
                   {PutOf(writer.space.PinKey(), "")}, mark, &pinned, nullptr);
  if (rc != VRN_OK) return rc;
  for (size_t first = 0; first < ops.size();) {
    size_t count = std::min(maxTxnOps, ops.size() - first);
    Refusal refusal;
    rc = SendBatch(client, writer, pinned,
                   Ops(ops.begin() + first, ops.begin() + first + count),
                   &refusal);
    if (refusal == Refusal::kTooManyOps && maxTxnOps > 1) {
      maxTxnOps /= 2;
      continue;
    }
    if (rc != VRN_OK) return rc;
    first += count;
  }
  return PutMeta(client, writer, pinned, {DeleteOf(writer.space.PinKey())},
                 next, revision, nullptr);
}

// Removes up to `steps` windows of the retired epochs' records, under the
// writer's lock, and drops from `next` the epochs found empty. One snapshot
// per epoch walks it, each step from where the last one's window ended.
int RemoveRetired(Client* client, const WriterState& writer, size_t steps,
                  Meta* next) {
  while (steps > 0 && !next->retired.empty()) {
    std::string prefix = writer.space.EpochPrefix(next->retired.front());
    Snapshot latest(client, prefix, 0);
    uint64_t from = 0;
    for (; steps > 0; --steps) {
      Entry first;
      int rc = latest.Find(from, Direction::kAscending, &first);
      if (rc == VRN_NO_MORE) break;
      if (rc != VRN_OK) return rc;
      uint64_t high = latest.KnownThrough(first.ordinal);
      bool last = high == std::numeric_limits<uint64_t>::max();
      std::string end = last ? PrefixEnd(prefix) : prefix + BigEndian(high + 1);
      rc = SendBatch(client, writer, writer.metaRevision,
                     {DeleteOf(prefix + BigEndian(from), end)}, nullptr);
      if (rc != VRN_OK) return rc;
      if (last) break;
      from = high + 1;
    }
    if (steps == 0) return VRN_OK;
    next->retired.erase(next->retired.begin());
  }
  return VRN_OK;
}

void AddRetired(uint64_t epoch, Meta* meta) {
  if (epoch == meta->epoch) return;
  if (std::find(meta->retired.begin(), meta->retired.end(), epoch) ==
      meta->retired.end()) {
    meta->retired.push_back(epoch);
  }
}

// The next meta: a fresh epoch for T (the lock's revision, never used
// before), and retired the epochs that no reader sees: a dead T's staging
// epoch beside those retired before. The epoch that this commit leaves
// behind is retired after the removal, since it is the database until the
// commit's last txn.
Meta NextMeta(const WriterState& writer, bool truncated) {
  Meta next = writer.meta;
  next.generation += 1;
  next.token = RandomId();
  next.staging = false;
  if (truncated) next.epoch = static_cast<uint64_t>(writer.lockRevision);
  if (writer.meta.staging) AddRetired(writer.meta.stagingEpoch, &next);
  return next;
}

Json KeysOnlyRange(const std::string& prefix) {
  return {{"request_range",
           {{"key", Base64Encode(prefix)},
            {"range_end", Base64Encode(PrefixEnd(prefix))},
            {"keys_only", true}}}};
}

int64_t OldestModRevision(const Json& reply, size_t index, int64_t oldest) {
  const Json& responses = reply.value("responses", Json::array());
  if (index >= responses.size()) return oldest;
  for (const Json& kv : responses[index]
                            .value("response_range", Json::object())
                            .value("kvs", Json::array())) {
    oldest = std::min(oldest, IntegerOf(kv, "mod_revision"));
  }
  return oldest;
}

void DefragmentOneMember(Client* client) {
  for (size_t member = 0; member < client->members(); ++member) {
    Json status;
    if (client->PostTo(member, "/v3/maintenance/status", Json::object(),
                       &status) != VRN_OK) {
      continue;
    }
    int64_t size = IntegerOf(status, "dbSize");
    int64_t inUse = IntegerOf(status, "dbSizeInUse");
    if (size >= kDefragmentFrom && inUse * 2 < size) {
      Json reply;
      client->PostTo(member, "/v3/maintenance/defragment", Json::object(),
                     &reply);
      return;
    }
  }
}


// The namespace of the first pin in the reply's response `index` whose
// database no writer holds, or "".
std::string DeadPin(Client* client, const Json& reply, size_t index) {
  Json pin = FirstKvOf(reply, index);
  std::string key, value;
  if (!DecodeKv(pin, &key, &value)) return "";
  Namespace space{key.substr(std::string(kPinsPrefix).size())};
  Json lock;
  if (client->Post("/v3/kv/txn", {{"success", {RangeOf(space.LockKey())}}},
                   &lock) != VRN_OK ||
      !FirstKvOf(lock, 0).is_null()) {
    return "";
  }
  return space.id;
}

}  // namespace

int CommitChanges(Client* client, const WriterState& writer,
                  const Changes& changes, bool truncated, Meta* committed,
                  int64_t* revision) {
  Meta& next = *committed;
  next = NextMeta(writer, truncated);
  int rc = RemoveRetired(client, writer,
                         1 + changes.size() / kRecordsPerRemovalStep, &next);
  if (rc != VRN_OK) return rc;
  AddRetired(writer.meta.epoch, &next);
  Ops ops = ChangeOps(writer, next.epoch, changes);
  if (writer.meta.staging) ops.push_back(DeleteOf(writer.space.PinKey()));
  if (ops.size() + 1 <= maxTxnOps) {
    Refusal refusal;
    rc = PutMeta(client, writer, writer.metaRevision, ops, next, revision,
                 &refusal);
    if (refusal != Refusal::kTooManyOps) return rc;
    maxTxnOps = std::max<size_t>(1, std::min(maxTxnOps, ops.size()) / 2);
  }
  return Staged(client, writer, ops, next, revision);
}

int UndoDeadStaging(Client* client, const WriterState& writer,
                    Changes* changes) {
  std::string prefix = writer.space.EpochPrefix(writer.meta.epoch);
  Snapshot before(client, prefix, writer.metaRevision);
  Snapshot now(client, prefix, 0);
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  Entry a, b;
  int rcA = before.Find(0, Direction::kAscending, &a);
  int rcB = now.Find(0, Direction::kAscending, &b);
  while (rcA == VRN_OK || rcB == VRN_OK) {
    bool takeA = rcA == VRN_OK && (rcB != VRN_OK || a.ordinal <= b.ordinal);
    bool takeB = rcB == VRN_OK && (rcA != VRN_OK || b.ordinal <= a.ordinal);
    if (takeA && !takeB) {
      (*changes)[a.ordinal] = a.data;  // deleted by the dead writer
    } else if (takeB && !takeA) {
      (*changes)[b.ordinal] = std::nullopt;  // added by it
    } else if (b.modRevision > writer.metaRevision) {
      (*changes)[a.ordinal] = a.data;  // changed by it
    }
    if (takeA) {
      rcA = a.ordinal == kLast ? VRN_NO_MORE
                               : before.Find(a.ordinal + 1, Direction::kAscending, &a);
    }
    if (takeB) {
      rcB = b.ordinal == kLast ? VRN_NO_MORE
                               : now.Find(b.ordinal + 1, Direction::kAscending, &b);
    }
  }
  if (rcA != VRN_NO_MORE) return rcA;
  return rcB == VRN_NO_MORE ? VRN_OK : rcB;
}


void CompactCluster(
    Client* client,
    const std::function<void(const std::string&)>& finishDeadStaging) {
  Json reply;
  if (Txn(client, Json::array(),
          {KeysOnlyRange(kReadersPrefix), KeysOnlyRange(kPinsPrefix),
           RangeOf(kCompactedKey)},
          {}, &reply) != VRN_OK) {
    return;
  }
  int64_t target = IntegerOf(reply["header"], "revision");
  target = OldestModRevision(reply, 0, target);
  target = OldestModRevision(reply, 1, target);
  std::string key, text;
  int64_t compacted = 0;
  if (DecodeKv(FirstKvOf(reply, 2), &key, &text)) {
    compacted = std::atoll(text.c_str());
  }
  std::string dead = DeadPin(client, reply, 1);
  if (!dead.empty()) finishDeadStaging(dead);
  if (target < compacted + kCompactionStep) return;
  Json done;
  Refusal refusal;
  int rc = client->Post("/v3/kv/compaction", {{"revision", target}}, &done,
                        &refusal);
  if (rc != VRN_OK && refusal != Refusal::kCompacted) return;
  client->Post("/v3/kv/put",
               {{"key", Base64Encode(kCompactedKey)},
                {"value", Base64Encode(std::to_string(target))}},
               &done);
  DefragmentOneMember(client);
}

}  // namespace varnel_bench::etcd
