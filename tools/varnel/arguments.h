// What every subcommand shares: its arguments, its exit statuses, and the
// parsing of the numbers it is given.
#ifndef VARNEL_TOOLS_VARNEL_ARGUMENTS_H_
#define VARNEL_TOOLS_VARNEL_ARGUMENTS_H_

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::cli {

// The words after the subcommand's name: views of the process's arguments,
// so each ends in a NUL and .data() can be passed as a C string.
using Arguments = std::vector<std::string_view>;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a bad file, input or target
constexpr int kExitUsage = 2;    // a bad command or argument

enum class Parsed { kOk, kNotANumber, kOutOfRange };

// A whole decimal integer of type T: an optional '-' and digits, nothing else.
template <typename T>
Parsed ParseDecimal(std::string_view text, T* value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *value);
  if (error == std::errc::result_out_of_range) return Parsed::kOutOfRange;
  if (error != std::errc() || stop != end || text.empty())
    return Parsed::kNotANumber;
  return Parsed::kOk;
}

// Says on standard error why `command` cannot run; the dispatcher follows it
// with the command's usage. Returns kExitUsage.
int UsageError(std::string_view command, const std::string& why);

// Checks that exactly `count` arguments were given.
int ExpectArguments(std::string_view command, const Arguments& arguments,
                    size_t count);

// The key KEY0 KEY1 at arguments[at] and [at + 1]; false when either is
// missing or not a 32-bit integer.
bool ParseKey(const Arguments& arguments, size_t at, int32_t key[2]);

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_ARGUMENTS_H_
