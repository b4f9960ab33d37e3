// etcd_commit.h: a writer's commit, and the upkeep that follows commits.
//
// A commit is the writer's changes, a delta on the state it opened at. When
// they fit one transaction (etcd allows 128 operations by default), they go
// in one txn guarded by the lock's create_revision and meta's mod_revision,
// which also puts the new meta. Past that, they are staged: a first txn puts
// meta with its staging mark, and a pin that keeps the revision before the
// commit readable; batches of the changes follow under the same guard; a
// last txn puts meta without the mark and drops the pin. Readers that open
// meanwhile read at the pin's revision (etcd_layout.h, invariant 1), so no
// reader sees part of a commit, and a writer killed half way leaves nothing
// visible: the next writer finds the mark and undoes what the dead one
// staged. A T open stages into a fresh epoch instead, which the switch makes
// current; the epoch it replaces is retired and removed in bounded steps by
// later commits.
//
// Each commit's token, a unique text in meta, settles a txn whose reply was
// lost: the failure branch returns meta, and meta carrying the token means
// that an earlier attempt applied.

#ifndef VARNEL_ADAPTERS_ETCD_COMMIT_H
#define VARNEL_ADAPTERS_ETCD_COMMIT_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "etcd/etcd_client.h"
#include "etcd/etcd_layout.h"
#include "peer_adapter.h"

namespace varnel_bench::etcd {

// By encoded key: the new data, or nothing for a deletion.
using Changes = std::map<uint64_t, std::optional<EncodedData>>;

// What a writer's open holds.
struct WriterState {
  Namespace space;
  Meta meta;
  int64_t metaRevision = 0;  // meta's mod_revision when the writer opened
  int64_t lockRevision = 0;  // the lock key's create_revision
};

// Commits `changes` onto the writer's state, on an emptied database when
// `truncated`. VRN_OK once meta names the commit, with `*committed` set to
// the meta it put and `*revision` to its mod_revision; VRN_IO_ERROR when it
// could not be made (nothing of it visible).
int CommitChanges(Client* client, const WriterState& writer,
                  const Changes& changes, bool truncated, Meta* committed,
                  int64_t* revision);

// The changes that undo a staged commit whose writer died: for every key
// that differs between the pin's revision and now, its data at the pin (or
// its deletion). VRN_OK or the status of a read.
int UndoDeadStaging(Client* client, const WriterState& writer,
                    Changes* changes);

// Compacts the cluster up to the oldest revision that a registered handle
// or a pin still reads, when that has moved far enough, and defragments a
// member whose file holds mostly free pages. A pin whose database has no
// writer is a dead writer's: `finishDeadStaging` gets its namespace's id to
// undo that commit. Failures only leave the work to a later commit.
void CompactCluster(Client* client,
                    const std::function<void(const std::string&)>& finishDeadStaging);

}  // namespace varnel_bench::etcd

#endif  // VARNEL_ADAPTERS_ETCD_COMMIT_H
