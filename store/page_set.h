// A set of page numbers as a bitmap in blocks that exist only once a page in
// their range is added: one bit per page touched, and nothing allocated or
// cleared for the parts of the file that a transaction never reaches.
#ifndef VARNEL_STORE_PAGE_SET_H_
#define VARNEL_STORE_PAGE_SET_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "page.h"

namespace varnel {

class PageSet {
 public:
  bool Contains(PageNo pageNo) const {
    size_t block = pageNo / kBlockPages;
    if (block >= blocks_.size() || blocks_[block] == nullptr) return false;
    return (blocks_[block][WordOf(pageNo)] & BitOf(pageNo)) != 0;
  }

  void Add(PageNo pageNo) {
    size_t block = pageNo / kBlockPages;
    if (block >= blocks_.size()) blocks_.resize(block + 1);
    if (blocks_[block] == nullptr)
      blocks_[block] = std::make_unique<uint64_t[]>(kBlockWords);
    blocks_[block][WordOf(pageNo)] |= BitOf(pageNo);
  }

  void Remove(PageNo pageNo) {
    size_t block = pageNo / kBlockPages;
    if (block >= blocks_.size() || blocks_[block] == nullptr) return;
    blocks_[block][WordOf(pageNo)] &= ~BitOf(pageNo);
  }

 private:
  static constexpr size_t kBlockPages = 1 << 15;  // a 4 KiB bitmap
  static constexpr size_t kBlockWords = kBlockPages / 64;
  static size_t WordOf(PageNo pageNo) { return pageNo % kBlockPages / 64; }
  static uint64_t BitOf(PageNo pageNo) { return uint64_t(1) << pageNo % 64; }

  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
};

}  // namespace varnel

#endif  // VARNEL_STORE_PAGE_SET_H_
