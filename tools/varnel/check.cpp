// varnel check FILE: verifies every page and prints what the file holds.

#include <cstdio>

#include "commands.h"
#include "source.h"

namespace varnel::cli {

int Check(const Arguments& arguments) {
  Source source;
  TreeStats stats;
  int rc = OpenFileArgument("check", arguments, &source, &stats);
  if (rc != kExitOk) return rc;
  const char* path = arguments[0].data();
  std::printf(
      "%s: ok\nrecords: %llu\ndepth: %u\npages: %u (%u leaves, %u branches, "
      "%u free)\nleaf fill: %.1f%%\n",
      path, static_cast<unsigned long long>(stats.records), stats.depth,
      stats.pages, stats.leaves, stats.branches,
      stats.freePages + stats.freeListPages,
      100.0 * stats.leafFill);
  return kExitOk;
}

}  // namespace varnel::cli
