// etcd_lease.cpp: grant, renewal thread, revocation.

#include "etcd/etcd_lease.h"

#include <unistd.h>

#include <chrono>

#include "varnel.h"

namespace varnel_bench::etcd {

Lease::~Lease() { Stop(); }

int Lease::Grant(Client* client) {
  Json reply;
  int rc = client->Post("/v3/lease/grant", {{"TTL", kLeaseSeconds}}, &reply);
  if (rc != VRN_OK) return rc;
  id_ = IntegerOf(reply, "ID");
  if (id_ == 0) return VRN_IO_ERROR;
  ownerPid_ = static_cast<long>(::getpid());
  renewer_ = std::make_unique<std::thread>([this] { Renew(); });
  return VRN_OK;
}

// Renews three times per lease period, so that one lost renewal, or an
// election, does not let the lease expire.
void Lease::Renew() {
  Client client;
  if (client.Configure() != VRN_OK) return;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(kLeaseSeconds * 1000 / 3));
    if (stopping_) break;
    lock.unlock();
    // A lease that expired anyway fails its holder's guarded txns, and a
    // reader's registration goes with it: its reads fail once compacted.
    Json reply;
    client.Post("/v3/lease/keepalive", {{"ID", id_}}, &reply);
    lock.lock();
  }
}

// A process forked with the handle open has no renewer of its own: the
// parent's renews the lease, and only the parent joins it.
void Lease::Stop() {
  if (!renewer_) return;
  if (ownerPid_ != static_cast<long>(::getpid())) {
    (void)renewer_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  renewer_->join();
  renewer_.reset();
}

void Lease::Revoke(Client* client) {
  Stop();
  // A forked child's copy of the handle leaves the parent's lease alone.
  if (id_ == 0 || ownerPid_ != static_cast<long>(::getpid())) return;
  Json reply;
  // A lease that cannot be revoked expires by itself.
  client->Post("/v3/lease/revoke", {{"ID", id_}}, &reply);
  id_ = 0;
}

}  // namespace varnel_bench::etcd
