// The free lists. A commit lists the pages it does not use in two lists: the
// free list, which allocations take from, and the recent list, which holds
// what the commits since the free list was last used up have freed. Pages
// are so reused oldest first: the long runs that a large commit frees are
// taken before the scattered pages that each small commit after it frees,
// and a commit whose pages lie in a few runs writes them in a few calls,
// which the disk syncs many times faster than scattered pages.
//
// Committed list pages never change: a transaction reads the free list from
// its head only as far as its allocations need, and the recent list's head
// page only to add to it; its commit writes what it read and did not use, with
// what it freed, to new pages in front of the part it did not read. A commit
// so reads and writes list pages in proportion to what it allocates and
// frees, not to the size of the lists.

#include <algorithm>

#include "pager.h"
#include "varnel.h"

namespace varnel {

// `rest` is what the page before it (or the meta) says this page and the
// ones after it hold. The counts of a list with a cycle cannot all add up,
// unless the cycle runs through empty pages only; those are caught by
// `walked`, the pages read so far, since no list is longer than the file.
int Pager::CheckListPage(PageNo at, uint32_t rest, size_t walked, Page** page) {
  if (walked >= committed_.pageCount) return VRN_CORRUPT;
  int rc = Get(at, page);
  if (rc != VRN_OK) return rc;
  const Page& list = **page;
  uint32_t count = list.header.count;
  PageNo next = list.header.next;
  if (list.header.type != PageType::kFreeList || list.freeList.total != rest ||
      count > rest || (next == kNoPage && count != rest) ||
      (next != kNoPage && (next < kMetaPages || next >= committed_.pageCount)))
    return VRN_CORRUPT;
  std::vector<PageNo> entries(list.freeList.pages, list.freeList.pages + count);
  std::sort(entries.begin(), entries.end());
  bool outOfRange =
      !entries.empty() &&
      (entries.front() < kMetaPages || entries.back() >= committed_.pageCount);
  // A page the transaction has taken from the other list is listed twice.
  bool taken = std::any_of(entries.begin(), entries.end(),
                           [this](PageNo pageNo) { return ours_.Contains(pageNo); });
  if (outOfRange || taken ||
      std::adjacent_find(entries.begin(), entries.end()) != entries.end())
    return VRN_CORRUPT;
  return VRN_OK;
}

namespace {

constexpr PageNo kLongRun = 32;

// Which free pages allocations take first: runs of at least kLongRun pages,
// then the rest, each lowest first: a large commit that takes most of what
// is free then writes it front to back, and the start of the file fills
// before its end, whose free tail can then be given back.
bool TakenBefore(const FreeRun& a, const FreeRun& b) {
  bool aLong = a.length >= kLongRun;
  bool bLong = b.length >= kLongRun;
  if (aLong != bLong) return aLong;
  return a.start < b.start;
}

// `pages` ascending. A page listed twice starts a second run, and is then
// handed out twice, which Allocate reports as a damaged file.
std::vector<FreeRun> RunsOf(const std::vector<PageNo>& pages) {
  std::vector<FreeRun> runs;
  for (PageNo pageNo : pages) {
    if (!runs.empty() && runs.back().start + runs.back().length == pageNo)
      ++runs.back().length;
    else
      runs.push_back(FreeRun{pageNo, 1});
  }
  return runs;
}

void AppendPages(const std::vector<FreeRun>& runs, std::vector<PageNo>* pages) {
  for (const FreeRun& run : runs)
    for (PageNo i = 0; i < run.length; ++i) pages->push_back(run.start + i);
}

// The runs of `pages`, ascending, in the order allocations take them.
std::vector<FreeRun> RunsInTakingOrder(const std::vector<PageNo>& pages) {
  std::vector<FreeRun> runs = RunsOf(pages);
  std::sort(runs.begin(), runs.end(), TakenBefore);
  return runs;
}

// The runs of `pages` with the one to take first at the back.
std::vector<FreeRun> ReusableRuns(std::vector<PageNo> pages) {
  std::sort(pages.begin(), pages.end());
  std::vector<FreeRun> runs = RunsInTakingOrder(pages);
  std::reverse(runs.begin(), runs.end());
  return runs;
}

// `pages` ascending, in the order allocations take them.
std::vector<PageNo> InTakingOrder(const std::vector<PageNo>& pages) {
  std::vector<PageNo> ordered;
  ordered.reserve(pages.size());
  AppendPages(RunsInTakingOrder(pages), &ordered);
  return ordered;
}

size_t ListPagesFor(size_t entries) {
  return (entries + kFreeListCapacity - 1) / kFreeListCapacity;
}

}  // namespace

std::vector<PageNo> Pager::ReusablePages() const {
  std::vector<PageNo> pages;
  AppendPages(reusable_, &pages);
  return pages;
}

// The page itself is committed: it becomes free with this commit.
void Pager::TakeListPage(const Page& page, UnreadList* list,
                         std::vector<PageNo>* entries) {
  ++listPagesRead_;
  entries->insert(entries->end(), page.freeList.pages,
                  page.freeList.pages + page.header.count);
  FreeCommitted(list->next, page.header.commit);
  list->rest -= page.header.count;
  list->next = page.header.next;
}

int Pager::ReadListPage(UnreadList* list, std::vector<PageNo>* entries) {
  Page* page;
  int rc = CheckListPage(list->next, list->rest, listPagesRead_, &page);
  if (rc != VRN_OK) return rc;
  TakeListPage(*page, list, entries);
  return VRN_OK;
}

// Once the free list is used up, what recent commits freed takes its place,
// and then what the held lists gave back.
int Pager::RefillReusable() {
  if (free_.next == kNoPage) std::swap(free_, recent_);
  if (free_.next == kNoPage) {
    TakeReleased();
    return VRN_OK;
  }
  std::vector<PageNo> pages = ReusablePages();
  int rc = ReadListPage(&free_, &pages);
  if (rc != VRN_OK) return rc;
  reusable_ = ReusableRuns(std::move(pages));
  return VRN_OK;
}

bool Pager::CanRefill() const {
  return free_.next != kNoPage || recent_.next != kNoPage ||
         !released_.empty();
}

void Pager::TakeReleased() {
  std::vector<PageNo> pages = ReusablePages();
  pages.insert(pages.end(), released_.begin(), released_.end());
  released_.clear();
  reusable_ = ReusableRuns(std::move(pages));
}

int Pager::ReadWholeList(UnreadList* list, std::vector<PageNo>* entries) {
  while (list->next != kNoPage) {
    int rc = ReadListPage(list, entries);
    if (rc != VRN_OK) return rc;
  }
  return VRN_OK;
}

// Reads a committed list without taking it; `walked` list pages were read
// before it.
int Pager::WalkList(UnreadList list, size_t walked,
                    std::vector<PageNo>* entries,
                    std::vector<PageNo>* listPages) {
  while (list.next != kNoPage) {
    Page* page;
    int rc = CheckListPage(list.next, list.rest, walked++, &page);
    if (rc != VRN_OK) return rc;
    entries->insert(entries->end(), page->freeList.pages,
                    page->freeList.pages + page->header.count);
    listPages->push_back(list.next);
    list.rest -= page->header.count;
    list.next = page->header.next;
  }
  return VRN_OK;
}

// The question put to the reader table at the open. No reader that
// registers later reads a commit before this base, so what the table says
// of those commits holds for the whole transaction.
int Pager::AskOldestReader() {
  oldest_ = committed_.commit;
  if (readers_ != nullptr) {
    int rc =
        readers_->OldestVisible(committed_.commit, &oldest_, &readersLive_);
    if (rc != VRN_OK) return rc;
  }
  readerLags_ = oldest_ < committed_.commit;
  return VRN_OK;
}

// Whether a live reader reads a commit from `writtenFrom` to before
// `freedBy`. Only readers beside the oldest one cost a look at the table.
int Pager::ReaderWithin(CommitId writtenFrom, CommitId freedBy, bool* found) {
  *found = freedBy > oldest_ && writtenFrom <= oldest_;
  if (freedBy <= oldest_ || *found || readers_ == nullptr) return VRN_OK;
  return readers_->ReadsWithin(writtenFrom, freedBy, found);
}

// A held list whose pages no live reader can reach is free again: the
// newest free pages, taken after the recent list and listed by this commit
// as the pages it frees were before readers could be there.
int Pager::ReleaseHeld() {
  for (HeldList& held : heldLists_) {
    if (held.list.next == kNoPage) continue;
    bool reached;
    int rc = ReaderWithin(held.writtenFrom, held.freedBy, &reached);
    if (rc != VRN_OK) return rc;
    if (reached) continue;
    rc = ReadWholeList(&held.list, &released_);
    if (rc != VRN_OK) return rc;
    held = HeldList{};
  }
  // What the last commit itself freed, in its meta.
  if (heldInMeta_.empty()) return VRN_OK;
  bool reached;
  int rc = ReaderWithin(heldInMetaFrom_, committed_.commit, &reached);
  if (rc != VRN_OK) return rc;
  if (!reached) {
    released_.insert(released_.end(), heldInMeta_.begin(), heldInMeta_.end());
    heldInMeta_.clear();
  }
  return VRN_OK;
}

// The readers come first: the list pages read next are freed, and go
// apart when the oldest reader reaches them.
int Pager::LoadFreeList() {
  int rc = AskOldestReader();
  if (rc == VRN_OK && reusable_.empty()) rc = RefillReusable();
  if (rc != VRN_OK) return rc;
  return ReleaseHeld();
}

// T keeps the last commit intact until its own is durable, but takes
// nothing from it: the pages its tree and lists use, and those it holds for
// readers, are held back, and T's own pages are the lowest page numbers that
// they leave, then those past the end. So what T costs follows what the last
// commit holds and what T writes, never the page count that a meta claims.
int Pager::DropCommittedTree() {
  int rc = AskOldestReader();
  if (rc != VRN_OK) return rc;
  std::vector<PageNo> held;
  rc = CollectCommittedPages(&held);
  if (rc != VRN_OK) return rc;
  bool reached;
  rc = ReaderWithin(heldInMetaFrom_, committed_.commit, &reached);
  if (rc != VRN_OK) return rc;
  if (reached) held.insert(held.end(), heldInMeta_.begin(), heldInMeta_.end());
  heldInMeta_.clear();
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  held_ = std::move(held);
  heldPassed_ = 0;
  free_ = recent_ = UnreadList{};
  for (HeldList& list : heldLists_) list = HeldList{};
  reusable_.clear();
  pending_.clear();
  pinned_.clear();
  pendingFrom_ = pinnedFrom_ = kCommitLimit;
  pageCount_ = kMetaPages;
  changed_ = true;
  return VRN_OK;
}

// A reader of the last commit may still read the pages that T held back
// past its own end: they are held for readers like the rest, and the pages
// between them, free at the last commit, are listed as free.
void Pager::PassHeldBack() {
  for (; heldPassed_ < held_.size(); ++heldPassed_) {
    while (pageCount_ < held_[heldPassed_]) recycled_.push_back(pageCount_++);
    FreeCommitted(pageCount_++, 0);
  }
}

// Pages of a committed list, and its entries when `entries`; a damaged
// part is lost already, so nothing below it is held back.
int Pager::CollectListPages(UnreadList list, bool entries,
                            std::vector<PageNo>* held) {
  for (size_t walked = 0; list.next != kNoPage; ++walked) {
    Page* page;
    int rc = CheckListPage(list.next, list.rest, walked, &page);
    if (rc == VRN_CORRUPT) return VRN_OK;
    if (rc != VRN_OK) return rc;
    held->push_back(list.next);
    if (entries)
      held->insert(held->end(), page->freeList.pages,
                   page->freeList.pages + page->header.count);
    list.rest -= page->header.count;
    list.next = page->header.next;
  }
  return VRN_OK;
}

// The pages of the last commit's lists, of the held lists' entries that a
// live reader may reach, and of its tree: the branches
// are read, the leaves only named by the branches above them. A part that
// is damaged is lost already, so nothing below it is held back; an I/O
// error fails, as the part it hides may be in use.
int Pager::CollectCommittedPages(std::vector<PageNo>* held) {
  for (UnreadList list : {free_, recent_}) {
    int rc = CollectListPages(list, false, held);
    if (rc != VRN_OK) return rc;
  }
  for (const HeldList& list : heldLists_) {
    bool reached;
    int rc = ReaderWithin(list.writtenFrom, list.freedBy, &reached);
    if (rc == VRN_OK) rc = CollectListPages(list.list, reached, held);
    if (rc != VRN_OK) return rc;
  }
  auto inFile = [this](PageNo pageNo) {
    return pageNo >= kMetaPages && pageNo < committed_.pageCount;
  };
  std::vector<PageNo> level;
  if (committed_.root != kNoPage) level.push_back(committed_.root);
  PageSet read;  // a damaged tree may name a branch twice
  for (uint32_t depth = 1; !level.empty(); ++depth) {
    for (PageNo pageNo : level)
      if (inFile(pageNo)) held->push_back(pageNo);
    if (depth >= committed_.depth) break;
    std::vector<PageNo> below;
    for (PageNo pageNo : level) {
      if (!inFile(pageNo) || read.Contains(pageNo)) continue;
      read.Add(pageNo);
      Page* page;
      int rc = Get(pageNo, &page);
      if (rc == VRN_CORRUPT) continue;
      if (rc != VRN_OK) return rc;
      if (page->header.type != PageType::kBranch) continue;
      below.insert(below.end(), page->branch.children,
                   page->branch.children + page->header.count);
    }
    level = std::move(below);
  }
  return VRN_OK;
}

// Free pages at the end of the file leave the new commit's page count, and
// the lists. Only after the lists' own pages are allocated: a page allocated
// past the shortened end could be one the last commit uses. A page that a
// list page still holds is not among the entries, so the tail stops there.
// A free tail of up to twice the growth step stays: a file that gave back
// what its next commits need again would change size, and pay for a full
// sync, at nearly every commit. So it would beside readers that come and
// go, whatever its size: each that lags behind a commit holds back what the
// commit frees, and the file grows by it. Both lists ascending.
void Pager::DropFreeTail(std::vector<PageNo>* free,
                         std::vector<PageNo>* recent) {
  auto isTail = [](const std::vector<PageNo>& list, PageNo pageNo) {
    return !list.empty() && list.back() == pageNo;
  };
  // Walks down from the last page, popping whichever list holds it.
  std::vector<PageNo> freeTail, recentTail;
  PageNo end = pageCount_;
  while (end > kMetaPages) {
    if (isTail(*free, end - 1))
      freeTail.push_back(free->back()), free->pop_back();
    else if (isTail(*recent, end - 1))
      recentTail.push_back(recent->back()), recent->pop_back();
    else
      break;
    --end;
  }
  PageNo run = pageCount_ - end;
  PageNo step = TailStep();
  PageNo kept = run <= 2 * step ? run : step;
  pageCount_ -= run - kept;
  // The kept part of the tail goes back to the lists it came from.
  for (auto [tail, list] : {std::pair{&freeTail, free}, {&recentTail, recent}})
    for (auto pageNo = tail->rbegin(); pageNo != tail->rend(); ++pageNo)
      if (*pageNo < pageCount_) list->push_back(*pageNo);
}

PageNo Pager::TailStep() const {
  PageNo step = GrowthStep(pageCount_);
  return readersLive_ ? std::max(step, kLeastStepBesideReaders) : step;
}

// How many pages at the file's end `free` and the lists' pages `listPages`
// hold, both ascending.
PageNo Pager::FreeTailOf(const std::vector<PageNo>& free,
                         const std::vector<PageNo>& listPages) const {
  auto holds = [](const std::vector<PageNo>& pages, PageNo pageNo) {
    return std::binary_search(pages.begin(), pages.end(), pageNo);
  };
  PageNo end = pageCount_;
  while (end > kMetaPages &&
         (holds(free, end - 1) || holds(listPages, end - 1)))
    --end;
  return pageCount_ - end;
}

// Commits take from the front of the free list only, so pages listed, and
// list pages lying, at the file's end may never be read again, and the free
// tail there never given back. Every kTailCheckEvery commits with no reader
// behind its base, a writer walks the rest of both lists, and takes them
// whole when that frees more of the end than DropFreeTail keeps: their
// entries are then its own to list, and their pages are freed with it.
int Pager::TakeListsAtTail() {
  bool unread = free_.next != kNoPage || recent_.next != kNoPage;
  if (readerLags_ || !unread || txn_ % kTailCheckEvery != 0) return VRN_OK;
  std::vector<PageNo> free = ReusablePages();
  for (const auto* more : {&recycled_, &released_})
    free.insert(free.end(), more->begin(), more->end());
  std::vector<PageNo> listPages;
  for (UnreadList list : {free_, recent_}) {
    int rc = WalkList(list, listPagesRead_ + listPages.size(), &free,
                      &listPages);
    if (rc != VRN_OK) return rc;
  }
  std::sort(free.begin(), free.end());
  std::sort(listPages.begin(), listPages.end());
  if (FreeTailOf(free, listPages) <= 2 * TailStep()) return VRN_OK;
  std::vector<PageNo> pages = ReusablePages();
  int rc = ReadWholeList(&free_, &pages);
  if (rc == VRN_OK) rc = ReadWholeList(&recent_, &pages);
  if (rc != VRN_OK) return rc;
  reusable_ = ReusableRuns(std::move(pages));
  return VRN_OK;
}

int Pager::CollectFreePages(FreeSpace* pages) {
  pages->free = ReusablePages();
  for (const auto* more : {&recycled_, &pending_, &pinned_, &released_})
    pages->free.insert(pages->free.end(), more->begin(), more->end());
  pages->freedFromLastCommit = pending_;
  pages->freedFromLastCommit.insert(pages->freedFromLastCommit.end(),
                                    pinned_.begin(), pinned_.end());
  pages->listPages.clear();
  for (UnreadList list : {free_, recent_}) {
    int rc = WalkList(list, listPagesRead_ + pages->listPages.size(),
                      &pages->free, &pages->listPages);
    if (rc != VRN_OK) return rc;
  }
  size_t notHeld = pages->free.size();
  pages->free.insert(pages->free.end(), heldInMeta_.begin(),
                     heldInMeta_.end());
  for (const HeldList& held : heldLists_) {
    int rc = WalkList(held.list, listPagesRead_ + pages->listPages.size(),
                      &pages->free, &pages->listPages);
    if (rc != VRN_OK) return rc;
  }
  pages->held = uint32_t(pages->free.size() - notHeld);
  return VRN_OK;
}

// A commit adds what it freed to the recent list's head page while that has
// room, rather than begin a page of its own: small commits would otherwise
// leave a list page each.
int Pager::ReadRecentHead(std::vector<PageNo>* entries) {
  if (recent_.next == kNoPage) return VRN_OK;
  Page* page;
  int rc = CheckListPage(recent_.next, recent_.rest, listPagesRead_, &page);
  if (rc != VRN_OK) return rc;
  if (page->header.count < kFreeListCapacity)
    TakeListPage(*page, &recent_, entries);
  return VRN_OK;
}

// Lays `entries` out in `pages`, in order, in front of the unread part of
// the committed list; returns the new list.
UnreadList Pager::LayOutList(const std::vector<PageNo>& entries,
                             std::span<Page* const> pages,
                             UnreadList unread) {
  size_t next = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    Page& page = *pages[i];
    size_t take = std::min(entries.size() - next, size_t(kFreeListCapacity));
    std::copy_n(entries.begin() + long(next), take, page.freeList.pages);
    page.freeList.total = uint32_t(entries.size() - next) + unread.rest;
    next += take;
    page.header.count = uint16_t(take);
    page.header.next =
        i + 1 < pages.size() ? pages[i + 1]->header.pageNo : unread.next;
  }
  if (pages.empty()) return unread;
  return UnreadList{pages[0]->header.pageNo,
                    uint32_t(entries.size()) + unread.rest};
}

