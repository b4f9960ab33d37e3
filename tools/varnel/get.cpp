// varnel get FILE KEY0 KEY1: the data of one record.

#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "source.h"
#include "varnel.h"

namespace varnel::cli {

int Get(const Arguments& arguments) {
  int rc = ExpectArguments("get", arguments, 3);
  if (rc != kExitOk) return rc;
  int32_t key[2];
  // The key halves follow FILE, from position 1 on. They are parsed before the file is opened, so
  // a malformed key is a usage error even when FILE is missing.
  if (!ParseKey(arguments, 1, key))
    return UsageError("get", "KEY0 and KEY1 must be 32-bit integers");
  const char* path = arguments[0].data();
  Source source;
  rc = OpenSource(path, &source);
  if (rc != VRN_OK) return ReportOpenFailure("get", path, source, rc);
  int64_t data[2];
  rc = source.database->Get(key, data);
  // An absent key gets a message that names it, yet still exits with failure and prints nothing on
  // standard output.
  if (rc == VRN_NOT_FOUND) {
    std::fprintf(stderr, "varnel get: %s: no record has the key %d %d\n", path,
                 key[0], key[1]);
    return kExitFailure;
  }
  if (rc != VRN_OK) return ReportFailure("get", path, rc);
  std::printf("%" PRId64 " %" PRId64 "\n", data[0], data[1]);
  return kExitOk;
}

}  // namespace varnel::cli
