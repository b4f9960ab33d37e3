// The pager: the page cache with its budget, page allocation with
// copy-on-write, the free list, and the commit that makes a transaction
// durable.
//
// Invariants:
//  1. Pages that the last commit can reach are never overwritten; a change
//     to one goes to a copy (MakeWritable), and the original is freed.
//  2. A page is writable exactly when its header carries the running
//     transaction's commit id: the pager stamps every page it hands out for
//     writing, and a committed page always carries an older id.
//  3. A page freed in a transaction is reused in that same transaction only
//     if the transaction itself allocated it; committed pages wait in the
//     pending list until the commit that frees them is durable, and then in
//     the held lists until no live reader reads a commit that reaches them:
//     a page that commit W wrote and commit F freed is reached by readers of
//     W up to F - 1 only, so a reader of an older commit does not hold it
//     back.
//  4. A commit writes and syncs every new page before it writes the meta page
//     that points at them, to the slot that the commit it began from does not
//     lie in, and syncs again. The sync is a full one whenever the file's
//     size differs from the size last made durable: at open, what the valid
//     metas count, as a longer file may owe its tail to a transaction that
//     spilled pages and never committed.
//  5. Any failed write or sync poisons the pager: no meta is written and
//     every later change and the commit report VRN_IO_ERROR. A damaged page
//     that the commit must read poisons it the same way with VRN_CORRUPT.
//  6. A page of the running transaction that leaves the cache is written at
//     its own page number, which by 1 and 3 the last commit cannot reach;
//     it is read back from there, never through the mapping of committed
//     pages, and checked as the transaction's own.
//  7. The file never gets shorter than what either valid meta page counts:
//     a commit gives back the tail beyond that, and beyond its own pages,
//     before it writes anything, and nothing while a live reader reads a
//     commit older than its base.
#ifndef VARNEL_STORE_PAGER_H_
#define VARNEL_STORE_PAGER_H_

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "cache.h"
#include "file.h"
#include "page.h"
#include "page_set.h"
#include "readers.h"

namespace varnel {

// The part of a committed free list that the transaction has not read.
struct UnreadList {
  PageNo next = kNoPage;  // its first page
  uint32_t rest = 0;      // the entries in it
};

// A list of pages freed while a reader may still see them, the newest
// commit that freed one of them, and the oldest that wrote one (0 when not
// known): only a reader of a commit from writtenFrom to before freedBy can
// reach one. keptFor is the commit of the oldest live reader when pages
// that it reached last joined the list, or 0.
struct HeldList {
  UnreadList list;
  CommitId freedBy = 0;
  CommitId writtenFrom = 0;
  CommitId keptFor = 0;
};

// Committed pages that a commit puts in one held list, and the list's
// keptFor once they join it.
struct HeldGroup {
  std::vector<PageNo> pages;
  CommitId freedBy = 0;
  CommitId writtenFrom = kCommitLimit;
  CommitId keptFor = 0;
};

// What a commit records besides the pages: the tree and its creator's layout.
struct Meta {
  CommitId commit = 0;
  int32_t layout[kLayoutCount] = {};
  PageNo root = kNoPage;
  uint32_t depth = 0;
  PageNo pageCount = kMetaPages;
  PageNo freeListHead = kNoPage;
  uint32_t freeCount = 0;
  PageNo recentListHead = kNoPage;
  uint32_t recentCount = 0;
  uint64_t recordCount = 0;
  std::array<HeldList, kHeldLists> held;
  std::vector<PageNo> freed;  // held in the meta: pages this commit freed
  CommitId freedWrittenFrom = 0;  // the oldest commit that wrote one, or 0
};

// Free pages with adjacent page numbers: start, start + 1, ...
struct FreeRun {
  PageNo start;
  PageNo length;
};

// What a commit writes to each free list.
struct FreeLists {
  std::vector<PageNo> free;
  std::vector<PageNo> recent;
};

// The pages outside the tree, for the verifier.
struct FreeSpace {
  std::vector<PageNo> free;  // free now, or once this transaction commits
  uint32_t held = 0;  // of `free`, the entries of the committed held lists
  std::vector<PageNo> freedFromLastCommit;  // the part of `free` it reaches
  std::vector<PageNo> listPages;  // the committed list pages still in use
};

// What an open found in the file besides its newest meta.
struct FileFacts {
  PageNo fallbackPageCount;  // what the other valid meta needs, or 0
  uint64_t size;             // bytes
  PageNo slot;               // the meta slot the newest commit lies in
  bool olderVersion = false;  // the newest meta is of an earlier version
};

class Pager {
 public:
  // A writable pager asks `readers` which commits live readers still see,
  // and reuses no page that they can reach.
  Pager(std::unique_ptr<File> file, const Meta& committed,
        const FileFacts& facts, bool writable, size_t budgetPages,
        ReaderTable* readers = nullptr);
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  const Meta& committed() const { return committed_; }
  PageNo pageCount() const { return pageCount_; }
  bool writable() const { return writable_; }
  int poisoned() const { return poisoned_; }

