#include "cache.h"

#include <algorithm>
#include <bit>

namespace varnel {
namespace {

// Buffers come in chunks that double up to 1 MiB: a small transaction,
// which touches a few pages, then does not clear a whole MiB at its open.
constexpr size_t kFirstChunkPages = 16;
constexpr size_t kChunkPages = 256;

}  // namespace

void PageIndex::Insert(PageNo pageNo, uint32_t slot) {
  // At most half full, so that probes stay short and one always ends.
  if (2 * (size_ + 1) > entries_.size()) Grow();
  size_t mask = entries_.size() - 1;
  size_t at = Home(pageNo);
  while (entries_[at].pageNo != kNoPage) at = (at + 1) & mask;
  entries_[at] = Entry{pageNo, slot};
  ++size_;
}

// Shifts later entries of the probe run back into the gap, so that no
// lookup stops early at it.
void PageIndex::Erase(PageNo pageNo) {
  if (size_ == 0) return;
  size_t mask = entries_.size() - 1;
  size_t gap = Home(pageNo);
  while (entries_[gap].pageNo != pageNo) {
    if (entries_[gap].pageNo == kNoPage) return;
    gap = (gap + 1) & mask;
  }
  for (size_t at = (gap + 1) & mask; entries_[at].pageNo != kNoPage;
       at = (at + 1) & mask) {
    size_t home = Home(entries_[at].pageNo);
    // The entry may move to the gap unless its home lies after the gap.
    bool stays =
        gap <= at ? (home > gap && home <= at) : (home > gap || home <= at);
    if (stays) continue;
    entries_[gap] = entries_[at];
    gap = at;
  }
  entries_[gap] = Entry{kNoPage, 0};
  --size_;
}

void PageIndex::Grow() {
  std::vector<Entry> old = std::move(entries_);
  size_t capacity = old.empty() ? 64 : 2 * old.size();
  entries_.assign(capacity, Entry{kNoPage, 0});
  shift_ = 64 - std::countr_zero(capacity);
  size_ = 0;
  for (const Entry& entry : old)
    if (entry.pageNo != kNoPage) Insert(entry.pageNo, entry.slot);
}

PageCache::PageCache(size_t budgetPages) : budget_(budgetPages) {}

Page* PageCache::Add(PageNo pageNo) {
  uint32_t slot = TakeSlot();
  // If the index cannot grow, the slot goes back unused.
  try {
    index_.Insert(pageNo, slot);
  } catch (...) {
    spareSlots_.push_back(slot);
    throw;
  }
  slots_[slot].pageNo = pageNo;
  slots_[slot].lastUse = ++clock_;
  return slots_[slot].page;
}

void PageCache::Remove(PageNo pageNo) {
  uint32_t slot = index_.Find(pageNo);
  if (slot == PageIndex::kAbsent) return;
  index_.Erase(pageNo);
  slots_[slot].pageNo = kNoPage;
  spareSlots_.push_back(slot);
}

uint32_t PageCache::TakeSlot() {
  if (spareSlots_.empty()) {
    size_t chunk = std::clamp(slots_.size(), kFirstChunkPages, kChunkPages);
    // Room for the whole chunk first, so that a failure changes nothing.
    slots_.reserve(slots_.size() + chunk);
    spareSlots_.reserve(spareSlots_.size() + chunk);
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(std::make_unique<Page[]>(chunk));
    for (size_t i = chunk; i-- > 0;)
      spareSlots_.push_back(uint32_t(slots_.size() + i));
    for (size_t i = 0; i < chunk; ++i)
      slots_.push_back(Slot{&chunks_.back()[i], kNoPage, 0});
  }
  uint32_t slot = spareSlots_.back();
  spareSlots_.pop_back();
  return slot;
}

std::vector<std::pair<PageNo, Page*>> PageCache::Victims(
    std::span<Page* const> keep) const {
  std::vector<std::pair<PageNo, Page*>> victims;
  size_t target = budget_ - budget_ / 8;
  if (index_.size() <= target) return victims;
  size_t wanted = index_.size() - target;
  std::vector<std::pair<uint64_t, uint32_t>> byUse;
  byUse.reserve(index_.size());
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    const Slot& s = slots_[slot];
    if (s.pageNo == kNoPage ||
        std::find(keep.begin(), keep.end(), s.page) != keep.end())
      continue;
    byUse.emplace_back(s.lastUse, slot);
  }
  if (byUse.size() > wanted) {
    std::nth_element(byUse.begin(), byUse.begin() + long(wanted), byUse.end());
    byUse.resize(wanted);
  }
  victims.reserve(byUse.size());
  for (const auto& [lastUse, slot] : byUse)
    victims.emplace_back(slots_[slot].pageNo, slots_[slot].page);
  return victims;
}

std::vector<std::pair<PageNo, Page*>> PageCache::All() const {
  std::vector<std::pair<PageNo, Page*>> pages;
  pages.reserve(index_.size());
  for (const Slot& s : slots_)
    if (s.pageNo != kNoPage) pages.emplace_back(s.pageNo, s.page);
  return pages;
}

}  // namespace varnel