// What a commit lists, split between the lists: the free list keeps what
// was free at the last commit, the recent list takes what the held lists
// gave back, except for pages in runs of at least kLongRun pages counting
// both, which the free list takes. The recent list so holds back scattered
// pages only, and the long runs that a large commit frees, such as one that
// empties the tree, are taken first. Both ascending.
FreeLists Pager::SplitFreeLists(const std::vector<PageNo>& recentHead) const {
  FreeLists lists;
  lists.free = ReusablePages();
  lists.free.insert(lists.free.end(), recycled_.begin(), recycled_.end());
  lists.recent = recentHead;
  lists.recent.insert(lists.recent.end(), released_.begin(), released_.end());
  std::sort(lists.free.begin(), lists.free.end());
  std::sort(lists.recent.begin(), lists.recent.end());
  std::vector<PageNo> all;
  all.reserve(lists.free.size() + lists.recent.size());
  std::merge(lists.free.begin(), lists.free.end(), lists.recent.begin(),
             lists.recent.end(), std::back_inserter(all));
  std::vector<FreeRun> longRuns = RunsOf(all);
  std::erase_if(longRuns,
                [](const FreeRun& run) { return run.length < kLongRun; });
  if (longRuns.empty()) return lists;
  auto inLongRun = [&longRuns](PageNo pageNo) {
    auto after = std::upper_bound(
        longRuns.begin(), longRuns.end(), pageNo,
        [](PageNo at, const FreeRun& run) { return at < run.start; });
    return after != longRuns.begin() && pageNo - (after - 1)->start <
                                            (after - 1)->length;
  };
  std::vector<PageNo> scattered;
  for (PageNo pageNo : lists.recent)
    (inLongRun(pageNo) ? lists.free : scattered).push_back(pageNo);
  lists.recent = std::move(scattered);
  std::sort(lists.free.begin(), lists.free.end());
  return lists;
}

