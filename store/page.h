// The on-disk page format: every page is kPageSize bytes, begins with a
// PageHeader, and is read and written whole. doc/format.md gives the byte
// tables; this header is their single definition in code.
#ifndef VARNEL_STORE_PAGE_H_
#define VARNEL_STORE_PAGE_H_

#include <bit>
#include <cstddef>
#include <cstdint>

namespace varnel {

// The format is little-endian; pages are used in place, without decoding.
static_assert(std::endian::native == std::endian::little,
              "the file format is little-endian");

using PageNo = uint32_t;    // page index in the file; 0 and 1 are the metas
using CommitId = uint64_t;  // increases by one with every commit
using KeyCode = uint64_t;   // a key in an order-preserving unsigned form

// A commit's id lies below this. A writer starts from an id below it less
// one, so the id it commits with never wraps round to one that committed
// pages carry, which would make them look like its own.
constexpr CommitId kCommitLimit = CommitId{1} << 63;

constexpr size_t kPageSize = 4096;
constexpr PageNo kMetaPages = 2;
constexpr PageNo kNoPage = 0;  // never a tree or free-list page

enum class PageType : uint8_t {
  kMeta = 1,
  kBranch = 2,
  kLeaf = 3,
  kFreeList = 4,
};

struct PageHeader {
  uint32_t checksum;  // CRC-32C of the page from byte 4 on
  PageNo pageNo;      // where the page belongs: catches misdirected writes
  CommitId commit;    // the commit that wrote it: catches stale pages
  PageType type;
  uint8_t first;   // leaves: the slot of the first record; 0 on other pages
  uint16_t count;  // records, children or free-list entries
  PageNo next;     // free-list pages: the next page of the list
};
static_assert(sizeof(PageHeader) == 24);

struct LeafRecord {
  KeyCode key;
  int64_t data[2];
};

constexpr size_t kBodySize = kPageSize - sizeof(PageHeader);
constexpr int kLeafCapacity = int(kBodySize / sizeof(LeafRecord));
constexpr int kBranchCapacity =
    int((kBodySize + sizeof(KeyCode)) / (sizeof(PageNo) + sizeof(KeyCode)));
constexpr int kFreeListCapacity =
    int((kBodySize - sizeof(uint32_t)) / sizeof(PageNo));
constexpr int kLayoutCount = 7;

// A leaf's records fill slots first to first + count - 1 of its body, so
// that an insert or delete moves the records on the shorter side of its slot.
struct LeafBody {
  LeafRecord records[kLeafCapacity];
};

// keys[i] separates children[i] from children[i + 1]: every key under
// children[i] is below keys[i], every key under children[i + 1] at or above.
struct BranchBody {
  PageNo children[kBranchCapacity];
  KeyCode keys[kBranchCapacity - 1];
};

// A list page never changes once committed: a commit puts a new page in
// front, and `total` lets it count the rest of the list without reading it.
struct FreeListBody {
  uint32_t total;  // entries in this page and every page after it
  PageNo pages[kFreeListCapacity];
};

// Pages that commits freed while a reader may still see them: a free list
// of its own that no allocation takes while a live reader reads a commit
// before `freedBy` and not before the list's written-from tag.
struct HeldListField {
  PageNo head;       // kNoPage when the list is empty
  uint32_t count;    // entries in the list
  CommitId freedBy;  // no entry was freed by a later commit; 0 when empty
};
static_assert(sizeof(HeldListField) == 16);
// In no order. Files before version 6 have the first kOlderHeldLists only.
constexpr int kHeldLists = 4;
constexpr int kOlderHeldLists = 2;
constexpr int kLaterHeldLists = kHeldLists - kOlderHeldLists;
// What the commit itself freed, when it fits in its meta: held like the
// lists, with the meta's commit as its tag, and no page of its own to write.
constexpr int kInlineHeld = 960;

struct MetaBody {
  uint64_t magic;
  uint32_t version;
  uint32_t pageSize;
  int32_t layout[kLayoutCount];  // the integers the creator opened with
  PageNo root;                   // kNoPage for an empty tree
  uint32_t depth;                // 0 empty, 1 a root leaf, ...
  PageNo pageCount;              // pages in the file that the commit uses
  PageNo freeListHead;           // kNoPage when there is no list
  uint32_t freeCount;            // entries in the free list
  uint64_t recordCount;
  PageNo recentListHead;  // what commits freed since the free list ran out
  uint32_t recentCount;   // entries in the recent list
  HeldListField held[kOlderHeldLists];
  uint32_t inlineCount;             // entries of inlineHeld in use
  PageNo inlineHeld[kInlineHeld];   // pages this commit freed
  // For each held list, then for inlineHeld: no entry was written by an
  // earlier commit. 0 when there is none, and in files of earlier builds,
  // where it holds the entries back from every reader before the tag.
  CommitId heldWrittenFrom[kOlderHeldLists];
  CommitId inlineWrittenFrom;
  // From version 6 on: the later held lists, then for every held list the
  // commit of the oldest live reader that reached what it last took, or 0.
  HeldListField laterHeld[kLaterHeldLists];
  CommitId laterHeldWrittenFrom[kLaterHeldLists];
  CommitId heldKeptFor[kHeldLists];
};
static_assert(sizeof(PageHeader) + offsetof(MetaBody, heldWrittenFrom) == 3984);
static_assert(sizeof(PageHeader) + offsetof(MetaBody, laterHeld) == 4008);
static_assert(sizeof(PageHeader) + sizeof(MetaBody) == 4088);

constexpr uint64_t kMagic = 0x31424c454e524156;  // "VARNELB1"
constexpr uint32_t kVersion = 6;

struct alignas(64) Page {
  PageHeader header;
  union {
    LeafBody leaf;
    BranchBody branch;
    FreeListBody freeList;
    MetaBody meta;
    uint8_t bytes[kBodySize];
  };
};
static_assert(sizeof(Page) == kPageSize);

// Keys order by key[0], then key[1], each signed; flipping the sign bits
// gives unsigned halves whose concatenation orders the same way.
inline KeyCode EncodeKey(const int32_t key[2]) {
  uint64_t high = uint32_t(key[0]) ^ 0x80000000u;
  uint64_t low = uint32_t(key[1]) ^ 0x80000000u;
  return high << 32 | low;
}

inline void DecodeKey(KeyCode code, int32_t key[2]) {
  key[0] = int32_t(uint32_t(code >> 32) ^ 0x80000000u);
  key[1] = int32_t(uint32_t(code) ^ 0x80000000u);
}

// The records of a leaf, in key order from its first slot on.
inline LeafRecord* LeafRecords(Page& leaf) {
  return leaf.leaf.records + leaf.header.first;
}
inline const LeafRecord* LeafRecords(const Page& leaf) {
  return leaf.leaf.records + leaf.header.first;
}

uint32_t PageChecksum(const Page& page);
void SealPage(Page& page);  // sets the checksum
// Checks checksum, page number, commit bound and the count against the
// capacity of its type; a leaf's records must end inside its body. Returns
// VRN_OK or VRN_CORRUPT.
int CheckPage(const Page& page, PageNo expected, CommitId newestCommit);

}  // namespace varnel

#endif  // VARNEL_STORE_PAGE_H_
