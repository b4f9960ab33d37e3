// varnel get FILE KEY0 KEY1: the data of one record.

#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "source.h"
#include "varnel.h"

namespace varnel::cli {

int Get(int argc, char** argv) {
  std::string file;
  int32_t key[2];
  varnel_tools::CommandLine line = SubcommandLine("get");
  line.Text("FILE", &file);
  line.Key("KEY0 KEY1", key);
  line.Parse(argc, argv);
  // `path` points into `file`, so it is taken only after Parse has filled the string.
  const char* path = file.c_str();
  Source source;
  int rc = OpenSource(path, &source);
  if (rc != VRN_OK) return ReportOpenFailure("get", path, source, rc);
  int64_t data[2];
  rc = source.database->Get(key, data);
  // A missing key gets a message of its own that names the key, but exits with kExitFailure like
  // the other failures; standard output stays empty.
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
