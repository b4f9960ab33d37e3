// etcd_holder.h: who holds a writer's lock, so that a writer on the same
// machine can tell a dead holder at once.
//
// etcd lets go of a lock whose holder died only when its lease expires,
// seconds later. A holder on this machine names itself in the lock (the
// boot's id, its pid and the start time of that process, which a reused
// pid does not share); a writer that finds such a holder gone revokes its
// lease, as the kernel drops a dead process's flock.

#ifndef VARNEL_ADAPTERS_ETCD_HOLDER_H
#define VARNEL_ADAPTERS_ETCD_HOLDER_H

#include <cstdint>
#include <string>

namespace varnel_bench::etcd {

// This process as a lock's value, with the lease that backs the lock.
std::string HolderText(int64_t lease);

// The lease that a lock's value names, or 0 for a value that is no holder.
int64_t HolderLease(const std::string& text);

// True when the value names a process of this machine's boot that is gone.
bool HolderIsDeadHere(const std::string& text);

}  // namespace varnel_bench::etcd

#endif  // VARNEL_ADAPTERS_ETCD_HOLDER_H