namespace {

// A held list, as far as choosing one for more pages goes: as the lists are,
// and then as the groups that join them make them.
struct HeldChoice {
  bool empty;
  CommitId freedBy;
  CommitId keptFor;
};
using HeldChoices = std::array<HeldChoice, kHeldLists>;

// The held list that a group joins. A list is taken back only once no live
// reader lies in its span, so a list that took pages at every commit beside
// readers that come and go would never be: a list takes pages only until
// another one can, and then comes back as the readers of its span close.
//  1. What the oldest live reader reaches joins the list kept for that
//     reader, which holds it as long as the reader lives anyway, or else the
//     newest list kept for none, which from then on is kept for it: so a
//     long reader's pages lie in one list, and once another reader is the
//     oldest, that list takes no more.
//  2. Otherwise an empty list.
//  3. Otherwise the newest list kept for no reader, or failing those, the
//     newest not kept for the oldest one.
int HeldListFor(bool oldestReaches, CommitId oldest,
                const HeldChoices& lists) {
  auto newestWhere = [&](auto eligible) {
    int newest = -1;
    for (int i = 0; i < kHeldLists; ++i) {
      const HeldChoice& list = lists[size_t(i)];
      if (list.empty || !eligible(list)) continue;
      if (newest < 0 || list.freedBy > lists[size_t(newest)].freedBy)
        newest = i;
    }
    return newest;
  };
  auto keptForNone = [](const HeldChoice& list) { return list.keptFor == 0; };
  int chosen = -1;
  if (oldestReaches) {
    chosen = newestWhere(
        [&](const HeldChoice& list) { return list.keptFor == oldest; });
    if (chosen < 0) chosen = newestWhere(keptForNone);
  }
  for (int i = 0; chosen < 0 && i < kHeldLists; ++i)
    if (lists[size_t(i)].empty) chosen = i;
  if (chosen < 0) chosen = newestWhere(keptForNone);
  if (chosen < 0)
    chosen = newestWhere(
        [&](const HeldChoice& list) { return list.keptFor != oldest; });
  // Only a file whose lists name one reader twice leaves none.
  return chosen < 0 ? 0 : chosen;
}

}  // namespace

