// The B+tree of fixed-size records over the pager. Leaves hold the records in
// key order; branches hold child pages and the separators between them.
//
// The tree keeps the path of its last descent, with the key range that each
// page on it covers, and the leaf that the path held before under the same
// parent. An operation whose key falls in either leaf's range starts there,
// beside the record that leaf last answered with, and one whose key falls in
// an ancestor's range re-descends from that ancestor only; traversal steps
// move along the same path.
//
// Splits follow the direction of the inserts that fill a page: a page that
// takes ascending keys at one place keeps what lies before it and leaves
// the rest; one that takes descending keys keeps what lies after. So runs of
// keys appended at either end or at a boundary between runs fill pages
// instead of leaving them half empty. A full leaf that takes two runs at
// once splits between them, and one whose new record falls past its first
// or last record passes it to the sibling on that side when that has room;
// a full branch hands the entries behind a run to the sibling on that side
// when they fit there.
#ifndef VARNEL_STORE_BTREE_H_
#define VARNEL_STORE_BTREE_H_

#include <cstdint>

#include "pager.h"
#include "varnel.h"

namespace varnel {

constexpr int kMaxDepth = 24;

class Btree {
 public:
  Btree(Pager* pager, PageNo root, uint32_t depth, uint64_t recordCount);

  PageNo root() const { return root_; }
  uint32_t depth() const { return depth_; }
  uint64_t recordCount() const { return records_; }
  void Clear();
  // Lets the pager bring its cache under budget, keeping the pages that the
  // tree holds on to between calls (its cached path). Returns what
  // Pager::Trim returns.
  int TrimCache() const;

  // Each returns VRN_OK or its own failure status, and VRN_CORRUPT or
  // VRN_IO_ERROR when a page cannot be read.
  int Find(KeyCode key, int64_t data[2]);                // VRN_NOT_FOUND
  int Insert(KeyCode key, const int64_t data[2]);        // VRN_EXISTS
  int Update(KeyCode key, const int64_t data[2]);        // VRN_NOT_FOUND
  int Remove(KeyCode key);                               // VRN_NOT_FOUND
  // The smallest (ascending) or largest record. VRN_NO_MORE when empty.
  int First(bool ascending, KeyCode* key, int64_t data[2]);
  // The record after (ascending) or before `from`, which need not be
  // stored. VRN_NO_MORE past the end.
  int Step(bool ascending, KeyCode from, KeyCode* key, int64_t data[2]);

 private:
  enum class Direction { kUnknown, kAscending, kDescending };
  // One page on the current path: the child (branch) or record (leaf) it
  // points at, and the inclusive range of keys that the page covers.
  struct Level {
    Page* page;
    int index;
    KeyCode low;
    KeyCode high;
    bool Covers(KeyCode key) const { return low <= key && key <= high; }
  };

  // cursor.cpp: descents and traversal.
  int LoadRoot();
  int Descend(int level, int index);
  void LeaveLeaf(int level);
  void SwapLeaves();
  bool HoldLeafFor(KeyCode key);
  int DescendTo(KeyCode key);
  int Locate(KeyCode key, bool* found);
  // Locate for a key that must be stored: VRN_NOT_FOUND otherwise.
  int LocateStored(KeyCode key);
  // The first record of the next leaf, the last of the previous one.
  int MoveToNextLeaf();
  int MoveToPrevLeaf();
  void Emit(KeyCode* key, int64_t data[2]) const {
    const Level& leaf = currentLeaf();
    const LeafRecord& record = LeafRecords(*leaf.page)[leaf.index];
    *key = record.key;
    data[0] = record.data[0];
    data[1] = record.data[1];
  }
  int leafLevel() const { return int(depth_) - 1; }
  Level& currentLeaf() { return leaves_[currentLeaf_]; }
  const Level& currentLeaf() const { return leaves_[currentLeaf_]; }
  const Level& otherLeaf() const { return leaves_[currentLeaf_ ^ 1]; }
  // The path's page at `level`, branch or leaf.
  Level& PathAt(int level) {
    return level == leafLevel() ? currentLeaf() : path_[level];
  }

  // btree.cpp: changes.
  // Every change copies top down, so a page of this transaction hangs only
  // from pages of this transaction: a writable leaf has a writable path.
  int MakePathWritable() {
    return pager_->IsWritable(*currentLeaf().page) ? VRN_OK : CopyPath();
  }
  int CopyPath();
  int InsertIntoEmpty(KeyCode key, const int64_t data[2]);
  int AllocateSibling(Page* page, bool freshOnLeft, Page** left, Page** right,
                      PageNo* fresh);
  int GetSibling(int level, int offset, Page** sibling);
  int PassToSibling(int level, const LeafRecord& record, bool* passed);
  int SplitLeaf(int level, const LeafRecord& record);
  int InsertChild(int level, KeyCode separator, PageNo child, bool onLeft);
  int ShiftBehindRun(int level, Direction direction, int position,
                     const PageNo* children, const KeyCode* keys,
                     bool* shifted);
  int SplitBranch(int level, int position, KeyCode separator, PageNo child);
  int GrowRoot(KeyCode separator, PageNo child, bool onLeft);
  int Rebalance(int level);
  int ShrinkRoot();
  int MergeWithSibling(int level);
  void NoteAdded(int level, KeyCode key);
  void NoteInsert(int level, uint64_t what);
  bool IsRecent(int level, uint64_t what) const;
  Direction LeafDirection(int level, const Page& leaf, int position) const;
  Direction BranchDirection(int level, const Page& branch,
                            int position) const;

  Pager* pager_;
  PageNo root_;
  uint32_t depth_;
  uint64_t records_;

  // The path's branches; its leaf is currentLeaf().
  Level path_[kMaxDepth];
  bool pathValid_ = false;
  // The path's leaf, and the one that the path held before it last moved to
  // a sibling under the same parent, with that one's child index there. The
  // other leaf counts only while the path does: every change to the tree's
  // shape drops the path. Going back to the other leaf flips the index into
  // leaves_, so the two calls of a pair of runs copy no levels.
  Level leaves_[2] = {};
  int currentLeaf_ = 0;
  int otherIndex_ = 0;
  bool otherValid_ = false;
  // The traversal continues from the path while the caller asks for the
  // record after the one it was last given.
  bool positioned_ = false;
  KeyCode positionKey_ = 0;

  // The last few keys (leaves) or child pages (branches) inserted per level,
  // from which a split tells the direction of the inserts.
  static constexpr int kRecent = 4;
  uint64_t recent_[kMaxDepth][kRecent] = {};
  int recentNext_[kMaxDepth] = {};
};

}  // namespace varnel

#endif  // VARNEL_STORE_BTREE_H_
