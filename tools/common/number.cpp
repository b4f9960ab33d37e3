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

bool ParseInteger(std::string_view text, int64_t low, int64_t high,
                  int64_t* value) {
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // The magnitude of the end of the range on the number's side; the
  // unsigned negation keeps INT64_MIN's magnitude exact.
  int64_t end = negative ? low : high;
  if (negative ? end > 0 : end < 0) return false;
  uint64_t most = negative ? 0 - uint64_t(end) : uint64_t(end);
  uint64_t magnitude = 0;
  if (!ParseNumber(text, 0, most, &magnitude)) return false;
  int64_t parsed = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  if (parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace varnel_tools