// What this commit adds to each held list: what the last commit freed,
// when a reader still holds it back, what this one freed that the oldest
// live reader reaches, and the rest of what it freed when its meta has no
// room for it.
Pager::HeldGroups Pager::GroupHeld() const {
  HeldGroups groups;
  bool inMeta = pending_.size() <= size_t(kInlineHeld);
  if (heldInMeta_.empty() && pinned_.empty() && inMeta) return groups;
  HeldChoices lists;
  for (size_t i = 0; i < lists.size(); ++i) {
    const HeldList& held = heldLists_[i];
    lists[i] = {held.list.next == kNoPage, held.freedBy, held.keptFor};
  }
  auto join = [&](const std::vector<PageNo>& pages, CommitId writtenFrom,
                  CommitId freedBy) {
    if (pages.empty()) return;
    bool oldestReaches = readerLags_ && writtenFrom <= oldest_;
    auto i = size_t(HeldListFor(oldestReaches, oldest_, lists));
    HeldChoice& list = lists[i];
    if (oldestReaches) list.keptFor = oldest_;
    list.empty = false;
    list.freedBy = std::max(list.freedBy, freedBy);
    HeldGroup& group = groups[i];
    group.pages.insert(group.pages.end(), pages.begin(), pages.end());
    group.writtenFrom = std::min(group.writtenFrom, writtenFrom);
    group.freedBy = std::max(group.freedBy, freedBy);
    group.keptFor = list.keptFor;
  };
  join(heldInMeta_, heldInMetaFrom_, committed_.commit);
  join(pinned_, pinnedFrom_, txn_);
  if (!inMeta) join(pending_, pendingFrom_, txn_);
  for (HeldGroup& group : groups)
    std::sort(group.pages.begin(), group.pages.end());
  return groups;
}

