// How reports write keys, data, statuses and modes.

#include <cinttypes>
#include <cstdio>
#include <string>

#include "kit.h"

namespace conformance {

// The longest key, with both halves at -2147483648, takes 25 characters and the terminator, which
// fits.
std::string Text(const Key& key) {
  char text[32];
  std::snprintf(text, sizeof text, "{%" PRId32 ",%" PRId32 "}", key[0], key[1]);
  return text;
}

// Two halves of 20 characters each, as at -2^63, make 43 with the punctuation.
std::string Text(const Data& data) {
  char text[48];
  std::snprintf(text, sizeof text, "{%" PRId64 ",%" PRId64 "}", data[0],
                data[1]);
  return text;
}

std::string StatusText(int status) {
  char text[64];
  std::snprintf(text, sizeof text, "%d (%s)", status, VrnStatusText(status));
  return text;
}

std::string ModeText(int mode) {
  char text[16];
  // Codes 32 to 126 print as a character, so 82 gives 'R'; others, negative ones too, print as a
  // number.
  if (mode >= ' ' && mode < 127) {
    std::snprintf(text, sizeof text, "'%c'", mode);
  } else {
    std::snprintf(text, sizeof text, "%d", mode);
  }
  return text;
}

}  // namespace conformance
