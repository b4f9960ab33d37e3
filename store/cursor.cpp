// Descents and traversal steps over the tree's current path.

#include <algorithm>
#include <climits>
#include <utility>

#include "btree.h"
#include "varnel.h"

namespace varnel {

Btree::Btree(Pager* pager, PageNo root, uint32_t depth, uint64_t recordCount)
    : pager_(pager), root_(root), depth_(depth), records_(recordCount) {}

void Btree::Clear() {
  root_ = kNoPage;
  depth_ = 0;
  records_ = 0;
  pathValid_ = false;
  positioned_ = false;
}

int Btree::TrimCache() const {
  Page* held[kMaxDepth + 1];
  size_t count = 0;
  if (pathValid_) {
    for (; count + 1 < depth_; ++count) held[count] = path_[count].page;
    held[count++] = currentLeaf().page;
    if (otherValid_) held[count++] = otherLeaf().page;
  }
  return pager_->Trim(std::span<Page* const>(held, count));
}

namespace {

// The first of `count` sorted entries whose key is above `key` (kAbove) or
// at or above it. The search halves the range without a
// branch on the keys, so its cost does not depend on predicting them.
template <bool kAbove, typename Entry, typename KeyOf>
int Search(const Entry* entries, int count, KeyCode key, KeyOf keyOf) {
  constexpr int kEntriesPerLine = int(64 / sizeof(Entry)) + 1;
  if (count == 0) return 0;
  const Entry* base = entries;
  for (int left = count; left > 1;) {
    int half = left / 2;
    // The next probe is a quarter of the range below or above this one; on a
    // page that is not in the processor's cache, fetching both while this
    // one is compared overlaps the misses that a search waits for in turn.
    // Close to the answer both lie on the probe's own cache line.
    if (half >= kEntriesPerLine) {
      __builtin_prefetch(&base[half / 2]);
      __builtin_prefetch(&base[half + half / 2]);
    }
    KeyCode probe = keyOf(base[half]);
    base += (kAbove ? probe <= key : probe < key) ? half : 0;
    left -= half;
  }
  KeyCode last = keyOf(*base);
  return int(base - entries) + int(kAbove ? last <= key : last < key);
}

int FirstSeparatorAbove(const Page& branch, KeyCode key) {
  return Search<true>(branch.branch.keys, branch.header.count - 1, key,
                      [](KeyCode separator) { return separator; });
}

KeyCode KeyOf(const LeafRecord& record) { return record.key; }

// A leaf's `count` records, from its first slot on.
struct LeafView {
  const LeafRecord* records;
  int count;
};

int FirstRecordAtOrAbove(LeafView leaf, KeyCode key) {
  return Search<false>(leaf.records, leaf.count, key, KeyOf);
}

// FirstRecordAtOrAbove for a key that lands beside `hint`, the leaf's last
// answer, as the next key of a run does: the answer is then the hint or
// one of its neighbours, and three comparisons find and confirm it. Any other
// key costs those more than a search.
int FirstRecordNear(LeafView leaf, KeyCode key, int hint) {
  const LeafRecord* records = leaf.records;
  int count = leaf.count;
  int at = std::clamp(hint, 0, count);
  if (at < count && records[at].key < key)
    ++at;
  else if (at > 0 && key <= records[at - 1].key)
    --at;
  bool answer = (at == 0 || records[at - 1].key < key) &&
                (at == count || key <= records[at].key);
  return answer ? at : FirstRecordAtOrAbove(leaf, key);
}

// A page on the path must have the type its level calls for and at least one
// entry; anything else means the file is damaged.
bool FitsLevel(const Page& page, bool isLeaf) {
  PageType wanted = isLeaf ? PageType::kLeaf : PageType::kBranch;
  return page.header.type == wanted && page.header.count >= 1;
}

}  // namespace

int Btree::LoadRoot() {
  Page* page;
  int rc = pager_->Get(root_, &page);
  if (rc != VRN_OK) return rc;
  if (!FitsLevel(*page, depth_ == 1)) return VRN_CORRUPT;
  PathAt(0) = Level{page, 0, 0, UINT64_MAX};
  otherValid_ = false;
  return VRN_OK;
}

int Btree::Descend(int level, int index) {
  Level& parent = path_[level];
  const BranchBody& branch = parent.page->branch;
  int last = parent.page->header.count - 1;
  parent.index = index;
  Page* child;
  int rc = pager_->Get(branch.children[index], &child);
  if (rc != VRN_OK) return rc;
  if (!FitsLevel(*child, level + 1 == leafLevel())) return VRN_CORRUPT;
  // A committed page points only at committed pages; one that reaches a
  // page of this transaction was listed as free by a damaged list.
  if (!pager_->IsWritable(*parent.page) && pager_->IsWritable(*child))
    return VRN_CORRUPT;
  KeyCode low = index > 0 ? branch.keys[index - 1] : parent.low;
  KeyCode high = index < last ? branch.keys[index] - 1 : parent.high;
  PathAt(level + 1) = Level{child, 0, low, high};
  return VRN_OK;
}

// Before the path leaves its leaf for one below `level`: a leaf under the
// same parent keeps the one it leaves as the other leaf; from higher up, the
// other leaf would hang from another parent.
void Btree::LeaveLeaf(int level) {
  otherValid_ = level + 1 == leafLevel();
  if (!otherValid_) return;
  currentLeaf_ ^= 1;
  otherIndex_ = path_[level].index;
}

// Flips which of the two leaves is the path's, so that neither is copied.
void Btree::SwapLeaves() {
  currentLeaf_ ^= 1;
  std::swap(path_[leafLevel() - 1].index, otherIndex_);
}

// Whether a leaf that the tree holds covers `key`; the path then holds it.
bool Btree::HoldLeafFor(KeyCode key) {
  if (!pathValid_) return false;
  if (currentLeaf().Covers(key)) return true;
  if (!otherValid_ || !otherLeaf().Covers(key)) return false;
  // Calls that go back and forth between two leaves of one parent, as those
  // of two runs that grow apart do, need no descent.
  SwapLeaves();
  return true;
}

// Takes the path to the leaf that covers `key`, down from the lowest page
// on it that covers the key, or from the root. Kept out of line, as the
// path that most calls do not take, so that Locate stays small.
[[gnu::noinline]] int Btree::DescendTo(KeyCode key) {
  int level = 0;
  if (pathValid_) {
    level = leafLevel();
    if (level > 0 && !currentLeaf().Covers(key)) {
      --level;
      while (level > 0 && !path_[level].Covers(key)) --level;
    }
    LeaveLeaf(level);
  } else {
    int rc = LoadRoot();
    if (rc != VRN_OK) return rc;
  }
  pathValid_ = false;
  for (; level < leafLevel(); ++level) {
    int rc = Descend(level, FirstSeparatorAbove(*path_[level].page, key));
    if (rc != VRN_OK) return rc;
  }
  pathValid_ = true;
  return VRN_OK;
}

int Btree::Locate(KeyCode key, bool* found) {
  positioned_ = false;
  // A leaf that the path kept holds the key next to its last answer, when
  // the calls follow a run.
  bool kept = HoldLeafFor(key);
  if (!kept) {
    int rc = DescendTo(key);
    if (rc != VRN_OK) return rc;
  }
  Level& leaf = currentLeaf();
  LeafView view{LeafRecords(*leaf.page), leaf.page->header.count};
  int index = kept ? FirstRecordNear(view, key, leaf.index)
                   : FirstRecordAtOrAbove(view, key);
  leaf.index = index;
  *found = index < view.count && view.records[index].key == key;
  return VRN_OK;
}

int Btree::MoveToNextLeaf() {
  int level = leafLevel() - 1;
  while (level >= 0 &&
         path_[level].index + 1 >= path_[level].page->header.count)
    --level;
  if (level < 0) return VRN_NO_MORE;
  LeaveLeaf(level);
  int rc = Descend(level, path_[level].index + 1);
  for (++level; rc == VRN_OK && level < leafLevel(); ++level)
    rc = Descend(level, 0);
  if (rc != VRN_OK) return rc;
  currentLeaf().index = 0;
  return VRN_OK;
}

int Btree::MoveToPrevLeaf() {
  int level = leafLevel() - 1;
  while (level >= 0 && path_[level].index == 0) --level;
  if (level < 0) return VRN_NO_MORE;
  LeaveLeaf(level);
  int rc = Descend(level, path_[level].index - 1);
  for (++level; rc == VRN_OK && level < leafLevel(); ++level)
    rc = Descend(level, path_[level].page->header.count - 1);
  if (rc != VRN_OK) return rc;
  Level& last = currentLeaf();
  last.index = last.page->header.count - 1;
  return VRN_OK;
}

int Btree::First(bool ascending, KeyCode* key, int64_t data[2]) {
  positioned_ = false;
  if (depth_ == 0) return VRN_NO_MORE;
  pathValid_ = false;
  int rc = LoadRoot();
  for (int level = 0; rc == VRN_OK && level < leafLevel(); ++level)
    rc = Descend(level, ascending ? 0 : path_[level].page->header.count - 1);
  if (rc != VRN_OK) return rc;
  Level& leaf = currentLeaf();
  leaf.index = ascending ? 0 : leaf.page->header.count - 1;
  pathValid_ = true;
  Emit(key, data);
  positioned_ = true;
  positionKey_ = *key;
  return VRN_OK;
}

int Btree::Step(bool ascending, KeyCode from, KeyCode* key, int64_t data[2]) {
  if (depth_ == 0) return VRN_NO_MORE;
  if (!(positioned_ && pathValid_ && positionKey_ == from)) {
    bool found;
    int rc = Locate(from, &found);
    if (rc != VRN_OK) return rc;
    // Stand just before (ascending) or after the answer, then step onto it.
    Level& leaf = currentLeaf();
    if (ascending && !found) --leaf.index;
  }
  positioned_ = false;
  // A step that stays in its leaf only moves the index.
  Level& leaf = currentLeaf();
  int next = leaf.index + (ascending ? 1 : -1);
  int rc = VRN_OK;
  if (next >= 0 && next < leaf.page->header.count)
    leaf.index = next;
  else
    rc = ascending ? MoveToNextLeaf() : MoveToPrevLeaf();
  if (rc != VRN_OK) {
    if (rc != VRN_NO_MORE) pathValid_ = false;
    return rc;
  }
  Emit(key, data);
  positioned_ = true;
  positionKey_ = *key;
  return VRN_OK;
}

}  // namespace varnel