// What this commit freed waits, since a reader of the last commit may see
// it: in the meta when it fits, tagged with the commit, else in a held
// list; `pages` are the new list pages for the groups, in their order, each
// laid out in front of its list.
void Pager::HoldPending(const HeldGroups& groups, std::span<Page* const> pages,
                        Meta* meta) {
  bool inMeta = pending_.size() <= size_t(kInlineHeld);
  meta->freed = inMeta ? pending_ : std::vector<PageNo>{};
  std::sort(meta->freed.begin(), meta->freed.end());
  meta->freedWrittenFrom = meta->freed.empty() ? 0 : pendingFrom_;
  for (int i = 0; i < kHeldLists; ++i) {
    HeldList held = heldLists_[size_t(i)];
    const HeldGroup& group = groups[size_t(i)];
    size_t count = ListPagesFor(group.pages.size());
    if (count > 0) {
      bool empty = held.list.next == kNoPage;
      held.list = LayOutList(group.pages, pages.first(count), held.list);
      held.freedBy = std::max(held.freedBy, group.freedBy);
      held.writtenFrom = empty ? group.writtenFrom
                               : std::min(held.writtenFrom, group.writtenFrom);
      held.keptFor = group.keptFor;
    }
    pages = pages.subspan(count);
    meta->held[size_t(i)] = held;
  }
}

