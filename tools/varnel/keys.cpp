// varnel keys FILE [--from KEY0 KEY1] [--limit N] [--reverse]: the keys in
// order, from a key on, as many as wanted.

#include <cstdio>

#include "commands.h"
#include "source.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

struct KeysOptions {
  const char* path = nullptr;
  bool haveFrom = false;
  int32_t from[2] = {0, 0};
  uint64_t limit = UINT64_MAX;
  bool reverse = false;
};

void PrintKey(const int32_t key[2]) { std::printf("%d %d\n", key[0], key[1]); }

int ParseOptions(const Arguments& arguments, KeysOptions* options) {
  if (arguments.empty()) return UsageError("keys", "a FILE is needed");
  options->path = arguments[0].data();
  for (size_t at = 1; at < arguments.size(); ++at) {
    std::string_view option = arguments[at];
    if (option == "--from") {
      if (!ParseKey(arguments, at + 1, options->from))
        return UsageError("keys", "--from wants KEY0 KEY1, 32-bit integers");
      options->haveFrom = true;
      at += 2;
    } else if (option == "--limit") {
      if (at + 1 >= arguments.size() ||
          ParseDecimal(arguments[at + 1], &options->limit) != Parsed::kOk)
        return UsageError("keys", "--limit wants a count");
      ++at;
    } else if (option == "--reverse") {
      options->reverse = true;
    } else {
      return UsageError("keys", "unknown argument " + std::string(option));
    }
  }
  return kExitOk;
}

}  // namespace

// The walk starts at the --from key itself when it is stored, and at the
// key next to it in the walk's direction when it is not.
int Keys(const Arguments& arguments) {
  KeysOptions options;
  int rc = ParseOptions(arguments, &options);
  if (rc != kExitOk) return rc;
  Source source;
  rc = OpenSource(options.path, &source);
  if (rc != VRN_OK) return ReportOpenFailure("keys", options.path, source, rc);
  Database& database = *source.database;
  int32_t key[2] = {options.from[0], options.from[1]};
  int64_t data[2];
  uint64_t printed = 0;
  if (options.haveFrom) {
    rc = database.Get(key, data);
    if (rc != VRN_OK && rc != VRN_NOT_FOUND)
      return ReportFailure("keys", options.path, rc);
    if (rc == VRN_OK && options.limit > 0) {
      PrintKey(key);
      ++printed;
    }
  }
  bool first = !options.haveFrom;
  for (; printed < options.limit; ++printed, first = false) {
    rc = database.Traverse(!options.reverse, first, key, data);
    if (rc == VRN_NO_MORE) break;
    if (rc != VRN_OK) return ReportFailure("keys", options.path, rc);
    PrintKey(key);
  }
  return kExitOk;
}

}  // namespace varnel::cli
