// varnel check FILE: verifies every page and prints what the file holds, as
// stat does.

#include <cstdio>

#include "commands.h"
#include "source.h"
#include "tree_report.h"

namespace varnel::cli {

int Check(int argc, char** argv) {
  std::string path = FileArgument("check", argc, argv);
  Source source;
  TreeStats stats;
  int rc = OpenVerified("check", path.c_str(), &source, &stats);
  if (rc != kExitOk) return rc;
  std::printf("%s: ok\n", path.c_str());
  PrintTree(stats);
  return kExitOk;
}

}  // namespace varnel::cli
