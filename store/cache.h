// The page cache: the pages that the store holds in its own memory, by page
// number and in the order of their last use, counted against a budget.
// Pages read through the file's mapping are not here: the operating system
// keeps those and may drop them at will.
#ifndef VARNEL_STORE_CACHE_H_
#define VARNEL_STORE_CACHE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "page.h"

namespace varnel {

class PageCache {
 public:
  // `budgetPages` is at least 1.
  explicit PageCache(size_t budgetPages);

  // The cached page, which becomes the most recently used; null if absent.
  Page* Find(PageNo pageNo);
  // A buffer for `pageNo`, which must be absent, as the most recently used
  // page. Its bytes are whatever the buffer held before.
  Page* Add(PageNo pageNo);
  // Gives the page's buffer back; nothing happens when it is absent.
  void Remove(PageNo pageNo);

  size_t size() const { return index_.size(); }
  bool overBudget() const { return index_.size() > budget_; }
  // The least recently used pages other than those in `keep`, as many as
  // take the cache an eighth under its budget: pages leave in batches, so
  // that each batch is written with few calls.
  std::vector<std::pair<PageNo, Page*>> Victims(
      std::span<Page* const> keep) const;
  // Every cached page, in no particular order.
  std::vector<std::pair<PageNo, Page*>> All() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    Page* page;
    PageNo pageNo;
    uint32_t older;  // towards the least recently used end
    uint32_t newer;
  };

  uint32_t TakeSlot();
  void Unlink(uint32_t slot);
  void LinkNewest(uint32_t slot);

  size_t budget_;
  std::unordered_map<PageNo, uint32_t> index_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> spareSlots_;
  std::vector<std::unique_ptr<Page[]>> chunks_;
  uint32_t newest_ = kNone;
  uint32_t oldest_ = kNone;
};

}  // namespace varnel

#endif  // VARNEL_STORE_CACHE_H_
