/*
 * Walks the tree depth first from its root, then goes through the free lists, and marks the pages
 * it meets in one shared set: a page met twice fails at its second visit, and a last sweep finds a
 * page never met. The free list is collected before the walk because the walk asks which pages
 * were freed from the last commit. The first fault ends the run and leaves the statistics as far
 * as they had come.
 */
#include "verify.h"

#include <vector>

#include "page_set.h"
#include "varnel.h"

namespace varnel {
namespace {

// Zero pages give 0 instead of a division by zero, as for the branches of a tree that is a single
// leaf.
double Fill(uint64_t held, uint32_t pages, int capacity) {
  uint64_t room = uint64_t(pages) * uint64_t(capacity);
  return room ? double(held) / double(room) : 0;
}

class Verifier {
 public:
  Verifier(Pager& pager, TreeStats* stats, std::string* problem)
      : pager_(pager),
        stats_(stats),
        problem_(problem),
        pageCount_(pager.pageCount()) {}

  int CollectFree();
  int Tree(const Btree& tree);
  int FreePages();
  int Unaccounted();

 private:
  int Node(PageNo pageNo, uint32_t level, KeyCode low, KeyCode high);
  int Leaf(PageNo pageNo, const Page& page, KeyCode low, KeyCode high);
  int Branch(const Page& page, uint32_t level, KeyCode low, KeyCode high);
  int Claim(PageNo pageNo, const char* role);
  int Fault(PageNo pageNo, const std::string& what, int rc = VRN_CORRUPT) {
    *problem_ = "page " + std::to_string(pageNo) + ": " + what;
    return rc;
  }

