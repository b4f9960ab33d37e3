#include "cache.h"

#include <algorithm>

namespace varnel {
namespace {

constexpr size_t kChunkPages = 256;  // buffers come in 1 MiB chunks

}  // namespace

PageCache::PageCache(size_t budgetPages) : budget_(budgetPages) {}

Page* PageCache::Find(PageNo pageNo) {
  auto it = index_.find(pageNo);
  if (it == index_.end()) return nullptr;
  uint32_t slot = it->second;
  if (slot != newest_) {
    Unlink(slot);
    LinkNewest(slot);
  }
  return slots_[slot].page;
}

Page* PageCache::Add(PageNo pageNo) {
  uint32_t slot = TakeSlot();
  // If the index cannot grow, the slot goes back unused.
  try {
    index_.emplace(pageNo, slot);
  } catch (...) {
    spareSlots_.push_back(slot);
    throw;
  }
  slots_[slot].pageNo = pageNo;
  LinkNewest(slot);
  return slots_[slot].page;
}

void PageCache::Remove(PageNo pageNo) {
  auto it = index_.find(pageNo);
  if (it == index_.end()) return;
  uint32_t slot = it->second;
  index_.erase(it);
  Unlink(slot);
  spareSlots_.push_back(slot);
}

uint32_t PageCache::TakeSlot() {
  if (spareSlots_.empty()) {
    // Room for the whole chunk first, so that a failure changes nothing.
    slots_.reserve(slots_.size() + kChunkPages);
    spareSlots_.reserve(spareSlots_.size() + kChunkPages);
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(std::make_unique<Page[]>(kChunkPages));
    for (size_t i = 0; i < kChunkPages; ++i) {
      spareSlots_.push_back(uint32_t(slots_.size()));
      slots_.push_back(Slot{&chunks_.back()[i], kNoPage, kNone, kNone});
    }
    std::reverse(spareSlots_.end() - long(kChunkPages), spareSlots_.end());
  }
  uint32_t slot = spareSlots_.back();
  spareSlots_.pop_back();
  return slot;
}

void PageCache::Unlink(uint32_t slot) {
  Slot& s = slots_[slot];
  (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
  (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
  s.older = s.newer = kNone;
}

void PageCache::LinkNewest(uint32_t slot) {
  Slot& s = slots_[slot];
  s.older = newest_;
  s.newer = kNone;
  (newest_ == kNone ? oldest_ : slots_[newest_].newer) = slot;
  newest_ = slot;
}

std::vector<std::pair<PageNo, Page*>> PageCache::Victims(
    std::span<Page* const> keep) const {
  std::vector<std::pair<PageNo, Page*>> victims;
  size_t target = budget_ - budget_ / 8;
  if (index_.size() <= target) return victims;
  size_t wanted = index_.size() - target;
  for (uint32_t slot = oldest_; slot != kNone && victims.size() < wanted;
       slot = slots_[slot].newer) {
    const Slot& s = slots_[slot];
    if (std::find(keep.begin(), keep.end(), s.page) == keep.end())
      victims.emplace_back(s.pageNo, s.page);
  }
  return victims;
}

std::vector<std::pair<PageNo, Page*>> PageCache::All() const {
  std::vector<std::pair<PageNo, Page*>> pages;
  pages.reserve(index_.size());
  for (const auto& [pageNo, slot] : index_)
    pages.emplace_back(pageNo, slots_[slot].page);
  return pages;
}

}  // namespace varnel
