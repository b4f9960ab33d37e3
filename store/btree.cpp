// Changes to the tree: inserts with direction-aware splits, deletes with
// merges, and the copy-on-write of the path that every change begins with.

#include <algorithm>
#include <cstring>

#include "btree.h"
#include "varnel.h"

namespace varnel {
namespace {

constexpr int kLeafMinimum = kLeafCapacity / 4;
constexpr int kBranchMinimum = kBranchCapacity / 4;

// Inserts `value` at `position` of an array holding `count` entries.
template <typename T>
void InsertAt(T* array, int count, int position, const T& value) {
  std::memmove(array + position + 1, array + position,
               sizeof(T) * size_t(count - position));
  array[position] = value;
}

template <typename T>
void RemoveAt(T* array, int count, int position) {
  std::memmove(array + position, array + position + 1,
               sizeof(T) * size_t(count - position - 1));
}

// Where to split n + 1 entries, the new one at `position`: the number of
// entries that stay on the left. Ascending inserts leave the new entry last
// on the left, descending ones first on the right, so later inserts of the
// same run land in the part that has room.
template <typename Direction>
int SplitPoint(Direction direction, int position, int n) {
  switch (direction) {
    case Direction::kAscending: return std::min(position + 1, n);
    case Direction::kDescending: return std::max(position, 1);
    case Direction::kUnknown: break;
  }
  return (n + 1) / 2;
}

// Where the first of `count` records goes in a leaf that a split or merge
// fills: a page that a run of inserts will fill keeps its room on the run's
// side, any other page half on each side.
template <typename Direction>
int FirstSlotFor(Direction direction, int count) {
  int room = kLeafCapacity - count;
  switch (direction) {
    case Direction::kAscending: return 0;
    case Direction::kDescending: return room;
    case Direction::kUnknown: break;
  }
  return room / 2;
}

// Most moves in a run of inserts or deletes are empty, and a call to
// memmove costs more than the test.
void MoveRecords(LeafRecord* to, const LeafRecord* from, int count) {
  if (count > 0) std::memmove(to, from, sizeof(LeafRecord) * size_t(count));
}

void FillLeaf(Page& leaf, const LeafRecord* records, int count, int first) {
  std::copy_n(records, count, leaf.leaf.records + first);
  leaf.header.first = uint8_t(first);
  leaf.header.count = uint16_t(count);
}

// Opens the slot for a new record at `position` of a leaf with room for it,
// and returns the slot. The records on the shorter side of it move by one
// towards their end of the page; when that end has no room, all the records
// first move to the middle, so that a run of inserts there does not move
// them all again at every insert. Inline, as the common case costs less
// than the registers that a call of its own saves.
[[gnu::always_inline]] inline LeafRecord* OpenSlot(Page& leaf, int position) {
  static_assert(kLeafCapacity <= UINT8_MAX, "a leaf's first slot is a byte");
  int count = leaf.header.count;
  int first = leaf.header.first;
  bool front = position < count - position;
  if (front ? first == 0 : first + count == kLeafCapacity) {
    // The side that moves takes the odd slot of the room.
    int room = kLeafCapacity - count;
    int middle = front ? (room + 1) / 2 : room / 2;
    MoveRecords(leaf.leaf.records + middle, leaf.leaf.records + first, count);
    first = middle;
  }
  LeafRecord* records = leaf.leaf.records + first;
  if (front) {
    MoveRecords(records - 1, records, position);
    --first;
  } else {
    MoveRecords(records + position + 1, records + position, count - position);
  }
  leaf.header.first = uint8_t(first);
  leaf.header.count = uint16_t(count + 1);
  return leaf.leaf.records + first + position;
}

// Closes the slot of the record at `position`: the records on the shorter
// side of it move by one into it.
void CloseSlot(Page& leaf, int position) {
  int count = leaf.header.count;
  LeafRecord* records = LeafRecords(leaf);
  if (position < count - 1 - position) {
    MoveRecords(records + 1, records, position);
    ++leaf.header.first;
  } else {
    MoveRecords(records + position, records + position + 1,
                count - 1 - position);
  }
  leaf.header.count = uint16_t(count - 1);
}

// Whether two of the sorted positions in [begin, end) of `at` are next to
// each other, as two inserts of one run are.
bool HasNeighbours(const int* at, int begin, int end) {
  for (int i = begin + 1; i < end; ++i)
    if (at[i] == at[i - 1] + 1) return true;
  return false;
}

// Where a full leaf splits when it takes two runs at once, as two runs that
// grow apart from a common start do. `all` holds its `count` records with
// the new one at `position`; that one and the `recent` inserts found among
// them then form two groups far apart, each with two neighbours in a row.
// Midway between the groups each run keeps a page with room, where a split
// at one run's insert point would leave the other run's records, and any
// neighbour's before them, in a part page that no run comes back to.
// Returns 0 for one run or none.
template <size_t kCount>
int SplitBetweenRuns(const uint64_t (&recent)[kCount], const LeafRecord* all,
                     int count, int position) {
  int at[kCount + 1] = {position};
  int found = 1;
  for (KeyCode key : recent) {
    const LeafRecord* hit = std::lower_bound(
        all, all + count, key,
        [](const LeafRecord& record, KeyCode k) { return record.key < k; });
    if (hit == all + count || hit->key != key) continue;
    int index = int(hit - all);
    InsertAt(at, found, int(std::upper_bound(at, at + found, index) - at),
             index);
    ++found;
  }
  int gap = 0;
  for (int i = 1; i < found; ++i)
    if (at[i] - at[i - 1] > at[gap + 1] - at[gap]) gap = i - 1;
  bool farApart = found > 1 && at[gap + 1] - at[gap] > int(kCount);
  if (!farApart || !HasNeighbours(at, 0, gap + 1) ||
      !HasNeighbours(at, gap + 1, found))
    return 0;
  return (at[gap] + at[gap + 1] + 1) / 2;
}

}  // namespace

void Btree::NoteAdded(int level, KeyCode key) {
  ++records_;
  NoteInsert(level, key);
}

void Btree::NoteInsert(int level, uint64_t what) {
  recent_[level][recentNext_[level]] = what;
  recentNext_[level] = (recentNext_[level] + 1) % kRecent;
}

bool Btree::IsRecent(int level, uint64_t what) const {
  return std::find(recent_[level], recent_[level] + kRecent, what) !=
         recent_[level] + kRecent;
}

Btree::Direction Btree::LeafDirection(int level, const Page& leaf,
                                      int position) const {
  int n = leaf.header.count;
  const LeafRecord* records = LeafRecords(leaf);
  if (position > 0 && IsRecent(level, records[position - 1].key))
    return Direction::kAscending;
  if (position < n && IsRecent(level, records[position].key))
    return Direction::kDescending;
  if (position == n) return Direction::kAscending;
  if (position == 0) return Direction::kDescending;
  return Direction::kUnknown;
}

Btree::Direction Btree::BranchDirection(int level, const Page& branch,
                                        int position) const {
  int n = branch.header.count;
  const PageNo* children = branch.branch.children;
  if (position > 0 && IsRecent(level, children[position - 1]))
    return Direction::kAscending;
  if (position < n && IsRecent(level, children[position]))
    return Direction::kDescending;
  if (position == n) return Direction::kAscending;
  if (position == 0) return Direction::kDescending;
  return Direction::kUnknown;
}

// Copies every committed page on the path, top down, so that each parent is
// already writable when its child's new page number is stored in it.
int Btree::CopyPath() {
  // A copy frees its original and takes a free page's buffer; in a damaged
  // file either may be the other leaf's.
  otherValid_ = false;
  for (int level = 0; level <= leafLevel(); ++level) {
    Level& step = PathAt(level);
    if (pager_->IsWritable(*step.page)) continue;
    Page* copy;
    int rc = pager_->MakeWritable(step.page, &copy);
    if (rc != VRN_OK) return rc;
    step.page = copy;
    if (level == 0) {
      root_ = copy->header.pageNo;
    } else {
      Level& parent = path_[level - 1];
      parent.page->branch.children[parent.index] = copy->header.pageNo;
    }
  }
  return VRN_OK;
}

int Btree::LocateStored(KeyCode key) {
  if (depth_ == 0) return VRN_NOT_FOUND;
  bool found;
  int rc = Locate(key, &found);
  if (rc != VRN_OK) return rc;
  return found ? VRN_OK : VRN_NOT_FOUND;
}

int Btree::Find(KeyCode key, int64_t data[2]) {
  int rc = LocateStored(key);
  if (rc != VRN_OK) return rc;
  KeyCode ignored;
  Emit(&ignored, data);
  return VRN_OK;
}

int Btree::Update(KeyCode key, const int64_t data[2]) {
  int rc = LocateStored(key);
  if (rc != VRN_OK) return rc;
  rc = MakePathWritable();
  if (rc != VRN_OK) return rc;
  Level& leaf = currentLeaf();
  LeafRecord& record = LeafRecords(*leaf.page)[leaf.index];
  record.data[0] = data[0];
  record.data[1] = data[1];
  return VRN_OK;
}

int Btree::InsertIntoEmpty(KeyCode key, const int64_t data[2]) {
  Page* leaf;
  int rc = pager_->Allocate(PageType::kLeaf, &leaf);
  if (rc != VRN_OK) return rc;
  leaf->leaf.records[0] = LeafRecord{key, {data[0], data[1]}};
  leaf->header.count = 1;
  root_ = leaf->header.pageNo;
  depth_ = 1;
  records_ = 1;
  pathValid_ = false;
  return VRN_OK;
}

int Btree::Insert(KeyCode key, const int64_t data[2]) {
  if (depth_ == 0) return InsertIntoEmpty(key, data);
  bool found;
  int rc = Locate(key, &found);
  if (rc != VRN_OK) return rc;
  if (found) return VRN_EXISTS;
  rc = MakePathWritable();
  if (rc != VRN_OK) return rc;
  int level = leafLevel();
  Level& leaf = currentLeaf();
  LeafRecord record{key, {data[0], data[1]}};
  if (leaf.page->header.count == kLeafCapacity) {
    bool passed;
    rc = PassToSibling(level, record, &passed);
    if (rc != VRN_OK || passed) return rc;
    return SplitLeaf(level, record);
  }
  *OpenSlot(*leaf.page, leaf.index) = record;
  NoteAdded(level, key);
  return VRN_OK;
}

// A new page of `page`'s type beside it, on its left or right, for a split.
int Btree::AllocateSibling(Page* page, bool freshOnLeft, Page** left,
                           Page** right, PageNo* fresh) {
  Page* created;
  int rc = pager_->Allocate(page->header.type, &created);
  if (rc != VRN_OK) return rc;
  *left = freshOnLeft ? created : page;
  *right = freshOnLeft ? page : created;
  *fresh = created->header.pageNo;
  return VRN_OK;
}

// The page beside the one that the path holds at `level`, `offset` children
// away in the same parent, checked as the path's own pages are; null when
// the parent has no child there.
int Btree::GetSibling(int level, int offset, Page** sibling) {
  *sibling = nullptr;
  Level& parent = path_[level - 1];
  int index = parent.index + offset;
  if (index < 0 || index >= parent.page->header.count) return VRN_OK;
  Page* other;
  int rc = pager_->Get(parent.page->branch.children[index], &other);
  if (rc != VRN_OK) return rc;
  if (other->header.type != PathAt(level).page->header.type ||
      other->header.count < 1)
    return VRN_CORRUPT;
  *sibling = other;
  return VRN_OK;
}

// A record that falls past either end of a full leaf goes into the sibling
// on that side when the sibling has room: a run of inserts that reaches a
// neighbour's records then fills the neighbour's page before it takes a new
// one. `passed` tells whether it went.
int Btree::PassToSibling(int level, const LeafRecord& record, bool* passed) {
  *passed = false;
  Level& step = PathAt(level);
  int n = step.page->header.count;
  if (level == 0 || (step.index != 0 && step.index != n)) return VRN_OK;
  bool toLeft = step.index == 0;
  Page* sibling;
  int rc = GetSibling(level, toLeft ? -1 : 1, &sibling);
  if (rc != VRN_OK || sibling == nullptr) return rc;
  int count = sibling->header.count;
  if (count == kLeafCapacity) return VRN_OK;
  rc = pager_->MakeWritable(sibling, &sibling);
  if (rc != VRN_OK) return rc;
  Level& parent = path_[level - 1];
  int index = parent.index + (toLeft ? -1 : 1);
  parent.page->branch.children[index] = sibling->header.pageNo;
  // The separator moves to the page's own records, so that keys between the
  // two follow the record, as the run does.
  const LeafRecord* records = LeafRecords(*step.page);
  *OpenSlot(*sibling, toLeft ? count : 0) = record;
  if (toLeft)
    parent.page->branch.keys[index] = records[0].key;
  else
    parent.page->branch.keys[parent.index] = records[n - 1].key + 1;
  *passed = true;
  NoteAdded(level, record.key);
  pathValid_ = false;
  return VRN_OK;
}

// Splits the full leaf on the path at `level` to make room for `record`. The
// part that takes the new record goes to a new page, so the page that the
// inserts keep hitting is the new one, and the parent sees them as a run too.
int Btree::SplitLeaf(int level, const LeafRecord& record) {
  Level& step = PathAt(level);
  Page* page = step.page;
  int n = kLeafCapacity;
  int position = step.index;
  LeafRecord all[kLeafCapacity + 1];
  const LeafRecord* records = LeafRecords(*page);
  std::copy_n(records, position, all);
  all[position] = record;
  std::copy_n(records + position, n - position, all + position + 1);

  Direction direction = LeafDirection(level, *page, position);
  int split = SplitBetweenRuns(recent_[level], all, n + 1, position);
  // No run heads for the records between two runs, so the separator may
  // fall anywhere between the parts.
  if (split > 0)
    direction = Direction::kUnknown;
  else
    split = SplitPoint(direction, position, n);
  bool freshOnLeft = position < split;
  Page* left;
  Page* right;
  PageNo fresh;
  int rc = AllocateSibling(page, freshOnLeft, &left, &right, &fresh);
  if (rc != VRN_OK) return rc;
  // The run goes on in the part that takes the new record.
  Direction leftRun = freshOnLeft ? direction : Direction::kUnknown;
  Direction rightRun = freshOnLeft ? Direction::kUnknown : direction;
  FillLeaf(*left, all, split, FirstSlotFor(leftRun, split));
  FillLeaf(*right, all + split, n + 1 - split,
           FirstSlotFor(rightRun, n + 1 - split));
  // Keys that fall between the two parts go where the run is heading.
  KeyCode separator = direction == Direction::kDescending
                          ? all[split - 1].key + 1
                          : all[split].key;
  NoteAdded(level, record.key);
  pathValid_ = false;
  return InsertChild(level - 1, separator, fresh, freshOnLeft);
}

int Btree::GrowRoot(KeyCode separator, PageNo child, bool onLeft) {
  if (depth_ >= kMaxDepth) return VRN_NO_MEMORY;
  Page* root;
  int rc = pager_->Allocate(PageType::kBranch, &root);
  if (rc != VRN_OK) return rc;
  root->branch.children[0] = onLeft ? child : root_;
  root->branch.children[1] = onLeft ? root_ : child;
  root->branch.keys[0] = separator;
  root->header.count = 2;
  root_ = root->header.pageNo;
  ++depth_;
  // Levels count from the root, so each level's recent inserts move down.
  std::memmove(recent_[1], recent_[0], sizeof(recent_[0]) * (kMaxDepth - 1));
  std::memmove(recentNext_ + 1, recentNext_,
               sizeof(recentNext_[0]) * (kMaxDepth - 1));
  recentNext_[0] = 0;
  NoteInsert(0, child);
  return VRN_OK;
}

// Adds `child` next to the page that the path holds below `level`: on its
// left or right, with `separator` between the two.
int Btree::InsertChild(int level, KeyCode separator, PageNo child,
                       bool onLeft) {
  if (level < 0) return GrowRoot(separator, child, onLeft);
  Level& step = path_[level];
  Page* page = step.page;
  int count = page->header.count;
  int position = onLeft ? step.index : step.index + 1;
  if (count == kBranchCapacity)
    return SplitBranch(level, position, separator, child);
  InsertAt(page->branch.keys, count - 1, step.index, separator);
  InsertAt(page->branch.children, count, position, child);
  page->header.count = uint16_t(count + 1);
  NoteInsert(level, child);
  return VRN_OK;
}

// A run of new children leaves the entries behind it, up to and including
// the new one at `position`, where no insert comes back: when the sibling on
// that side has room for all of them, they move there instead of into a
// part page of their own. `children` and `keys` hold the full branch at
// `level` with the new entry. `shifted` tells whether they moved.
int Btree::ShiftBehindRun(int level, Direction direction, int position,
                          const PageNo* children, const KeyCode* keys,
                          bool* shifted) {
  *shifted = false;
  if (level == 0 || direction == Direction::kUnknown) return VRN_OK;
  bool toLeft = direction == Direction::kAscending;
  int entries = kBranchCapacity + 1;
  int moving = toLeft ? position + 1 : entries - position;
  Page* sibling;
  int rc = GetSibling(level, toLeft ? -1 : 1, &sibling);
  if (rc != VRN_OK || sibling == nullptr) return rc;
  int count = sibling->header.count;
  if (count + moving > kBranchCapacity) return VRN_OK;
  rc = pager_->MakeWritable(sibling, &sibling);
  if (rc != VRN_OK) return rc;
  Level& parent = path_[level - 1];
  int siblingIndex = parent.index + (toLeft ? -1 : 1);
  parent.page->branch.children[siblingIndex] = sibling->header.pageNo;
  KeyCode& between = parent.page->branch.keys[toLeft ? siblingIndex
                                                     : parent.index];
  BranchBody& to = sibling->branch;
  BranchBody& from = path_[level].page->branch;
  int staying = entries - moving;
  // The separator between the two pages comes down between the moved
  // entries and the sibling's own; the one at the new edge goes up.
  if (toLeft) {
    to.keys[count - 1] = between;
    std::copy_n(keys, moving - 1, to.keys + count);
    std::copy_n(children, moving, to.children + count);
    between = keys[moving - 1];
    std::copy_n(children + moving, staying, from.children);
    std::copy_n(keys + moving, staying - 1, from.keys);
  } else {
    std::memmove(to.children + moving, to.children,
                 sizeof(PageNo) * size_t(count));
    std::memmove(to.keys + moving, to.keys, sizeof(KeyCode) * size_t(count - 1));
    std::copy_n(children + position, moving, to.children);
    std::copy_n(keys + position, moving - 1, to.keys);
    to.keys[moving - 1] = between;
    between = keys[position - 1];
    std::copy_n(children, staying, from.children);
    std::copy_n(keys, staying - 1, from.keys);
  }
  sibling->header.count = uint16_t(count + moving);
  path_[level].page->header.count = uint16_t(staying);
  *shifted = true;
  return VRN_OK;
}

int Btree::SplitBranch(int level, int position, KeyCode separator,
                       PageNo child) {
  Level& step = path_[level];
  Page* page = step.page;
  int n = kBranchCapacity;
  PageNo children[kBranchCapacity + 1];
  KeyCode keys[kBranchCapacity];
  std::copy_n(page->branch.children, n, children);
  std::copy_n(page->branch.keys, n - 1, keys);
  Direction direction = BranchDirection(level, *page, position);
  InsertAt(keys, n - 1, step.index, separator);
  InsertAt(children, n, position, child);
  NoteInsert(level, child);

  bool shifted;
  int rc = ShiftBehindRun(level, direction, position, children, keys, &shifted);
  if (rc != VRN_OK || shifted) return rc;
  int split = SplitPoint(direction, position, n);
  bool freshOnLeft = position < split;
  Page* left;
  Page* right;
  PageNo fresh;
  rc = AllocateSibling(page, freshOnLeft, &left, &right, &fresh);
  if (rc != VRN_OK) return rc;
  // keys[split - 1] moves up: it separates the two new pages.
  KeyCode up = keys[split - 1];
  std::copy_n(children, split, left->branch.children);
  std::copy_n(keys, split - 1, left->branch.keys);
  left->header.count = uint16_t(split);
  std::copy_n(children + split, n + 1 - split, right->branch.children);
  std::copy_n(keys + split, n - split, right->branch.keys);
  right->header.count = uint16_t(n + 1 - split);
  return InsertChild(level - 1, up, fresh, freshOnLeft);
}

int Btree::Remove(KeyCode key) {
  int rc = LocateStored(key);
  if (rc != VRN_OK) return rc;
  rc = MakePathWritable();
  if (rc != VRN_OK) return rc;
  Level& leaf = currentLeaf();
  CloseSlot(*leaf.page, leaf.index);
  --records_;
  if (leaf.page->header.count < kLeafMinimum) return Rebalance(leafLevel());
  return VRN_OK;
}

int Btree::ShrinkRoot() {
  Page* root = PathAt(0).page;
  bool isLeaf = depth_ == 1;
  if (isLeaf && root->header.count == 0) {
    pager_->Free(*root);
    Clear();
  } else if (!isLeaf && root->header.count == 1) {
    PageNo only = root->branch.children[0];
    pager_->Free(*root);
    root_ = only;
    --depth_;
    pathValid_ = false;
    std::memmove(recent_[0], recent_[1], sizeof(recent_[0]) * (kMaxDepth - 1));
    std::memmove(recentNext_, recentNext_ + 1,
                 sizeof(recentNext_[0]) * (kMaxDepth - 1));
  }
  return VRN_OK;
}

// Removes the page at `level` when it is empty, or merges it into a
// neighbour when both fit in one page; then looks at the parent.
int Btree::Rebalance(int level) {
  if (level == 0) return ShrinkRoot();
  Level& parent = path_[level - 1];
  Page* page = PathAt(level).page;
  int rc = VRN_OK;
  if (page->header.count == 0) {
    int index = parent.index;
    int count = parent.page->header.count;
    if (count > 1)
      RemoveAt(parent.page->branch.keys, count - 1, index > 0 ? index - 1 : 0);
    RemoveAt(parent.page->branch.children, count, index);
    parent.page->header.count = uint16_t(count - 1);
    pager_->Free(*page);
    pathValid_ = false;
  } else {
    rc = MergeWithSibling(level);
    if (rc != VRN_OK) return rc;
  }
  if (parent.page->header.count < kBranchMinimum) return Rebalance(level - 1);
  return VRN_OK;
}

int Btree::MergeWithSibling(int level) {
  Level& parent = path_[level - 1];
  int index = parent.index;
  int parentCount = parent.page->header.count;
  int sibling = index > 0 ? index - 1 : index + 1;
  Page* other;
  int rc = GetSibling(level, sibling - index, &other);
  if (rc != VRN_OK || other == nullptr) return rc;
  Page* page = PathAt(level).page;
  bool isLeaf = level == leafLevel();
  int total = page->header.count + other->header.count;
  if (total > (isLeaf ? kLeafCapacity : kBranchCapacity)) return VRN_OK;

  int leftIndex = std::min(index, sibling);
  Page* left = leftIndex == index ? page : other;
  Page* right = leftIndex == index ? other : page;
  int leftCount = left->header.count;
  rc = pager_->MakeWritable(left, &left);
  if (rc != VRN_OK) return rc;
  parent.page->branch.children[leftIndex] = left->header.pageNo;
  int rightCount = right->header.count;
  if (isLeaf) {
    // The left page's records stay where they are when the right page's
    // fit after them.
    int first = left->header.first + total <= kLeafCapacity
                    ? left->header.first
                    : 0;
    MoveRecords(left->leaf.records + first, LeafRecords(*left), leftCount);
    std::copy_n(LeafRecords(*right), rightCount,
                left->leaf.records + first + leftCount);
    left->header.first = uint8_t(first);
  } else {
    // The separator between the two comes down between their keys.
    left->branch.keys[leftCount - 1] = parent.page->branch.keys[leftIndex];
    std::copy_n(right->branch.keys, rightCount - 1,
                left->branch.keys + leftCount);
    std::copy_n(right->branch.children, rightCount,
                left->branch.children + leftCount);
  }
  left->header.count = uint16_t(total);
  RemoveAt(parent.page->branch.keys, parentCount - 1, leftIndex);
  RemoveAt(parent.page->branch.children, parentCount, leftIndex + 1);
  parent.page->header.count = uint16_t(parentCount - 1);
  pager_->Free(*right);
  pathValid_ = false;
  return VRN_OK;
}

}  // namespace varnel
