// The free list. Its committed pages never change: a transaction reads them
// from the head only as far as its allocations need, and its commit writes
// what it did not use, with what it freed, to new pages in front of the part
// it did not read. A commit so reads and writes list pages in proportion to
// what it allocates and frees, not to the size of the list.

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
  if (outOfRange ||
      std::adjacent_find(entries.begin(), entries.end()) != entries.end())
    return VRN_CORRUPT;
  return VRN_OK;
}

int Pager::ReadListPage() {
  Page* page;
  int rc = CheckListPage(listNext_, listRest_, listPagesRead_, &page);
  if (rc != VRN_OK) return rc;
  ++listPagesRead_;
  const Page& list = *page;
  reusable_.insert(reusable_.end(), list.freeList.pages,
                   list.freeList.pages + list.header.count);
  // Lowest pages first: allocation pops from the back.
  std::sort(reusable_.rbegin(), reusable_.rend());
  // The page itself is committed: it becomes free with this commit.
  pending_.push_back(listNext_);
  listRest_ -= list.header.count;
  listNext_ = list.header.next;
  return VRN_OK;
}

int Pager::LoadFreeList() {
  if (listNext_ == kNoPage || !reusable_.empty()) return VRN_OK;
  return ReadListPage();
}

void Pager::DropCommittedTree() {
  int rc = VRN_OK;
  while (rc == VRN_OK && listNext_ != kNoPage) rc = ReadListPage();
  if (rc != VRN_OK) reusable_.clear();
  listNext_ = kNoPage;
  listRest_ = 0;
  PageSet free;
  for (PageNo pageNo : reusable_) free.Add(pageNo);
  pending_.clear();
  for (PageNo pageNo = kMetaPages; pageNo < committed_.pageCount; ++pageNo)
    if (!free.Contains(pageNo)) pending_.push_back(pageNo);
  changed_ = true;
}

// Free pages at the end of the file leave the new commit's page count, and
// its list. Only after the list's own pages are allocated: a page allocated
// past the shortened end could be one the last commit uses. A page that a
// list page still holds is not among the entries, so the tail stops there.
// A free tail of up to twice the growth step stays: a file that gave back
// what its next commits need again would change size, and pay for a full
// sync, at nearly every commit.
void Pager::DropFreeTail(std::vector<PageNo>* entries) {
  size_t run = 0;
  while (run < entries->size() &&
         (*entries)[entries->size() - 1 - run] == pageCount_ - 1 - run)
    ++run;
  size_t step = GrowthStep(pageCount_);
  if (run <= 2 * step) return;
  size_t drop = run - step;
  entries->resize(entries->size() - drop);
  pageCount_ -= PageNo(drop);
}

size_t Pager::FreeEntryCount() const {
  return reusable_.size() + recycled_.size() + pending_.size();
}

int Pager::CollectFreePages(FreeSpace* pages) {
  pages->free.clear();
  pages->free.insert(pages->free.end(), reusable_.begin(), reusable_.end());
  pages->free.insert(pages->free.end(), recycled_.begin(), recycled_.end());
  pages->free.insert(pages->free.end(), pending_.begin(), pending_.end());
  pages->freedFromLastCommit = pending_;
  pages->listPages.clear();
  uint32_t rest = listRest_;
  for (PageNo at = listNext_; at != kNoPage;) {
    Page* page;
    int rc = CheckListPage(at, rest, listPagesRead_ + pages->listPages.size(),
                           &page);
    if (rc != VRN_OK) return rc;
    pages->free.insert(pages->free.end(), page->freeList.pages,
                       page->freeList.pages + page->header.count);
    pages->listPages.push_back(at);
    rest -= page->header.count;
    at = page->header.next;
  }
  return VRN_OK;
}

// Lays the entries out in new list pages, in front of the committed pages
// not read. The new pages come from pages that were free at the last commit
// or lie past its end, so that a crash before the meta is written leaves
// that commit intact.
int Pager::BuildFreeList(Meta* meta) {
  std::vector<Page*> listPages;
  for (;;) {
    size_t needed =
        (FreeEntryCount() + kFreeListCapacity - 1) / kFreeListCapacity;
    if (listPages.size() >= needed) break;
    Page* page;
    int rc = Allocate(PageType::kFreeList, &page);
    if (rc != VRN_OK) return rc;
    listPages.push_back(page);
  }
  std::vector<PageNo> entries;
  entries.reserve(FreeEntryCount());
  entries.insert(entries.end(), reusable_.begin(), reusable_.end());
  entries.insert(entries.end(), recycled_.begin(), recycled_.end());
  entries.insert(entries.end(), pending_.begin(), pending_.end());
  std::sort(entries.begin(), entries.end());
  DropFreeTail(&entries);
  size_t next = 0;
  for (size_t i = 0; i < listPages.size(); ++i) {
    Page& page = *listPages[i];
    size_t take = std::min(entries.size() - next, size_t(kFreeListCapacity));
    std::copy_n(entries.begin() + long(next), take, page.freeList.pages);
    page.freeList.total = uint32_t(entries.size() - next) + listRest_;
    next += take;
    page.header.count = uint16_t(take);
    page.header.next =
        i + 1 < listPages.size() ? listPages[i + 1]->header.pageNo : listNext_;
  }
  meta->freeListHead =
      listPages.empty() ? listNext_ : listPages[0]->header.pageNo;
  meta->freeCount = uint32_t(entries.size()) + listRest_;
  return VRN_OK;
}

}  // namespace varnel
