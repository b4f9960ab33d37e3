// What a user sets through the environment, read at every open so that the
// driver and the tools need no change.
#ifndef VARNEL_STORE_SETTINGS_H_
#define VARNEL_STORE_SETTINGS_H_

#include <cstddef>
#include <cstdint>

namespace varnel {

constexpr size_t kDefaultCacheBytes = size_t(64) << 20;
constexpr const char* kCacheSizeVariable = "VARNEL_CACHE_SIZE";

// Parses a cache budget: decimal digits with an optional K, M or G (or k, m,
// g) for KiB, MiB or GiB, and nothing else. Returns false, leaving `bytes`
// alone, for anything else and for less than one page.
bool ParseCacheSize(const char* text, size_t* bytes);

// The budget that VARNEL_CACHE_SIZE gives, or the default when it is unset.
// Returns VRN_OK, or VRN_BAD_ARGUMENT when it is set but not a budget.
int CacheSizeFromEnvironment(size_t* bytes);

constexpr const char* kLockWaitVariable = "VARNEL_LOCK_WAIT";

// How long a T or W open waits for another writer to close before it
// returns VRN_LOCKED.
struct LockWait {
  uint64_t milliseconds = 0;  // 0: not at all
  bool forever = false;
};

// Parses a wait: decimal digits for milliseconds, up to a year's worth, or
// `forever`, and nothing else. Returns false, leaving `wait` alone, for
// anything else.
bool ParseLockWait(const char* text, LockWait* wait);

// The wait that VARNEL_LOCK_WAIT gives, or none when it is unset. Returns
// VRN_OK, or VRN_BAD_ARGUMENT when it is set but not a wait.
int LockWaitFromEnvironment(LockWait* wait);

}  // namespace varnel

#endif  // VARNEL_STORE_SETTINGS_H_