  Pager& pager_;
  const Btree* tree_ = nullptr;
  TreeStats* stats_;
  std::string* problem_;
  // The pages reached so far, in blocks for the parts of the file reached:
  // a page count that only a meta claims costs nothing here.
  PageNo pageCount_;
  PageSet seen_;
  FreeSpace free_;
  // Holds the same numbers as the list in free_, as a set, so that Node can look a page up without
  // a scan.
  PageSet freedFromLastCommit_;
  uint32_t depth_ = 0;
  uint64_t children_ = 0;
  // These two carry the last key from leaf to leaf, so the order check crosses page borders. The
  // flag is needed because 0 is itself a possible first key.
  bool havePrevious_ = false;
  KeyCode previous_ = 0;
};

// Marks a page before its children are visited, so a cycle of child pointers in a damaged file
// ends as "reached twice" instead of endless recursion. The range check comes first, so that no
// wild number enters the set or reaches the pager.
int Verifier::Claim(PageNo pageNo, const char* role) {
  if (pageNo < kMetaPages || pageNo >= pageCount_)
    return Fault(pageNo, std::string(role) + " page number out of range");
  if (seen_.Contains(pageNo))
    return Fault(pageNo, std::string(role) + " page reached twice");
  seen_.Add(pageNo);
  return VRN_OK;
}

int Verifier::CollectFree() {
  int rc = pager_.CollectFreePages(&free_);
  if (rc != VRN_OK)
    return Fault(pager_.committed().freeListHead, "free list unreadable", rc);
  for (PageNo pageNo : free_.freedFromLastCommit)
    freedFromLastCommit_.Add(pageNo);
  return VRN_OK;
}

int Verifier::Tree(const Btree& tree) {
  tree_ = &tree;
  depth_ = tree.depth();
  stats_->depth = depth_;
  stats_->pages = pager_.pageCount();
  // Node recurses once per level, so this bound on the depth also bounds the stack that a damaged
  // meta can make it use.
  if (depth_ > kMaxDepth) return Fault(tree.root(), "tree deeper than allowed");
  // With depth 0 there is no root to read; the meta must then count 0 records to pass the
  // comparison below.
  if (depth_ > 0) {
    int rc = Node(tree.root(), 0, 0, UINT64_MAX);
    if (rc != VRN_OK) return rc;
  }
  if (stats_->records != tree.recordCount())
    return Fault(tree.root(), "the tree holds " +
                                  std::to_string(stats_->records) +
                                  " records, the meta counts " +
                                  std::to_string(tree.recordCount()));
  stats_->leafFill = Fill(stats_->records, stats_->leaves, kLeafCapacity);
  stats_->branchFill = Fill(children_, stats_->branches, kBranchCapacity);
  return VRN_OK;
}

int Verifier::Node(PageNo pageNo, uint32_t level, KeyCode low, KeyCode high) {
  int rc = Claim(pageNo, "tree");
  if (rc != VRN_OK) return rc;
  Page* page;
  rc = pager_.Get(pageNo, &page);
  if (rc != VRN_OK)
    return Fault(pageNo, "unreadable: bad checksum, page number or type", rc);
  // Levels count from 0 at the root: with depth 3, levels 0 and 1 must be branches and level 2
  // leaves, which forces all leaves to the same depth.
  bool leafLevel = level + 1 == depth_;
  PageType wanted = leafLevel ? PageType::kLeaf : PageType::kBranch;
  if (page->header.type != wanted)
    return Fault(pageNo, leafLevel ? "a leaf was expected" : "a branch was expected");
  if (page->header.count < 1) return Fault(pageNo, "page holds no entries");
  if (pager_.IsWritable(*page) && freedFromLastCommit_.Contains(pageNo))
    return Fault(pageNo,
                 "a page of the running transaction lies where the last "
                 "commit can reach");
  if (!leafLevel) return Branch(*page, level, low, high);
  rc = Leaf(pageNo, *page, low, high);
  if (rc != VRN_OK) return rc;
  // The walk holds no page of its own between leaves, only the tree's.
  rc = tree_->TrimCache();
  if (rc != VRN_OK) return Fault(pageNo, "cache could not write pages", rc);
  return VRN_OK;
}

int Verifier::Leaf(PageNo pageNo, const Page& page, KeyCode low,
                   KeyCode high) {
  ++stats_->leaves;
  const LeafRecord* records = LeafRecords(page);
  for (int i = 0; i < page.header.count; ++i) {
    KeyCode key = records[i].key;
    // An equal key fails too, so duplicates are caught within a leaf and between neighbours.
    if (havePrevious_ && key <= previous_)
      return Fault(pageNo, "keys out of order at record " + std::to_string(i));
    if (key < low || key > high)
      return Fault(pageNo, "record " + std::to_string(i) +
                               " lies outside the range its parent gives");
    havePrevious_ = true;
    previous_ = key;
  }
  stats_->records += page.header.count;
  return VRN_OK;
}

int Verifier::Branch(const Page& page, uint32_t level, KeyCode low,
                     KeyCode high) {
  ++stats_->branches;
  int count = page.header.count;
  children_ += uint64_t(count);
  // A copy: the page may leave the cache while its subtrees are walked.
  const BranchBody body = page.branch;
  PageNo pageNo = page.header.pageNo;
  if (level == 0 && count < 2) return Fault(pageNo, "root branch with one child");
  for (int i = 0; i + 1 < count; ++i) {
    KeyCode key = body.keys[i];
    // A separator equal to low would leave the first child an empty range, and a key of 0 would
    // wrap in the subtraction below; equal neighbours would do the same to a middle child.
    if (key <= low || key > high || (i > 0 && key <= body.keys[i - 1]))
      return Fault(pageNo, "separator " + std::to_string(i) +
                               " out of order or out of range");
  }
  for (int i = 0; i < count; ++i) {
    // A separator is the lowest key its right-hand child may hold. With low 0, high 99 and
    // separators 10 and 40, the three children get 0 to 9, 10 to 39 and 40 to 99, both ends
    // included.
    KeyCode childLow = i > 0 ? body.keys[i - 1] : low;
    KeyCode childHigh = i + 1 < count ? body.keys[i] - 1 : high;
    int rc = Node(body.children[i], level + 1, childLow, childHigh);
    if (rc != VRN_OK) return rc;
  }
  return VRN_OK;
}

// Runs after the tree walk, so a page that is both in use and listed as free is reported here as a
// free page reached twice.
int Verifier::FreePages() {
  for (PageNo pageNo : free_.free) {
    int rc = Claim(pageNo, "free");
    if (rc != VRN_OK) return rc;
  }
  for (PageNo pageNo : free_.listPages) {
    int rc = Claim(pageNo, "free-list");
    if (rc != VRN_OK) return rc;
  }
  stats_->freePages = uint32_t(free_.free.size());
  stats_->heldPages = free_.held;
  stats_->freeListPages = uint32_t(free_.listPages.size());
  return VRN_OK;
}

// Depends on the tree and the free lists having been claimed in full; run earlier, it would report
// good pages. It names the lowest unclaimed page.
int Verifier::Unaccounted() {
  for (PageNo pageNo = kMetaPages; pageNo < pageCount_; ++pageNo)
    if (!seen_.Contains(pageNo))
      return Fault(pageNo, "neither reachable nor free");
  return VRN_OK;
}

}  // namespace

int VerifyDatabase(Pager& pager, const Btree& tree, TreeStats* stats,
                   std::string* problem) {
  *stats = TreeStats{};
  Verifier verifier(pager, stats, problem);
  int rc = verifier.CollectFree();
  if (rc == VRN_OK) rc = verifier.Tree(tree);
  if (rc == VRN_OK) rc = verifier.FreePages();
  if (rc == VRN_OK) rc = verifier.Unaccounted();
  return rc;
}

}  // namespace varnel
