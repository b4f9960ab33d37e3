/*
 * Turns two environment variables into a cache budget and a lock wait. An unset variable gives the
 * default, while one that is set must parse in full or the caller gets VRN_BAD_ARGUMENT. The
 * parsers write their result only after the last check has passed.
 */
#include "settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "page.h"
#include "varnel.h"

namespace varnel {
namespace {

int ShiftOf(char suffix) {
  switch (suffix) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    default: return -1;
  }
}

}  // namespace

bool ParseCacheSize(const char* text, size_t* bytes) {
  const char* at = text;
  // No budget beyond a TiB is meant; the bound keeps the sum from wrapping.
  constexpr uint64_t kLargest = uint64_t(1) << 40;
  uint64_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + uint64_t(*at - '0');
    // Checked after each digit, so the next step multiplies at most 2^40 by 10 and cannot wrap.
    if (value > kLargest) return false;
  }
  if (at == text) return false;
  if (*at != '\0') {
    int shift = ShiftOf(*at);
    // The bound is shifted down rather than the value up, so nothing overflows: for G it is 1024,
    // which takes 1024G and refuses 1025G.
    if (shift < 0 || at[1] != '\0' || value > kLargest >> shift) return false;
    value <<= shift;
  }
  if (value < kPageSize || value > SIZE_MAX) return false;
  *bytes = size_t(value);
  return true;
}

int CacheSizeFromEnvironment(size_t* bytes) {
  const char* text = std::getenv(kCacheSizeVariable);
  if (text == nullptr) {
    *bytes = kDefaultCacheBytes;
    return VRN_OK;
  }
  return ParseCacheSize(text, bytes) ? VRN_OK : VRN_BAD_ARGUMENT;
}

bool ParseLockWait(const char* text, LockWait* wait) {
  if (std::strcmp(text, "forever") == 0) {
    *wait = LockWait{0, true};
    return true;
  }
  // A longer wait is `forever` in all but name; the bound keeps a deadline
  // far from the clock's end.
  constexpr uint64_t kLongest = uint64_t(365) * 24 * 3600 * 1000;
  const char* at = text;
  uint64_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + uint64_t(*at - '0');
    if (value > kLongest) return false;
  }
  // Text without a leading digit stops here, while a plain 0 passes and means no wait.
  if (at == text || *at != '\0') return false;
  *wait = LockWait{value, false};
  return true;
}

int LockWaitFromEnvironment(LockWait* wait) {
  const char* text = std::getenv(kLockWaitVariable);
  if (text == nullptr) {
    *wait = LockWait{};
    return VRN_OK;
  }
  return ParseLockWait(text, wait) ? VRN_OK : VRN_BAD_ARGUMENT;
}

}  // namespace varnel