  // Reads the first page of the committed free list, whose pages the first
  // allocations take, and the held lists that no live reader needs any
  // more. Returns VRN_OK, VRN_CORRUPT or VRN_IO_ERROR.
  int LoadFreeList();
  // Forgets the committed tree for mode T: the pages that the last commit
  // uses or holds for readers are held back until this transaction
  // commits, and held for readers after that. Returns VRN_OK or
  // VRN_IO_ERROR, also when the readers cannot be asked; a damaged part of
  // the last commit holds nothing back.
  int DropCommittedTree();

  // A page of the committed state or of this transaction, read and checked
  // on first use. Returns VRN_OK, VRN_CORRUPT or VRN_IO_ERROR. The page
  // stays in memory at least until the next Trim.
  int Get(PageNo pageNo, Page** page);
  bool IsWritable(const Page& page) const {
    return page.header.commit == txn_;
  }
  // A fresh page of `type` with no entries.
  int Allocate(PageType type, Page** page);
  // The page itself if writable, else a writable copy at a new page number
  // (the caller repoints the parent); the original is freed.
  int MakeWritable(Page* page, Page** writable);
  // `page` is invalid afterwards.
  void Free(const Page& page);

  // Brings the cache back under its budget, least recently used pages
  // first, except the pages in `keep`: pages of this transaction are
  // written to the file first (invariant 6). Every other page pointer that
  // Get, Allocate or MakeWritable returned is invalid afterwards. Returns
  // VRN_OK or VRN_IO_ERROR, which poisons the pager.
  int Trim(std::span<Page* const> keep);
  // Whether Trim has anything to do.
  bool overBudget() const { return cache_.overBudget(); }

  // Makes the tree described by `tree` (root, depth, record count, layout)
  // the committed state. Returns VRN_OK, VRN_IO_ERROR, or VRN_CORRUPT when a
  // list page it must read is damaged.
  int Commit(const Meta& tree);
  // Whether there is anything for Commit to write.
  bool changed() const { return changed_; }

  // Every page outside the tree. Returns VRN_OK, VRN_CORRUPT or VRN_IO_ERROR.
  int CollectFreePages(FreeSpace* pages);

 private:
  int ReadBack(PageNo pageNo, Page** page);
  int ReadCommitted(PageNo pageNo, Page** page);
  int CheckMapped(PageNo pageNo, Page** page);
  void Stamp(Page& page, PageNo pageNo, PageType type);
  int TakeFreePage(PageNo* pageNo);
  // free_list.cpp: the committed lists are read a page at a time, as the
  // allocations need them; a commit puts their entries in new pages in front
  // of the part it did not read.
  int CheckListPage(PageNo at, uint32_t rest, size_t walked, Page** page);
  int CollectCommittedPages(std::vector<PageNo>* held);
  int CollectListPages(UnreadList list, bool entries,
                       std::vector<PageNo>* held);
  void PassHeldBack();
  void TakeListPage(const Page& page, UnreadList* list,
                    std::vector<PageNo>* entries);
  int ReadListPage(UnreadList* list, std::vector<PageNo>* entries);
  int ReadWholeList(UnreadList* list, std::vector<PageNo>* entries);
  int WalkList(UnreadList list, size_t walked, std::vector<PageNo>* entries,
               std::vector<PageNo>* listPages);
  int AskOldestReader();
  int ReaderWithin(CommitId writtenFrom, CommitId freedBy, bool* found);
  void FreeCommitted(PageNo pageNo, CommitId writtenBy);
  int ReleaseHeld();
  void TakeReleased();
  using HeldGroups = std::array<HeldGroup, kHeldLists>;
  HeldGroups GroupHeld() const;
  void HoldPending(const HeldGroups& groups, std::span<Page* const> pages,
                   Meta* meta);
  int RefillReusable();
  bool CanRefill() const;
  std::vector<PageNo> ReusablePages() const;
  int ReadRecentHead(std::vector<PageNo>* entries);
  static UnreadList LayOutList(const std::vector<PageNo>& entries,
                               std::span<Page* const> pages,
                               UnreadList unread);
  FreeLists SplitFreeLists(const std::vector<PageNo>& recentHead) const;
  int BuildFreeLists(Meta* meta);
  void DropFreeTail(std::vector<PageNo>* free, std::vector<PageNo>* recent);
  // What DropFreeTail keeps of a long free tail.
  PageNo TailStep() const;
  PageNo FreeTailOf(const std::vector<PageNo>& free,
                    const std::vector<PageNo>& listPages) const;
  static constexpr CommitId kTailCheckEvery = 32;
  int TakeListsAtTail();
  // A file that must grow grows by a kGrowthDivisor-th of its size more
  // than it needs: little for a small file, a few commits' worth for a
  // large one.
  static constexpr PageNo kGrowthDivisor = 32;
  static PageNo GrowthStep(PageNo pageCount);
  // Some commits' worth of pages in a small file.
  static constexpr PageNo kLeastStepBesideReaders = 16;
  void ReserveGrowth();
  int GiveBackTail();
  int ExtendFile();
  int WritePages(std::vector<std::pair<PageNo, Page*>> pages);
  int WriteMeta(const Meta& meta, PageNo slot);
  int Poison(int rc);

