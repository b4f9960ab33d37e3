// Descents and traversal steps over the tree's current path.

#include <climits>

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
  Page* held[kMaxDepth];
  size_t count = pathValid_ ? depth_ : 0;
  for (size_t level = 0; level < count; ++level)
    held[level] = path_[level].page;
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

// Whether child `index` of `branch`, which covers `key`, covers it too.
bool ChildCovers(const Page& branch, int index, KeyCode key) {
  int last = branch.header.count - 1;
  const KeyCode* keys = branch.branch.keys;
  return index >= 0 && index <= last && (index == 0 || keys[index - 1] <= key) &&
         (index == last || key < keys[index]);
}

int FirstRecordAtOrAbove(const Page& leaf, KeyCode key) {
  return Search<false>(leaf.leaf.records, leaf.header.count, key,
                       [](const LeafRecord& record) { return record.key; });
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
  path_[0] = Level{page, 0, 0, UINT64_MAX};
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
  KeyCode low = index > 0 ? branch.keys[index - 1] : parent.low;
  KeyCode high = index < last ? branch.keys[index] - 1 : parent.high;
  path_[level + 1] = Level{child, 0, low, high};
  return VRN_OK;
}

int Btree::Locate(KeyCode key, bool* found) {
  positioned_ = false;
  int level = 0;
  int guess = -1;
  if (pathValid_) {
    // A lookup or change of the record just added or found needs no search.
    Level& leaf = path_[leafLevel()];
    if (leaf.index >= 0 && leaf.index < leaf.page->header.count &&
        leaf.page->leaf.records[leaf.index].key == key) {
      *found = true;
      return VRN_OK;
    }
    level = leafLevel();
    while (level > 0 && (key < path_[level].low || key > path_[level].high))
      --level;
    // Lookups that go back and forth between two leaves of one parent, as
    // those of two runs that grow apart do, find the leaf they left before
    // without a search.
    if (level + 1 == leafLevel()) {
      guess = leftLeaf_;
      leftLeaf_ = path_[level].index;
    }
  } else {
    int rc = LoadRoot();
    if (rc != VRN_OK) return rc;
  }
  pathValid_ = false;
  for (; level < leafLevel(); ++level) {
    const Page& branch = *path_[level].page;
    int index = ChildCovers(branch, guess, key)
                    ? guess
                    : FirstSeparatorAbove(branch, key);
    guess = -1;
    int rc = Descend(level, index);
    if (rc != VRN_OK) return rc;
  }
  Level& leaf = path_[leafLevel()];
  const LeafRecord* records = leaf.page->leaf.records;
  int count = leaf.page->header.count;
  leaf.index = FirstRecordAtOrAbove(*leaf.page, key);
  *found = leaf.index < count && records[leaf.index].key == key;
  pathValid_ = true;
  return VRN_OK;
}

void Btree::Emit(KeyCode* key, int64_t data[2]) const {
  const Level& leaf = path_[leafLevel()];
  const LeafRecord& record = leaf.page->leaf.records[leaf.index];
  *key = record.key;
  data[0] = record.data[0];
  data[1] = record.data[1];
}

int Btree::MoveNext() {
  Level& leaf = path_[leafLevel()];
  if (leaf.index + 1 < leaf.page->header.count) {
    ++leaf.index;
    return VRN_OK;
  }
  int level = leafLevel() - 1;
  while (level >= 0 &&
         path_[level].index + 1 >= path_[level].page->header.count)
    --level;
  if (level < 0) return VRN_NO_MORE;
  int rc = Descend(level, path_[level].index + 1);
  for (++level; rc == VRN_OK && level < leafLevel(); ++level)
    rc = Descend(level, 0);
  if (rc != VRN_OK) return rc;
  path_[leafLevel()].index = 0;
  return VRN_OK;
}

int Btree::MovePrev() {
  Level& leaf = path_[leafLevel()];
  if (leaf.index > 0) {
    --leaf.index;
    return VRN_OK;
  }
  int level = leafLevel() - 1;
  while (level >= 0 && path_[level].index == 0) --level;
  if (level < 0) return VRN_NO_MORE;
  int rc = Descend(level, path_[level].index - 1);
  for (++level; rc == VRN_OK && level < leafLevel(); ++level)
    rc = Descend(level, path_[level].page->header.count - 1);
  if (rc != VRN_OK) return rc;
  Level& last = path_[leafLevel()];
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
  Level& leaf = path_[leafLevel()];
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
    Level& leaf = path_[leafLevel()];
    if (ascending && !found) --leaf.index;
  }
  positioned_ = false;
  int rc = ascending ? MoveNext() : MovePrev();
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
