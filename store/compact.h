// The compacting writer: builds a database file anew from records given in
// key order, bottom-up, as small as the records allow. Every leaf and branch
// is full but the last of its level, and the file has no free pages: the
// leaves come first in key order, then each branch level over the one
// below, the root last.
#ifndef VARNEL_STORE_COMPACT_H_
#define VARNEL_STORE_COMPACT_H_

#include <memory>
#include <vector>

#include "file.h"
#include "page.h"
#include "pager.h"

namespace varnel {

// Writes `meta` to both meta slots, so that an open never falls back to a
// tree that is not in the file. Returns VRN_OK or VRN_IO_ERROR.
int WriteBothMetas(File& file, const Meta& meta);

class CompactWriter {
 public:
  // Writes into `file`, which must be empty; the database gets the commit
  // id `commit` and the creator's `layout`.
  CompactWriter(File& file, CommitId commit,
                const int32_t layout[kLayoutCount]);
  ~CompactWriter();
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  // Adds the next record; keys must increase strictly. Returns VRN_OK,
  // VRN_BAD_ARGUMENT for a key out of order (nothing is added), or
  // VRN_IO_ERROR.
  int Add(KeyCode key, const int64_t data[2]);
  // Writes the last leaf, the branches and both meta pages. The file is a
  // database once this returns VRN_OK and the caller has synced it; on any
  // failure it is to be thrown away. Returns VRN_OK or VRN_IO_ERROR.
  int Finish();

 private:
  // A page of the level being built, and the smallest key under it.
  struct Child {
    KeyCode firstKey;
    PageNo pageNo;
  };

  int NewPage(PageType type, Page** page);
  int WriteQueued();
  int BuildBranchLevel(const std::vector<Child>& below,
                       std::vector<Child>* above);

  File& file_;
  CommitId commit_;
  int32_t layout_[kLayoutCount];
  uint64_t records_ = 0;
  KeyCode lastKey_ = 0;
  PageNo nextPage_ = kMetaPages;
  // Pages waiting to be written in one run; the last one may be unfinished.
  std::unique_ptr<Page[]> queue_;
  size_t queued_ = 0;
  PageNo queueStart_ = kMetaPages;
  Page* leaf_ = nullptr;  // the leaf being filled, in the queue
  std::vector<Child> leaves_;
};

}  // namespace varnel

#endif  // VARNEL_STORE_COMPACT_H_
