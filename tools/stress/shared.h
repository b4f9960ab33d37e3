// shared.h: what the processes of a run share: the word to stop, and each
// process's counters, in memory mapped before the first fork, so that a
// killed process's counts outlive it.
#ifndef VARNEL_TOOLS_STRESS_SHARED_H
#define VARNEL_TOOLS_STRESS_SHARED_H

#include <atomic>
#include <cstdint>

#include "options.h"

namespace varnel_stress {

struct Counters {
  std::atomic<uint64_t> commits{0};  // closes that returned 0
  std::atomic<uint64_t> reads{0};    // whole walks checked
  std::atomic<uint64_t> lockRetries{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> killedInside{0};  // self-kills inside a transaction
  std::atomic<uint64_t> sessions{0};      // a short reader's R opens, closed
  // The longest that a W open took to get in, retries and waits included.
  std::atomic<uint64_t> longestOpenUs{0};
  // The most commits that other workers made while one W open waited.
  std::atomic<uint64_t> mostPassed{0};
  // Set by the supervisor: the next transaction kills its process inside.
  std::atomic<bool> dieInNextTransaction{false};
};

struct Shared {
  std::atomic<bool> stop{false};
  // Long readers, and the first short reader's first open: opened or given up.
  std::atomic<uint64_t> readersOpen{0};
  Counters workers[kMaxProcs];
  Counters longReaders[kMaxProcs];
  Counters shortReaders[kMaxProcs];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "counters shared between processes must be lock-free");

// A Shared in memory that every child forked later shares; null on failure.
Shared* MapShared();

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_SHARED_H
