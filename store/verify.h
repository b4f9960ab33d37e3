// The verifier: walks the whole file that a database uses and checks it.
#ifndef VARNEL_STORE_VERIFY_H_
#define VARNEL_STORE_VERIFY_H_

#include <string>

#include "btree.h"
#include "pager.h"

namespace varnel {

struct TreeStats {
  uint64_t records = 0;
  uint32_t depth = 0;
  uint32_t pages = 0;  // in the file, metas included
  uint32_t leaves = 0;
  uint32_t branches = 0;
  uint32_t freePages = 0;  // free, or free once this transaction commits
  uint32_t heldPages = 0;  // of those, held in case a reader reaches them
  uint32_t freeListPages = 0;  // the committed free list's own pages
  double leafFill = 0;     // records held / records the leaves could hold
  double branchFill = 0;   // children held / children the branches could hold
};

// Checks that every page from 2 on is reachable exactly once or free exactly
// once, that keys are in strict order within and across pages, that every
// separator bounds its subtrees, that the record count matches, and that
// every page read passes its checksum. Returns VRN_OK, or the status of the
// first fault with `problem` saying where it is ("page 17: ...").
int VerifyDatabase(Pager& pager, const Btree& tree, TreeStats* stats,
                   std::string* problem);

}  // namespace varnel

#endif  // VARNEL_STORE_VERIFY_H_
