// locked_retry.h: an open tried again while another process's writer holds
// the database, for a tool that opens it after that writer's process ended
// and the store may not have noticed yet.
#ifndef VARNEL_TOOLS_COMMON_LOCKED_RETRY_H
#define VARNEL_TOOLS_COMMON_LOCKED_RETRY_H

#include <chrono>
#include <thread>

#include "varnel.h"

namespace varnel_tools {

// Calls `open` until it returns anything but VRN_LOCKED, at most `attempts`
// times, `pause` apart; returns its last status.
template <typename Open>
int RetryWhileLocked(Open open, int attempts,
                     std::chrono::milliseconds pause) {
  int rc = VRN_LOCKED;
  for (int attempt = 0; attempt < attempts && rc == VRN_LOCKED; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(pause);
    rc = open();
  }
  return rc;
}

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_LOCKED_RETRY_H
