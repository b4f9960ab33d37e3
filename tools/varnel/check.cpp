// varnel check FILE: verifies every page and prints what the file holds, as
// stat does.

#include <cstdio>

#include "commands.h"
#include "source.h"
#include "tree_report.h"

namespace varnel::cli {

int Check(const Arguments& arguments) {
  Source source;
  TreeStats stats;
  int rc = OpenFileArgument("check", arguments, &source, &stats);
  if (rc != kExitOk) return rc;
  std::printf("%s: ok\n", arguments[0].data());
  PrintTree(stats);
  return kExitOk;
}

}  // namespace varnel::cli
