// number.h: the numbers that the toolkit's programs read from their command
// lines.
#ifndef VARNEL_TOOLS_COMMON_NUMBER_H
#define VARNEL_TOOLS_COMMON_NUMBER_H

#include <cstdint>
#include <string_view>

namespace varnel_tools {

// Reads `text` as a decimal number, optionally written 1e6, into `value`.
// Returns false, leaving `value` as it was, for anything else or a number
// outside [low, high].
bool ParseNumber(std::string_view text, uint64_t low, uint64_t high,
                 uint64_t* value);

// ParseNumber for a number that may be negative, written with a leading '-'.
bool ParseInteger(std::string_view text, int64_t low, int64_t high,
                  int64_t* value);

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_NUMBER_H