  std::unique_ptr<File> file_;
  Meta committed_;
  bool writable_;
  CommitId txn_;
  PageNo pageCount_;
  PageNo fallbackPageCount_;
  PageNo metaSlot_;        // where the next meta goes
  bool baseOlderVersion_;  // the other slot's meta is of an earlier version
  uint64_t durableSize_;  // the file's size that a sync has made durable
  uint64_t fileSize_;     // its size now, in bytes
  bool changed_ = false;
  int poisoned_ = 0;

  // Committed pages are read into the cache at first, and through a
  // read-only mapping, where the file allows one, once the transaction has
  // read kReadsBeforeMapping of them. Each fault on a mapping maps the pages
  // around it too, and the close unmaps them all: a small transaction that
  // reads a few hundred pages spent a quarter of its time on that. Mapped
  // pages are never written (invariant 1), only copied.
  static constexpr size_t kReadsBeforeMapping = 1024;
  void MapFile();
  size_t committedReads_ = 0;
  Page* map_ = nullptr;
  PageCache cache_;
  PageSet checked_;  // mapped pages that passed their check
  PageSet ours_;     // allocated by this transaction, in memory or written

  // Free at the last commit and read so far, as runs of adjacent pages in
  // the order allocations take them: the back first.
  std::vector<FreeRun> reusable_;
  std::vector<PageNo> recycled_;  // allocated and freed since then
  // Committed and freed since then: those that the oldest live reader can
  // reach apart, so that what it holds for as long as it lives holds no
  // other page with it; each with the oldest commit that wrote one of them.
  std::vector<PageNo> pending_;
  CommitId pendingFrom_ = kCommitLimit;
  std::vector<PageNo> pinned_;
  CommitId pinnedFrom_ = kCommitLimit;
  // T: the pages the last commit uses or holds for readers, ascending, and
  // how many of them lie below pageCount_ (and so are pending).
  std::vector<PageNo> held_;
  size_t heldPassed_ = 0;
  UnreadList free_;    // of the committed free list
  UnreadList recent_;  // of the committed recent list
  // Pages that a live reader may still reach wait in the held lists; those
  // released from them that lie outside long runs are taken after the
  // recent list.
  ReaderTable* readers_;
  std::array<HeldList, kHeldLists> heldLists_;
  std::vector<PageNo> heldInMeta_;  // what the last commit freed, if held
  CommitId heldInMetaFrom_;
  std::vector<PageNo> released_;
  // The oldest commit that a live reader reads, or the base. When it is
  // older than the base the file keeps its length: the reader's mapping
  // may reach past the end.
  CommitId oldest_;
  bool readerLags_ = false;
  bool readersLive_ = false;  // at the open, of any commit
  size_t listPagesRead_ = 0;
};

// Meta pages: encode into and decode from a page buffer.
void EncodeMeta(const Meta& meta, PageNo slot, Page* page);
// Returns VRN_OK, or VRN_CORRUPT when `page` is not a valid meta page.
int DecodeMeta(const Page& page, PageNo slot, Meta* meta);
// The version of a meta page that is whole (checksum, type, page number and
// magic) but newer than this build's: a newer build wrote it, no power cut
// tore it. 0 for any other page.
uint32_t NewerVersion(const Page& page, PageNo slot);
// Whether the meta's fields lie within the bounds that a valid meta keeps.
bool MetaFits(const Meta& meta);

}  // namespace varnel

#endif  // VARNEL_STORE_PAGER_H_
