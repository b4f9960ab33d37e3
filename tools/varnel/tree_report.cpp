/*
 * Prints statistics already gathered, scaling just the two fills, which arrive as fractions of one
 * and appear as percentages with one decimal: 0.875 becomes 87.5%.
 */
#include "tree_report.h"

#include <cstdio>

#include "page.h"

namespace varnel::cli {

void PrintTree(const TreeStats& stats) {
  std::printf("records: %llu\ndepth: %u\n",
              static_cast<unsigned long long>(stats.records), stats.depth);
  std::printf(
      "pages: %u (%u meta, %u leaf, %u branch, %u free list, %u free)\n",
      stats.pages, kMetaPages, stats.leaves, stats.branches,
      stats.freeListPages, stats.freePages);
  std::printf("leaf fill: %.1f%%\nbranch fill: %.1f%%\n",
              100.0 * stats.leafFill, 100.0 * stats.branchFill);
}

}  // namespace varnel::cli
