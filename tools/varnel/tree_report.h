// What check and stat both print of a verified tree, in the same words, so
// that the two account for the pages alike.
#ifndef VARNEL_TOOLS_VARNEL_TREE_REPORT_H_
#define VARNEL_TOOLS_VARNEL_TREE_REPORT_H_

#include "verify.h"

namespace varnel::cli {

// Prints the records, the depth, the pages by kind (meta, leaf, branch,
// free list and free, which add up to the total) and the leaf and branch
// fill, a line each.
void PrintTree(const TreeStats& stats);

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_TREE_REPORT_H_
