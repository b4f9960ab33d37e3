// varnel keys FILE [--from KEY0 KEY1] [--limit N] [--reverse]: the keys in
// order, from a key on, as many as wanted.

#include <cstdio>

#include "commands.h"
#include "source.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

struct KeysOptions {
  std::string path;
  bool haveFrom = false;
  int32_t from[2] = {0, 0};
  uint64_t limit = UINT64_MAX;
  bool reverse = false;
};

void PrintKey(const int32_t key[2]) { std::printf("%d %d\n", key[0], key[1]); }

void ParseOptions(int argc, char** argv, KeysOptions* options) {
  varnel_tools::CommandLine line = SubcommandLine("keys");
  line.Text("FILE", &options->path);
  line.Key("--from", options->from, &options->haveFrom);
  line.Number("--limit", 0, UINT64_MAX, &options->limit);
  line.Flag("--reverse", &options->reverse);
  line.Parse(argc, argv);
}

}  // namespace

// The walk starts at the --from key itself when it is stored, and at the
// key next to it in the walk's direction when it is not.
int Keys(int argc, char** argv) {
  KeysOptions options;
  ParseOptions(argc, argv, &options);
  const char* path = options.path.c_str();
  Source source;
  int rc = OpenSource(path, &source);
  if (rc != VRN_OK) return ReportOpenFailure("keys", path, source, rc);
  Database& database = *source.database;
  int32_t key[2] = {options.from[0], options.from[1]};
  int64_t data[2];
  uint64_t printed = 0;
  if (options.haveFrom) {
    rc = database.Get(key, data);
    if (rc != VRN_OK && rc != VRN_NOT_FOUND)
      return ReportFailure("keys", path, rc);
    if (rc == VRN_OK && options.limit > 0) {
      PrintKey(key);
      ++printed;
    }
  }
  bool first = !options.haveFrom;
  for (; printed < options.limit; ++printed, first = false) {
    rc = database.Traverse(!options.reverse, first, key, data);
    if (rc == VRN_NO_MORE) break;
    if (rc != VRN_OK) return ReportFailure("keys", path, rc);
    PrintKey(key);
  }
  return kExitOk;
}

}  // namespace varnel::cli
