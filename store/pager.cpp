#include "pager.h"

#include <algorithm>
#include <cstring>

#include "varnel.h"

namespace varnel {
namespace {

constexpr size_t kChunkPages = 256;  // buffers come in 1 MiB chunks

uint64_t OffsetOf(PageNo pageNo) { return uint64_t(pageNo) * kPageSize; }

}  // namespace

void EncodeMeta(const Meta& meta, PageNo slot, Page* page) {
  std::memset(page, 0, kPageSize);
  page->header.pageNo = slot;
  page->header.commit = meta.commit;
  page->header.type = PageType::kMeta;
  MetaBody& body = page->meta;
  body.magic = kMagic;
  body.version = kVersion;
  body.pageSize = kPageSize;
  std::memcpy(body.layout, meta.layout, sizeof(body.layout));
  body.root = meta.root;
  body.depth = meta.depth;
  body.pageCount = meta.pageCount;
  body.freeListHead = meta.freeListHead;
  body.freeCount = meta.freeCount;
  body.recordCount = meta.recordCount;
  SealPage(*page);
}

int DecodeMeta(const Page& page, PageNo slot, Meta* meta) {
  const MetaBody& body = page.meta;
  if (page.header.checksum != PageChecksum(page)) return VRN_CORRUPT;
  if (page.header.type != PageType::kMeta || page.header.pageNo != slot)
    return VRN_CORRUPT;
  if (body.magic != kMagic || body.version != kVersion ||
      body.pageSize != kPageSize)
    return VRN_CORRUPT;
  bool empty = body.root == kNoPage;
  if (body.pageCount < kMetaPages || empty != (body.depth == 0) ||
      (!empty && (body.root < kMetaPages || body.root >= body.pageCount)) ||
      (body.freeListHead != kNoPage &&
       (body.freeListHead < kMetaPages || body.freeListHead >= body.pageCount)))
    return VRN_CORRUPT;
  meta->commit = page.header.commit;
  std::memcpy(meta->layout, body.layout, sizeof(meta->layout));
  meta->root = body.root;
  meta->depth = body.depth;
  meta->pageCount = body.pageCount;
  meta->freeListHead = body.freeListHead;
  meta->freeCount = body.freeCount;
  meta->recordCount = body.recordCount;
  return VRN_OK;
}

Pager::Pager(std::unique_ptr<File> file, const Meta& committed, bool writable)
    : file_(std::move(file)),
      committed_(committed),
      writable_(writable),
      txn_(committed.commit + 1),
      pageCount_(committed.pageCount),
      cache_(committed.pageCount, nullptr) {
  fileSize_ = OffsetOf(pageCount_);
  const void* base;
  if (file_->Map(fileSize_, &base) == VRN_OK) {
    map_ = static_cast<Page*>(const_cast<void*>(base));
    mappedPages_ = pageCount_;
  }
}

Pager::~Pager() = default;

Page* Pager::NewBuffer() {
  if (spareBuffers_.empty()) {
    chunks_.push_back(std::make_unique<Page[]>(kChunkPages));
    for (size_t i = kChunkPages; i-- > 0;)
      spareBuffers_.push_back(&chunks_.back()[i]);
  }
  Page* page = spareBuffers_.back();
  spareBuffers_.pop_back();
  return page;
}

void Pager::ReleaseBuffer(PageNo pageNo) {
  Page* page = cache_[pageNo];
  if (page == nullptr) return;
  if (!IsMapped(page)) spareBuffers_.push_back(page);
  cache_[pageNo] = nullptr;
}

int Pager::LoadFreeList() {
  if (freeListLoaded_) return VRN_OK;
  reusable_.clear();
  freeListPages_.clear();
  uint32_t seen = 0;
  for (PageNo at = committed_.freeListHead; at != kNoPage;) {
    // A list longer than the file has a cycle in it.
    if (freeListPages_.size() >= committed_.pageCount) return VRN_CORRUPT;
    Page* page;
    int rc = Get(at, &page);
    if (rc != VRN_OK) return rc;
    if (page->header.type != PageType::kFreeList) return VRN_CORRUPT;
    for (int i = 0; i < page->header.count; ++i) {
      PageNo free = page->freeList.pages[i];
      if (free < kMetaPages || free >= committed_.pageCount)
        return VRN_CORRUPT;
      reusable_.push_back(free);
    }
    seen += page->header.count;
    freeListPages_.push_back(at);
    at = page->header.next;
    if (at != kNoPage && (at < kMetaPages || at >= committed_.pageCount))
      return VRN_CORRUPT;
  }
  if (seen != committed_.freeCount) return VRN_CORRUPT;
  // Lowest pages first: allocation pops from the back. A page listed twice
  // would be handed out twice.
  std::sort(reusable_.rbegin(), reusable_.rend());
  if (std::adjacent_find(reusable_.begin(), reusable_.end()) != reusable_.end())
    return VRN_CORRUPT;
  pending_ = freeListPages_;
  freeListLoaded_ = true;
  return VRN_OK;
}

void Pager::DropCommittedTree() {
  if (LoadFreeList() != VRN_OK) reusable_.clear();
  freeListLoaded_ = true;
  std::vector<bool> isFree(committed_.pageCount, false);
  for (PageNo pageNo : reusable_) isFree[pageNo] = true;
  pending_.clear();
  for (PageNo pageNo = kMetaPages; pageNo < committed_.pageCount; ++pageNo) {
    if (!isFree[pageNo]) pending_.push_back(pageNo);
    ReleaseBuffer(pageNo);
  }
  changed_ = true;
}

int Pager::CollectFreePages(std::vector<PageNo>* pages) {
  int rc = LoadFreeList();
  if (rc != VRN_OK) return rc;
  pages->clear();
  pages->insert(pages->end(), reusable_.begin(), reusable_.end());
  pages->insert(pages->end(), recycled_.begin(), recycled_.end());
  pages->insert(pages->end(), pending_.begin(), pending_.end());
  return VRN_OK;
}

int Pager::Get(PageNo pageNo, Page** page) {
  if (pageNo < kMetaPages || pageNo >= pageCount_) return VRN_CORRUPT;
  if (cache_[pageNo] != nullptr) {
    *page = cache_[pageNo];
    return VRN_OK;
  }
  // Pages past the committed end exist only in the cache.
  if (pageNo >= committed_.pageCount) return VRN_CORRUPT;
  if (map_ != nullptr) return CheckAndCache(pageNo, map_ + pageNo, page);
  Page* buffer = NewBuffer();
  int rc = file_->ReadAt(OffsetOf(pageNo), buffer, kPageSize);
  if (rc == VRN_OK) rc = CheckAndCache(pageNo, buffer, page);
  if (rc != VRN_OK) spareBuffers_.push_back(buffer);
  return rc;
}

int Pager::CheckAndCache(PageNo pageNo, Page* buffer, Page** page) {
  int rc = CheckPage(*buffer, pageNo, committed_.commit);
  if (rc == VRN_OK && buffer->header.type == PageType::kMeta) rc = VRN_CORRUPT;
  if (rc != VRN_OK) return rc;
  cache_[pageNo] = buffer;
  *page = buffer;
  return VRN_OK;
}

void Pager::Stamp(Page& page, PageNo pageNo, PageType type) {
  page.header = PageHeader{};
  page.header.pageNo = pageNo;
  page.header.commit = txn_;
  page.header.type = type;
}

int Pager::TakeFreePage(PageNo* pageNo) {
  std::vector<PageNo>& from = recycled_.empty() ? reusable_ : recycled_;
  if (!from.empty()) {
    *pageNo = from.back();
    from.pop_back();
    return VRN_OK;
  }
  if (pageCount_ == UINT32_MAX) return VRN_NO_MEMORY;
  // The cache grows first: if that throws, the page count has not moved.
  cache_.push_back(nullptr);
  *pageNo = pageCount_++;
  return VRN_OK;
}

int Pager::Allocate(PageType type, Page** page) {
  if (poisoned_ != VRN_OK) return poisoned_;
  PageNo pageNo;
  int rc = TakeFreePage(&pageNo);
  if (rc != VRN_OK) return rc;
  ReleaseBuffer(pageNo);
  Page* buffer = NewBuffer();
  Stamp(*buffer, pageNo, type);
  cache_[pageNo] = buffer;
  changed_ = true;
  *page = buffer;
  return VRN_OK;
}

int Pager::MakeWritable(Page* page, Page** writable) {
  if (IsWritable(*page)) {
    *writable = page;
    return VRN_OK;
  }
  PageNo old = page->header.pageNo;
  Page* copy;
  int rc = Allocate(page->header.type, &copy);
  if (rc != VRN_OK) return rc;
  PageHeader header = copy->header;
  std::memcpy(copy, page, kPageSize);
  copy->header = header;
  copy->header.count = page->header.count;
  Free(old);
  *writable = copy;
  return VRN_OK;
}

void Pager::Free(PageNo pageNo) {
  Page* page = cache_[pageNo];
  bool ours = page != nullptr && IsWritable(*page);
  (ours ? recycled_ : pending_).push_back(pageNo);
  ReleaseBuffer(pageNo);
  changed_ = true;
}

int Pager::Poison(int rc) {
  if (rc == VRN_IO_ERROR || rc == VRN_CORRUPT) poisoned_ = VRN_IO_ERROR;
  return poisoned_ != VRN_OK ? poisoned_ : rc;
}

// Lays the free pages out in list pages. The list's own pages come from
// pages that were already free at the last commit, so that a crash before
// the meta is written leaves that commit intact.
int Pager::BuildFreeList(Meta* meta) {
  std::vector<Page*> listPages;
  for (;;) {
    size_t entries = reusable_.size() + recycled_.size() + pending_.size();
    size_t needed = (entries + kFreeListCapacity - 1) / kFreeListCapacity;
    if (listPages.size() >= needed) break;
    Page* page;
    int rc = Allocate(PageType::kFreeList, &page);
    if (rc != VRN_OK) return rc;
    listPages.push_back(page);
  }
  std::vector<PageNo> entries;
  entries.reserve(reusable_.size() + recycled_.size() + pending_.size());
  entries.insert(entries.end(), reusable_.begin(), reusable_.end());
  entries.insert(entries.end(), recycled_.begin(), recycled_.end());
  entries.insert(entries.end(), pending_.begin(), pending_.end());
  std::sort(entries.begin(), entries.end());
  size_t next = 0;
  for (size_t i = 0; i < listPages.size(); ++i) {
    Page& page = *listPages[i];
    size_t take = std::min(entries.size() - next, size_t(kFreeListCapacity));
    std::copy_n(entries.begin() + long(next), take, page.freeList.pages);
    next += take;
    page.header.count = uint16_t(take);
    page.header.next =
        i + 1 < listPages.size() ? listPages[i + 1]->header.pageNo : kNoPage;
  }
  meta->freeListHead = listPages.empty() ? kNoPage : listPages[0]->header.pageNo;
  meta->freeCount = uint32_t(entries.size());
  return VRN_OK;
}

// Writes every page of this transaction, in runs of adjacent page numbers.
int Pager::WriteDirtyPages() {
  std::vector<iovec> run;
  PageNo runStart = 0;
  auto flush = [&]() -> int {
    if (run.empty()) return VRN_OK;
    int rc = file_->WriteAt(OffsetOf(runStart), run.data(), int(run.size()));
    run.clear();
    return rc;
  };
  for (PageNo pageNo = kMetaPages; pageNo < pageCount_; ++pageNo) {
    Page* page = cache_[pageNo];
    if (page == nullptr || !IsWritable(*page)) {
      int rc = flush();
      if (rc != VRN_OK) return rc;
      continue;
    }
    SealPage(*page);
    if (run.empty()) runStart = pageNo;
    run.push_back(iovec{page, kPageSize});
  }
  return flush();
}

int Pager::WriteMeta(const Meta& meta) {
  Page* page = NewBuffer();
  PageNo slot = PageNo(meta.commit % kMetaPages);
  EncodeMeta(meta, slot, page);
  iovec part{page, kPageSize};
  int rc = file_->WriteAt(OffsetOf(slot), &part, 1);
  spareBuffers_.push_back(page);
  return rc;
}

int Pager::Commit(const Meta& tree) {
  if (poisoned_ != VRN_OK) return poisoned_;
  if (!changed_) return VRN_OK;
  Meta meta = tree;
  meta.commit = txn_;
  int rc = BuildFreeList(&meta);
  if (rc != VRN_OK) return Poison(rc);
  meta.pageCount = pageCount_;
  rc = WriteDirtyPages();
  // Pages allocated and freed unwritten at the end still count in the file.
  uint64_t needed = OffsetOf(pageCount_);
  bool grew = needed > fileSize_;
  if (rc == VRN_OK && grew) rc = file_->Truncate(needed);
  // The new pages must be durable before a meta points at them; a file that
  // grew needs a full sync for its new size to persist.
  if (rc == VRN_OK) rc = file_->Sync(grew);
  if (rc == VRN_OK) rc = WriteMeta(meta);
  if (rc == VRN_OK) rc = file_->Sync(false);
  if (rc != VRN_OK) return Poison(rc);
  fileSize_ = std::max(fileSize_, needed);
  committed_ = meta;
  changed_ = false;
  return VRN_OK;
}

}  // namespace varnel
