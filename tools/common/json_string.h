// json_string.h: a string as a JSON value, for the tools' --format json.
#ifndef VARNEL_TOOLS_COMMON_JSON_STRING_H
#define VARNEL_TOOLS_COMMON_JSON_STRING_H

#include <cstdio>
#include <string>

namespace varnel_tools {

// Strings in the JSON output are names, paths and messages; escaping the two
// characters JSON reserves, and control characters, keeps it valid.
inline std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_JSON_STRING_H
