#include "arguments.h"

#include <cstdio>

namespace varnel::cli {

int UsageError(std::string_view command, const std::string& why) {
  std::fprintf(stderr, "varnel %.*s: %s\n", int(command.size()), command.data(),
               why.c_str());
  return kExitUsage;
}

int ExpectArguments(std::string_view command, const Arguments& arguments,
                    size_t count) {
  // No command takes an option here: a word like --force is a mistake, not
  // a file name (negative numbers, with one dash, stay arguments).
  for (std::string_view argument : arguments) {
    if (argument.starts_with("--"))
      return UsageError(command, "unknown option " + std::string(argument));
  }
  if (arguments.size() < count) return UsageError(command, "too few arguments");
  if (arguments.size() > count)
    return UsageError(command, "too many arguments");
  return kExitOk;
}

bool ParseKey(const Arguments& arguments, size_t at, int32_t key[2]) {
  return at + 1 < arguments.size() &&
         ParseDecimal(arguments[at], &key[0]) == Parsed::kOk &&
         ParseDecimal(arguments[at + 1], &key[1]) == Parsed::kOk;
}

}  // namespace varnel::cli
