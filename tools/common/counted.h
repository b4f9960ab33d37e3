// counted.h: a count with the noun that fits it, for the tools' messages.
#ifndef VARNEL_TOOLS_COMMON_COUNTED_H
#define VARNEL_TOOLS_COMMON_COUNTED_H

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel_tools {

// Counted(1, "record", "records") is "1 record"; any other count takes
// `many`: "0 records", "2 records".
inline std::string Counted(uint64_t count, std::string_view one,
                           std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_COUNTED_H
