/*
 * Sealing stores a CRC-32C in the page header and checking recomputes it, so any change to a page
 * calls for sealing it again.
 */
#include "page.h"

#include "checksum.h"
#include "varnel.h"

namespace varnel {

uint32_t PageChecksum(const Page& page) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&page);
  // The checksum field is left out because storing the result there would change the sum; unused
  // body bytes do count.
  constexpr size_t kSkip = sizeof(page.header.checksum);
  return Crc32c(bytes + kSkip, kPageSize - kSkip);
}

void SealPage(Page& page) { page.header.checksum = PageChecksum(page); }

static int CapacityOf(PageType type) {
  switch (type) {
    case PageType::kLeaf: return kLeafCapacity;
    case PageType::kBranch: return kBranchCapacity;
    case PageType::kFreeList: return kFreeListCapacity;
    case PageType::kMeta: return 0;
  }
  // A type byte read from disk may match no enumerator; 0 can't signal that, being the metas' real
  // capacity.
  return -1;
}

int CheckPage(const Page& page, PageNo expected, CommitId newestCommit) {
  if (page.header.checksum != PageChecksum(page)) return VRN_CORRUPT;
  if (page.header.pageNo != expected) return VRN_CORRUPT;
  if (page.header.commit > newestCommit) return VRN_CORRUPT;
  int capacity = CapacityOf(page.header.type);
  if (capacity < 0 || page.header.count > capacity) return VRN_CORRUPT;
  // With 169 slots, first 100 and count 100 pass the test above but would end at slot 199.
  if (page.header.type == PageType::kLeaf &&
      page.header.first + page.header.count > kLeafCapacity)
    return VRN_CORRUPT;
  return VRN_OK;
}

}  // namespace varnel
