// etcd_lease.h: a lease kept alive while an open handle lives.
//
// Each open handle holds one lease: a reader's registration and a writer's
// lock are keys under it, so that etcd deletes them when the process dies
// and stops renewing it. A thread of the handle's own renews it over its own
// connection; the close revokes it.

#ifndef VARNEL_ADAPTERS_ETCD_LEASE_H
#define VARNEL_ADAPTERS_ETCD_LEASE_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "etcd/etcd_client.h"

namespace varnel_bench::etcd {

// Seconds: a dead writer's lock passes on this long after its death.
constexpr int64_t kLeaseSeconds = 6;

class Lease {
 public:
  Lease() = default;
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Grants the lease through `client` and starts renewing it. VRN_OK or the
  // request's status.
  int Grant(Client* client);
  // Stops renewing and revokes the lease through `client`.
  void Revoke(Client* client);

  int64_t id() const { return id_; }

 private:
  void Renew();
  void Stop();

  int64_t id_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Owned, except in a forked child, which has no such thread and lets go.
  std::unique_ptr<std::thread> renewer_;
  long ownerPid_ = 0;
};

}  // namespace varnel_bench::etcd

#endif  // VARNEL_ADAPTERS_ETCD_LEASE_H