// Writes the lists anew in front of their unread parts. The new list pages
// come from pages that were free at the last commit or lie past its end, so
// that a crash before the meta is written leaves that commit intact.
int Pager::BuildFreeLists(Meta* meta) {
  int rc = TakeListsAtTail();
  if (rc != VRN_OK) return rc;
  std::vector<PageNo> recentHead;
  rc = ReadRecentHead(&recentHead);
  if (rc != VRN_OK) return rc;
  // Each allocation changes what is listed, so the split is made again until
  // there are pages enough for it.
  std::vector<Page*> listPages;
  FreeLists lists;
  HeldGroups held;
  size_t heldCount;
  for (;;) {
    lists = SplitFreeLists(recentHead);
    held = GroupHeld();
    heldCount = 0;
    for (const HeldGroup& group : held)
      heldCount += ListPagesFor(group.pages.size());
    size_t needed = ListPagesFor(lists.free.size()) +
                    ListPagesFor(lists.recent.size()) + heldCount;
    if (listPages.size() >= needed) break;
    while (listPages.size() < needed) {
      Page* page;
      rc = Allocate(PageType::kFreeList, &page);
      if (rc != VRN_OK) return rc;
      listPages.push_back(page);
    }
  }
  if (!readerLags_) DropFreeTail(&lists.free, &lists.recent);
  // Pages left over after the tail went hold no entries, at the free list's end.
  auto heldPages = listPages.end() - long(heldCount);
  auto recentPages = heldPages - long(ListPagesFor(lists.recent.size()));
  // In the order the next transaction takes them: it reads the free list
  // from its first page only as far as its allocations need.
  UnreadList freeList = LayOutList(InTakingOrder(lists.free),
                                   {listPages.begin(), recentPages}, free_);
  UnreadList recentList =
      LayOutList(lists.recent, {recentPages, heldPages}, recent_);
  HoldPending(held, {heldPages, listPages.end()}, meta);
  meta->freeListHead = freeList.next;
  meta->freeCount = freeList.rest;
  meta->recentListHead = recentList.next;
  meta->recentCount = recentList.rest;
  return VRN_OK;
}

}  // namespace varnel
