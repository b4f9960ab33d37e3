// number.cpp: "1e6" is the usual way to write a record count, so every
// number may carry a decimal exponent.

#include "common/number.h"

#include <charconv>

namespace varnel_tools {

namespace {

bool ParseDigits(std::string_view text, uint64_t* value) {
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() &&
         !text.empty();
}

// The mantissa and exponent of `text`; false when either is no number.
bool Split(std::string_view text, uint64_t* mantissa, uint64_t* exponent) {
  size_t exponentAt = text.find_first_of("eE");
  *exponent = 0;
  if (!ParseDigits(text.substr(0, exponentAt), mantissa)) return false;
  if (exponentAt == std::string_view::npos) return true;
  return ParseDigits(text.substr(exponentAt + 1), exponent);
}

}  // namespace

bool ParseNumber(std::string_view text, uint64_t low, uint64_t high,
                 uint64_t* value) {
  uint64_t mantissa = 0;
  uint64_t exponent = 0;
  if (!Split(text, &mantissa, &exponent) || exponent > 19) return false;
  for (; exponent > 0; --exponent) {
    if (mantissa > high / 10) return false;
    mantissa *= 10;
  }
  if (mantissa < low || mantissa > high) return false;
  *value = mantissa;
  return true;
}

}  // namespace varnel_tools
