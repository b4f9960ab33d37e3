#include "pager.h"

#include <algorithm>
#include <cstring>

#include "varnel.h"

namespace varnel {
namespace {

uint64_t OffsetOf(PageNo pageNo) { return uint64_t(pageNo) * kPageSize; }

bool ListFits(PageNo head, uint32_t count, PageNo pageCount) {
  if (head == kNoPage) return count == 0;
  return head >= kMetaPages && head < pageCount;
}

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
  body.recentListHead = meta.recentListHead;
  body.recentCount = meta.recentCount;
  body.recordCount = meta.recordCount;
  for (int i = 0; i < kHeldLists; ++i) {
    const HeldList& held = meta.held[size_t(i)];
    HeldListField field{held.list.next, held.list.rest, held.freedBy};
    if (i < kOlderHeldLists) {
      body.held[i] = field;
      body.heldWrittenFrom[i] = held.writtenFrom;
    } else {
      body.laterHeld[i - kOlderHeldLists] = field;
      body.laterHeldWrittenFrom[i - kOlderHeldLists] = held.writtenFrom;
    }
    body.heldKeptFor[i] = held.keptFor;
  }
  body.inlineCount = uint32_t(meta.freed.size());
  std::copy(meta.freed.begin(), meta.freed.end(), body.inlineHeld);
  body.inlineWrittenFrom = meta.freedWrittenFrom;
  SealPage(*page);
}

namespace {

// Pages written by one commit and freed by a later one; 0 for none or not
// known.
bool WrittenBefore(CommitId writtenFrom, CommitId freedBy, bool empty) {
  return empty ? writtenFrom == 0 : writtenFrom < freedBy;
}

// A held list is tagged exactly when it has pages, with a commit no later
// than the meta's, and kept for a reader of an earlier commit than its tag;
// what the commit itself freed lies inside its pages.
bool HeldListsFit(const Meta& meta) {
  for (const HeldList& held : meta.held) {
    bool empty = held.list.next == kNoPage;
    if (!ListFits(held.list.next, held.list.rest, meta.pageCount) ||
        empty != (held.freedBy == 0) || held.freedBy > meta.commit ||
        !WrittenBefore(held.writtenFrom, held.freedBy, empty) ||
        (held.keptFor != 0 && held.keptFor >= held.freedBy))
      return false;
  }
  if (meta.freed.size() > size_t(kInlineHeld) ||
      !WrittenBefore(meta.freedWrittenFrom, meta.commit, meta.freed.empty()))
    return false;
  for (PageNo pageNo : meta.freed)
    if (pageNo < kMetaPages || pageNo >= meta.pageCount) return false;
  return true;
}

}  // namespace

// The bounds of a meta's own fields: what DecodeMeta requires of a meta
// read, and a commit of the meta it writes.
bool MetaFits(const Meta& meta) {
  bool empty = meta.root == kNoPage;
  return meta.commit < kCommitLimit && meta.pageCount >= kMetaPages &&
         empty == (meta.depth == 0) &&
         (empty || (meta.root >= kMetaPages && meta.root < meta.pageCount)) &&
         ListFits(meta.freeListHead, meta.freeCount, meta.pageCount) &&
         ListFits(meta.recentListHead, meta.recentCount, meta.pageCount) &&
         HeldListsFit(meta);
}

namespace {

bool IsWholeMeta(const Page& page, PageNo slot) {
  return page.header.checksum == PageChecksum(page) &&
         page.header.type == PageType::kMeta && page.header.pageNo == slot &&
         page.meta.magic == kMagic;
}

}  // namespace

uint32_t NewerVersion(const Page& page, PageNo slot) {
  bool newer = IsWholeMeta(page, slot) && page.meta.version > kVersion;
  return newer ? page.meta.version : 0;
}

int DecodeMeta(const Page& page, PageNo slot, Meta* meta) {
  const MetaBody& body = page.meta;
  if (!IsWholeMeta(page, slot)) return VRN_CORRUPT;
  // A version 2 meta is this one without the recent list, a version 3 meta
  // without the held lists: they leave the fields zero, which reads as
  // empty lists. Before version 5 every leaf's first slot is 0, where its
  // records then start. Before version 6 there are no later held lists.
  bool knownVersion = body.version >= 2 && body.version <= kVersion;
  if (!knownVersion || body.pageSize != kPageSize) return VRN_CORRUPT;
  Meta decoded;
  decoded.commit = page.header.commit;
  std::memcpy(decoded.layout, body.layout, sizeof(decoded.layout));
  decoded.root = body.root;
  decoded.depth = body.depth;
  decoded.pageCount = body.pageCount;
  decoded.freeListHead = body.freeListHead;
  decoded.freeCount = body.freeCount;
  decoded.recentListHead = body.recentListHead;
  decoded.recentCount = body.recentCount;
  decoded.recordCount = body.recordCount;
  for (int i = 0; i < kOlderHeldLists; ++i)
    decoded.held[size_t(i)] =
        HeldList{{body.held[i].head, body.held[i].count},
                 body.held[i].freedBy, body.heldWrittenFrom[i]};
  if (body.version >= 6) {
    for (int i = 0; i < kLaterHeldLists; ++i) {
      const HeldListField& field = body.laterHeld[i];
      decoded.held[size_t(kOlderHeldLists + i)] =
          HeldList{{field.head, field.count}, field.freedBy,
                   body.laterHeldWrittenFrom[i]};
    }
    for (int i = 0; i < kHeldLists; ++i)
      decoded.held[size_t(i)].keptFor = body.heldKeptFor[i];
  }
  if (body.inlineCount > uint32_t(kInlineHeld)) return VRN_CORRUPT;
  decoded.freed.assign(body.inlineHeld, body.inlineHeld + body.inlineCount);
  decoded.freedWrittenFrom = body.inlineWrittenFrom;
  if (!MetaFits(decoded)) return VRN_CORRUPT;
  *meta = decoded;
  return VRN_OK;
}

Pager::Pager(std::unique_ptr<File> file, const Meta& committed,
             const FileFacts& facts, bool writable, size_t budgetPages,
             ReaderTable* readers)
    : file_(std::move(file)),
      committed_(committed),
      writable_(writable),
      txn_(committed.commit + 1),
      pageCount_(committed.pageCount),
      fallbackPageCount_(facts.fallbackPageCount),
      metaSlot_(kMetaPages - 1 - facts.slot),
      baseOlderVersion_(facts.olderVersion),
      durableSize_(std::min(
          facts.size,
          OffsetOf(std::max(committed.pageCount, facts.fallbackPageCount)))),
      fileSize_(facts.size),
      cache_(std::max<size_t>(budgetPages, 1)),
      free_{committed.freeListHead, committed.freeCount},
      recent_{committed.recentListHead, committed.recentCount},
      readers_(readers),
      heldLists_(committed.held),
      heldInMeta_(committed.freed),
      heldInMetaFrom_(committed.freedWrittenFrom),
      oldest_(committed.commit) {}

Pager::~Pager() = default;

int Pager::Get(PageNo pageNo, Page** page) {
  if (pageNo < kMetaPages || pageNo >= pageCount_) return VRN_CORRUPT;
  if (Page* cached = cache_.Find(pageNo)) {
    *page = cached;
    return VRN_OK;
  }
  // Never a page of this transaction: Allocate takes a page out.
  if (checked_.Contains(pageNo)) {
    *page = map_ + pageNo;
    return VRN_OK;
  }
  // A page of this transaction may lie inside the mapping, at a page number
  // that was free at the last commit: what the mapping shows there is not
  // a committed page.
  if (ours_.Contains(pageNo)) return ReadBack(pageNo, page);
  // Pages past the committed end exist only as this transaction's.
  if (pageNo >= committed_.pageCount) return VRN_CORRUPT;
  if (map_ == nullptr && committedReads_ == kReadsBeforeMapping) MapFile();
  if (map_ != nullptr) return CheckMapped(pageNo, page);
  ++committedReads_;
  return ReadCommitted(pageNo, page);
}

void Pager::MapFile() {
  const void* base;
  if (file_->Map(OffsetOf(committed_.pageCount), &base) == VRN_OK)
    map_ = static_cast<Page*>(const_cast<void*>(base));
}

int Pager::CheckMapped(PageNo pageNo, Page** page) {
  Page* mapped = map_ + pageNo;
  int rc = CheckPage(*mapped, pageNo, committed_.commit);
  if (rc == VRN_OK && mapped->header.type == PageType::kMeta) rc = VRN_CORRUPT;
  if (rc != VRN_OK) return rc;
  checked_.Add(pageNo);
  *page = mapped;
  return VRN_OK;
}

int Pager::ReadCommitted(PageNo pageNo, Page** page) {
  Page* buffer = cache_.Add(pageNo);
  int rc = file_->ReadAt(OffsetOf(pageNo), buffer, kPageSize);
  if (rc == VRN_OK) rc = CheckPage(*buffer, pageNo, committed_.commit);
  if (rc == VRN_OK && buffer->header.type == PageType::kMeta) rc = VRN_CORRUPT;
  if (rc != VRN_OK) {
    cache_.Remove(pageNo);
    return rc;
  }
  *page = buffer;
  return VRN_OK;
}

int Pager::ReadBack(PageNo pageNo, Page** page) {
  Page* buffer = cache_.Add(pageNo);
  int rc = file_->ReadAt(OffsetOf(pageNo), buffer, kPageSize);
  if (rc == VRN_OK) rc = CheckPage(*buffer, pageNo, txn_);
  if (rc == VRN_OK && (!IsWritable(*buffer) ||
                       buffer->header.type == PageType::kMeta))
    rc = VRN_CORRUPT;
  if (rc != VRN_OK) {
    cache_.Remove(pageNo);
    return rc;
  }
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
  if (!recycled_.empty()) {
    *pageNo = recycled_.back();
    recycled_.pop_back();
    return VRN_OK;
  }
  while (reusable_.empty() && CanRefill()) {
    int rc = RefillReusable();
    if (rc != VRN_OK) return rc;
  }
  if (!reusable_.empty()) {
    FreeRun& run = reusable_.back();
    *pageNo = run.start++;
    if (--run.length == 0) reusable_.pop_back();
    return VRN_OK;
  }
  // A page that T holds back for the last commit is passed, and is free
  // once this commit is durable.
  while (heldPassed_ < held_.size() && held_[heldPassed_] == pageCount_) {
    FreeCommitted(pageCount_++, 0);
    ++heldPassed_;
  }
  if (pageCount_ == UINT32_MAX) return VRN_NO_MEMORY;
  *pageNo = pageCount_++;
  return VRN_OK;
}

int Pager::Allocate(PageType type, Page** page) {
  if (poisoned_ != VRN_OK) return poisoned_;
  PageNo pageNo;
  int rc = TakeFreePage(&pageNo);
  if (rc != VRN_OK) return rc;
  // A page listed as free twice would be handed out twice, and one that the
  // transaction has read as a page of the committed tree would be written
  // over while the tree still uses it: only a damaged list does either.
  if (ours_.Contains(pageNo) || checked_.Contains(pageNo) ||
      cache_.Find(pageNo) != nullptr)
    return VRN_CORRUPT;
  ours_.Add(pageNo);
  Page* buffer = cache_.Add(pageNo);
  Stamp(*buffer, pageNo, type);
  changed_ = true;
  *page = buffer;
  return VRN_OK;
}

int Pager::MakeWritable(Page* page, Page** writable) {
  if (IsWritable(*page)) {
    *writable = page;
    return VRN_OK;
  }
  Page* copy;
  int rc = Allocate(page->header.type, &copy);
  if (rc != VRN_OK) return rc;
  PageHeader header = copy->header;
  std::memcpy(copy, page, kPageSize);
  copy->header = header;
  copy->header.first = page->header.first;
  copy->header.count = page->header.count;
  Free(*page);
  *writable = copy;
  return VRN_OK;
}

void Pager::Free(const Page& page) {
  PageNo pageNo = page.header.pageNo;
  if (ours_.Contains(pageNo))
    recycled_.push_back(pageNo);
  else
    FreeCommitted(pageNo, page.header.commit);
  ours_.Remove(pageNo);
  cache_.Remove(pageNo);
  changed_ = true;
}

// A committed page that this transaction frees, written by `writtenBy`, or
// by a commit not known when 0. What the oldest live reader reaches goes
// apart from the rest.
void Pager::FreeCommitted(PageNo pageNo, CommitId writtenBy) {
  bool oldestReaches = readerLags_ && writtenBy <= oldest_;
  (oldestReaches ? pinned_ : pending_).push_back(pageNo);
  CommitId& from = oldestReaches ? pinnedFrom_ : pendingFrom_;
  from = std::min(from, writtenBy);
}

// The status names the cause: a disk that failed, or a file found damaged.
int Pager::Poison(int rc) {
  if (rc == VRN_IO_ERROR || rc == VRN_CORRUPT) poisoned_ = rc;
  return poisoned_ != VRN_OK ? poisoned_ : rc;
}

int Pager::Trim(std::span<Page* const> keep) {
  if (!overBudget() || poisoned_ != VRN_OK) return poisoned_;
  std::vector<std::pair<PageNo, Page*>> victims = cache_.Victims(keep);
  std::vector<std::pair<PageNo, Page*>> spilled;
  for (const auto& victim : victims)
    if (IsWritable(*victim.second)) spilled.push_back(victim);
  // Nothing leaves memory unless it is safely in the file.
  int rc = WritePages(std::move(spilled));
  if (rc != VRN_OK) return Poison(rc);
  for (const auto& victim : victims) cache_.Remove(victim.first);
  return VRN_OK;
}

// Writes the pages in runs of adjacent page numbers, one call per run.
int Pager::WritePages(std::vector<std::pair<PageNo, Page*>> pages) {
  std::sort(pages.begin(), pages.end());
  std::vector<iovec> run;
  for (size_t i = 0; i < pages.size(); ++i) {
    SealPage(*pages[i].second);
    run.push_back(iovec{pages[i].second, kPageSize});
    bool runEnds = i + 1 == pages.size() ||
                   pages[i + 1].first != pages[i].first + 1;
    if (!runEnds) continue;
    PageNo runStart = pages[i].first - PageNo(run.size() - 1);
    int rc = file_->WriteAt(OffsetOf(runStart), run.data(), int(run.size()));
    if (rc != VRN_OK) return rc;
    fileSize_ = std::max(fileSize_, OffsetOf(pages[i].first + 1));
    run.clear();
  }
  return VRN_OK;
}

int Pager::WriteMeta(const Meta& meta, PageNo slot) {
  auto page = std::make_unique<Page>();
  EncodeMeta(meta, slot, page.get());
  iovec part{page.get(), kPageSize};
  return file_->WriteAt(OffsetOf(slot), &part, 1);
}

PageNo Pager::GrowthStep(PageNo pageCount) {
  return pageCount / kGrowthDivisor;
}

// A file that must grow grows by a step more than this commit needs, and the
// commit lists the extra pages as free: they lie past the last commit's end,
// so nothing can reach them, and the next commits take them instead of
// growing the file, each growth costing a full sync.
void Pager::ReserveGrowth() {
  if (OffsetOf(pageCount_) <= fileSize_) return;
  PageNo step = GrowthStep(pageCount_);
  if (pageCount_ > UINT32_MAX - step) return;
  for (PageNo pageNo = pageCount_ + step; pageNo-- > pageCount_;)
    recycled_.push_back(pageNo);
  pageCount_ += step;
}

// The pages past both what the new commit uses and what either meta on disk
// counts are nobody's: the file gives them back, before anything is written,
// so that a failed truncate leaves the last commit as it was. A meta that the
// store could fall back to never points past the end (invariant 7).
int Pager::GiveBackTail() {
  if (readerLags_) return VRN_OK;
  PageNo kept =
      std::max({pageCount_, committed_.pageCount, fallbackPageCount_});
  if (fileSize_ <= OffsetOf(kept)) return VRN_OK;
  int rc = file_->Truncate(OffsetOf(kept));
  if (rc != VRN_OK) return rc;
  fileSize_ = OffsetOf(kept);
  return VRN_OK;
}

// The pages that no write reached, free pages of the growth step among them,
// must still lie inside the file, or no meta could count them.
int Pager::ExtendFile() {
  if (fileSize_ >= OffsetOf(pageCount_)) return VRN_OK;
  int rc = file_->Truncate(OffsetOf(pageCount_));
  if (rc != VRN_OK) return rc;
  fileSize_ = OffsetOf(pageCount_);
  return VRN_OK;
}

int Pager::Commit(const Meta& tree) {
  if (poisoned_ != VRN_OK) return poisoned_;
  if (!changed_) return VRN_OK;
  Meta meta = tree;
  meta.commit = txn_;
  PassHeldBack();
  ReserveGrowth();
  int rc = BuildFreeLists(&meta);
  if (rc != VRN_OK) return Poison(rc);
  meta.pageCount = pageCount_;
  std::vector<std::pair<PageNo, Page*>> changed = cache_.All();
  std::erase_if(changed, [this](const auto& cached) {
    return !IsWritable(*cached.second);
  });
  // A damaged list can lead a commit to a meta that no open would take; such
  // a commit would be reported durable and lost, so it is never written.
  if (!MetaFits(meta)) return Poison(VRN_CORRUPT);
  rc = GiveBackTail();
  if (rc == VRN_OK) rc = WritePages(std::move(changed));
  if (rc == VRN_OK) rc = ExtendFile();
  // The file now holds every page up to the new count: the free pages at
  // the end left the count, the others were written here or earlier.
  // The new pages must be durable before a meta points at them; a file whose
  // size is not the durable one needs a full sync for its size to persist.
  bool full = fileSize_ != durableSize_;
  if (rc == VRN_OK) rc = file_->Sync(full);
  if (rc == VRN_OK && full) durableSize_ = fileSize_;
  if (rc == VRN_OK) rc = WriteMeta(meta, metaSlot_);
  if (rc == VRN_OK) rc = file_->Sync(false);
  // An earlier build falls back to a meta of its own version when it
  // refuses the newest, and would lose this commit: once this meta is
  // durable, the one the commit began from is written again, the same but
  // in this version. A tear of it leaves the newest whole, and chosen.
  if (rc == VRN_OK && baseOlderVersion_) {
    rc = WriteMeta(committed_, kMetaPages - 1 - metaSlot_);
    if (rc == VRN_OK) rc = file_->Sync(false);
  }
  if (rc != VRN_OK) return Poison(rc);
  committed_ = meta;
  metaSlot_ = kMetaPages - 1 - metaSlot_;
  baseOlderVersion_ = false;
  changed_ = false;
  return VRN_OK;
}

}  // namespace varnel
