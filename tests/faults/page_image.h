// A database file as an array of pages, for damaging it on purpose: find
// the pages of the newest commit, change them, and seal them again so that
// only the structure is wrong, not the checksums.
#ifndef VARNEL_TESTS_FAULTS_PAGE_IMAGE_H
#define VARNEL_TESTS_FAULTS_PAGE_IMAGE_H

#include <string>
#include <vector>

#include "page.h"
#include "pager.h"

namespace varnel_faults {

class PageImage {
 public:
  // `bytes` must hold whole pages and a valid meta page.
  explicit PageImage(const std::string& bytes);

  std::string bytes() const;
  varnel::PageNo pageCount() const { return varnel::PageNo(pages_.size()); }
  varnel::Page& page(varnel::PageNo pageNo) { return pages_.at(pageNo); }
  void Seal(varnel::PageNo pageNo) { varnel::SealPage(page(pageNo)); }

  // The meta slots of the newest and of the other valid commit.
  varnel::PageNo newestSlot() const { return newestSlot_; }
  varnel::PageNo previousSlot() const { return 1 - newestSlot_; }
  varnel::Meta meta(varnel::PageNo slot) const;
  // Rewrites a meta slot, sealed.
  void SetMeta(varnel::PageNo slot, const varnel::Meta& meta);

  // Of the newest commit: the pages from the root down the first children
  // to a leaf, every tree page, the pages of the free list and of the recent
  // list, and their entries.
  std::vector<varnel::PageNo> LeftmostPath() const;
  std::vector<varnel::PageNo> TreePages() const;
  std::vector<varnel::PageNo> FreeListPages() const;
  std::vector<varnel::PageNo> FreeEntries() const;

 private:
  std::vector<varnel::Page> pages_;
  varnel::PageNo newestSlot_ = 0;
};

}  // namespace varnel_faults

#endif  // VARNEL_TESTS_FAULTS_PAGE_IMAGE_H
