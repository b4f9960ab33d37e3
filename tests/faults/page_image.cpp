/*
 * Holds a database file as pages, picks the newer of its two commit slots once, on construction,
 * and walks the tree and the free lists from that slot's meta. The walks decode the meta again on
 * each call, so they follow a changed root or depth, but SetMeta does not make the choice of the
 * newest slot again. Page numbers go through at(), so a link past the end throws
 * std::out_of_range.
 */
#include "page_image.h"

#include <cstring>
#include <stdexcept>

#include "varnel.h"

namespace varnel_faults {

using varnel::Meta;
using varnel::Page;
using varnel::PageNo;
using varnel::PageType;

PageImage::PageImage(const std::string& bytes)
    : pages_(bytes.size() / varnel::kPageSize) {
  // The division above rounds down, so a partial page must be refused here: the copy below takes
  // all the bytes and would run past pages_.
  if (bytes.size() % varnel::kPageSize != 0 ||
      pages_.size() < varnel::kMetaPages)
    throw std::invalid_argument("not a file of whole pages");
  std::memcpy(pages_.data(), bytes.data(), bytes.size());
  Meta first, second;
  bool firstValid = varnel::DecodeMeta(pages_[0], 0, &first) == VRN_OK;
  bool secondValid = varnel::DecodeMeta(pages_[1], 1, &second) == VRN_OK;
  if (!firstValid && !secondValid) throw std::invalid_argument("no valid meta");
  // The higher commit wins, and a lone valid slot wins by itself; with equal commits slot 0 is
  // taken.
  newestSlot_ =
      secondValid && (!firstValid || second.commit > first.commit) ? 1 : 0;
}

std::string PageImage::bytes() const {
  return std::string(reinterpret_cast<const char*>(pages_.data()),
                     pages_.size() * varnel::kPageSize);
}

Meta PageImage::meta(PageNo slot) const {
  Meta meta;
  if (varnel::DecodeMeta(pages_.at(slot), slot, &meta) != VRN_OK)
    throw std::invalid_argument("meta slot " + std::to_string(slot) +
                                " is not valid");
  return meta;
}

void PageImage::SetMeta(PageNo slot, const Meta& meta) {
  varnel::EncodeMeta(meta, slot, &page(slot));
}

std::vector<PageNo> PageImage::LeftmostPath() const {
  Meta newest = meta(newestSlot_);
  std::vector<PageNo> path;
  for (PageNo at = newest.root; path.size() < newest.depth;) {
    path.push_back(at);
    // On the last round this reads from a leaf, but the value is not followed because the path has
    // its full length: depth 3 gives root, branch, leaf.
    at = pages_.at(at).branch.children[0];
  }
  return path;
}

std::vector<PageNo> PageImage::TreePages() const {
  Meta newest = meta(newestSlot_);
  std::vector<PageNo> pages;
  if (newest.depth == 0) return pages;
  std::vector<PageNo> level = {newest.root};
  for (uint32_t depth = 1; !level.empty(); ++depth) {
    pages.insert(pages.end(), level.begin(), level.end());
    // Leaves have no children, so the walk stops before it would read them as branches.
    if (depth == newest.depth) break;
    std::vector<PageNo> below;
    for (PageNo pageNo : level) {
      const Page& branch = pages_.at(pageNo);
      below.insert(below.end(), branch.branch.children,
                   branch.branch.children + branch.header.count);
    }
    level = std::move(below);
  }
  return pages;
}

std::vector<PageNo> PageImage::FreeListPages() const {
  std::vector<PageNo> pages;
  const Meta newest = meta(newestSlot_);
  for (PageNo head : {newest.freeListHead, newest.recentListHead})
    for (PageNo at = head; at != varnel::kNoPage; at = pages_.at(at).header.next)
      pages.push_back(at);
  return pages;
}

std::vector<PageNo> PageImage::FreeEntries() const {
  std::vector<PageNo> entries;
  for (PageNo listPage : FreeListPages()) {
    const Page& page = pages_.at(listPage);
    entries.insert(entries.end(), page.freeList.pages,
                   page.freeList.pages + page.header.count);
  }
  return entries;
}

}  // namespace varnel_faults
