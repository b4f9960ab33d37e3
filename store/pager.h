// The pager: the page cache, page allocation with copy-on-write, the free
// list, and the commit that makes a transaction durable.
//
// Invariants:
//  1. Pages that the last commit can reach are never overwritten; a change
//     to one goes to a copy (MakeWritable), and the original is freed.
//  2. A page is writable exactly when its header carries the running
//     transaction's commit id: the pager stamps every page it hands out for
//     writing, and a committed page always carries an older id.
//  3. A page freed in a transaction is reused in that same transaction only
//     if the transaction itself allocated it; committed pages wait in the
//     pending list until the commit that frees them is durable.
//  4. A commit writes and syncs every new page before it writes the meta page
//     that points at them, to slot commit % 2, and syncs again.
//  5. Any failed write or sync poisons the pager: no meta is written and
//     every later change and the commit report VRN_IO_ERROR.
#ifndef VARNEL_STORE_PAGER_H_
#define VARNEL_STORE_PAGER_H_

#include <memory>
#include <vector>

#include "file.h"
#include "page.h"

namespace varnel {

// What a commit records besides the pages: the tree and its creator's layout.
struct Meta {
  CommitId commit = 0;
  int32_t layout[kLayoutCount] = {};
  PageNo root = kNoPage;
  uint32_t depth = 0;
  PageNo pageCount = kMetaPages;
  PageNo freeListHead = kNoPage;
  uint32_t freeCount = 0;
  uint64_t recordCount = 0;
};

class Pager {
 public:
  Pager(std::unique_ptr<File> file, const Meta& committed, bool writable);
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  const Meta& committed() const { return committed_; }
  PageNo pageCount() const { return pageCount_; }
  bool writable() const { return writable_; }
  int poisoned() const { return poisoned_; }

  // Reads the committed free list, so that its pages can be reused.
  int LoadFreeList();
  // Forgets the committed tree: every page it used becomes pending, to be
  // free once this transaction commits. A free list that cannot be read
  // leaves nothing reusable before the commit, which stays safe.
  void DropCommittedTree();

  // A page of the committed state or of this transaction, read and checked
  // on first use. Returns VRN_OK, VRN_CORRUPT or VRN_IO_ERROR.
  int Get(PageNo pageNo, Page** page);
  bool IsWritable(const Page& page) const {
    return page.header.commit == txn_;
  }
  // A fresh page of `type` with no entries.
  int Allocate(PageType type, Page** page);
  // The page itself if writable, else a writable copy at a new page number
  // (the caller repoints the parent); the original is freed.
  int MakeWritable(Page* page, Page** writable);
  void Free(PageNo pageNo);

  // Makes the tree described by `tree` (root, depth, record count, layout)
  // the committed state. Returns VRN_OK or VRN_IO_ERROR.
  int Commit(const Meta& tree);
  // Whether there is anything for Commit to write.
  bool changed() const { return changed_; }

  // Every page that is free, or will be once this transaction commits.
  int CollectFreePages(std::vector<PageNo>* pages);

 private:
  bool IsMapped(const Page* page) const {
    return page >= map_ && page < map_ + mappedPages_;
  }
  Page* NewBuffer();
  void ReleaseBuffer(PageNo pageNo);
  int CheckAndCache(PageNo pageNo, Page* buffer, Page** page);
  void Stamp(Page& page, PageNo pageNo, PageType type);
  int TakeFreePage(PageNo* pageNo);
  int BuildFreeList(Meta* meta);
  int WriteDirtyPages();
  int WriteMeta(const Meta& meta);
  int Poison(int rc);

  std::unique_ptr<File> file_;
  Meta committed_;
  bool writable_;
  CommitId txn_;
  PageNo pageCount_;
  uint64_t fileSize_ = 0;
  bool changed_ = false;
  bool freeListLoaded_ = false;
  int poisoned_ = 0;

  // Committed pages are read through a read-only mapping where the file
  // allows one; they are never written (invariant 1), only copied.
  Page* map_ = nullptr;
  PageNo mappedPages_ = 0;
  std::vector<Page*> cache_;  // by page number; null until read
  std::vector<std::unique_ptr<Page[]>> chunks_;
  std::vector<Page*> spareBuffers_;

  std::vector<PageNo> reusable_;       // free at the last commit
  std::vector<PageNo> recycled_;       // allocated and freed since then
  std::vector<PageNo> pending_;        // committed, freed since then
  std::vector<PageNo> freeListPages_;  // the committed list's own pages
};

// Meta pages: encode into and decode from a page buffer.
void EncodeMeta(const Meta& meta, PageNo slot, Page* page);
// Returns VRN_OK, or VRN_CORRUPT when `page` is not a valid meta page.
int DecodeMeta(const Page& page, PageNo slot, Meta* meta);

}  // namespace varnel

#endif  // VARNEL_STORE_PAGER_H_
