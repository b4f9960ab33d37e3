// The page cache: the pages that the store holds in its own memory, by page
// number and with the time of their last use, counted against a budget.
// Pages read through the file's mapping are not here: the operating system
// keeps those and may drop them at will.
#ifndef VARNEL_STORE_CACHE_H_
#define VARNEL_STORE_CACHE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "page.h"

namespace varnel {

// Page numbers to cache slots, by open addressing: a lookup is one multiply
// and, mostly, one probe. Page 0 is a meta page, never cached, so it marks
// an empty entry.
class PageIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  uint32_t Find(PageNo pageNo) const {
    if (size_ == 0) return kAbsent;
    size_t mask = entries_.size() - 1;
    for (size_t at = Home(pageNo);; at = (at + 1) & mask) {
      const Entry& entry = entries_[at];
      if (entry.pageNo == pageNo) return entry.slot;
      if (entry.pageNo == kNoPage) return kAbsent;
    }
  }
  // `pageNo` must be absent.
  void Insert(PageNo pageNo, uint32_t slot);
  void Erase(PageNo pageNo);
  size_t size() const { return size_; }

 private:
  struct Entry {
    PageNo pageNo;
    uint32_t slot;
  };
  size_t Home(PageNo pageNo) const {
    return size_t((uint64_t(pageNo) * 0x9E3779B97F4A7C15u) >> shift_);
  }
  void Grow();

  std::vector<Entry> entries_;
  size_t size_ = 0;
  int shift_ = 64;
};

class PageCache {
 public:
  // `budgetPages` is at least 1.
  explicit PageCache(size_t budgetPages);

  // The cached page, which becomes the most recently used; null if absent.
  Page* Find(PageNo pageNo) {
    uint32_t slot = index_.Find(pageNo);
    if (slot == PageIndex::kAbsent) return nullptr;
    slots_[slot].lastUse = ++clock_;
    return slots_[slot].page;
  }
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
  // A use is a stamp, not a move in a list: pages are found far more often
  // than the cache is trimmed, and a trim sorts out the oldest stamps.
  struct Slot {
    Page* page;
    PageNo pageNo;  // kNoPage while the slot is spare
    uint64_t lastUse;
  };

  uint32_t TakeSlot();

  size_t budget_;
  PageIndex index_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> spareSlots_;
  std::vector<std::unique_ptr<Page[]>> chunks_;
  uint64_t clock_ = 0;
};

}  // namespace varnel

#endif  // VARNEL_STORE_CACHE_H_
