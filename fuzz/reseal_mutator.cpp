#include "reseal_mutator.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "page.h"

namespace fuzz {
namespace {

using varnel::kPageSize;
using varnel::Page;
using varnel::PageType;

constexpr size_t kMaxOperations = kOperationCountMask;

// A field of a page: where it lies and how wide it is.
struct Field {
  size_t offset;
  size_t width;  // 1, 2, 4 or 8 bytes
};

#define FIELD_OF(member) \
  Field { offsetof(Page, member), sizeof(std::declval<Page&>().member) }

constexpr Field kHeaderFields[] = {
    FIELD_OF(header.pageNo), FIELD_OF(header.commit), FIELD_OF(header.type),
    FIELD_OF(header.count), FIELD_OF(header.next)};

constexpr Field kLeafFirst = FIELD_OF(header.first);

constexpr Field kMetaFields[] = {
    FIELD_OF(header.commit),      FIELD_OF(meta.version),
    FIELD_OF(meta.root),          FIELD_OF(meta.depth),
    FIELD_OF(meta.pageCount),     FIELD_OF(meta.freeListHead),
    FIELD_OF(meta.freeCount),     FIELD_OF(meta.recordCount),
    FIELD_OF(meta.recentListHead), FIELD_OF(meta.recentCount)};

constexpr Field kListFields[] = {FIELD_OF(header.count), FIELD_OF(header.next),
                                 FIELD_OF(freeList.total)};

#undef FIELD_OF

class Mutator {
 public:
  Mutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed,
          ByteMutator mutateBytes)
      : data_(data),
        maxSize_(maxSize),
        rng_(seed),
        mutateBytes_(mutateBytes) {
    Input input = SplitInput(data, size);
    fileSize_ = input.fileSize;
    operations_.assign(input.operations,
                       input.operations + input.operationCount);
    writeMode_ = input.writeMode;
    pages_ = fileSize_ / kPageSize;
    for (size_t pageNo = varnel::kMetaPages; pageNo < pages_; ++pageNo)
      byType_[TypeIndex(page(pageNo).header.type)].push_back(pageNo);
  }

  size_t Run() {
    if (pages_ < varnel::kMetaPages) {
      MutatePlainBytes();
    } else {
      int changes = 1 + int(Below(4));
      for (int n = 0; n < changes; ++n) MutateOnce();
    }
    ResealPages();
    return WriteTrailer();
  }

 private:
  Page& page(size_t pageNo) {
    return *reinterpret_cast<Page*>(data_ + pageNo * kPageSize);
  }
  uint64_t Below(uint64_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<uint64_t>(
                                0, bound - 1)(rng_);
  }
  uint64_t Random64() { return std::uniform_int_distribution<uint64_t>()(rng_); }

  static int TypeIndex(PageType type) {
    switch (type) {
      case PageType::kBranch: return 0;
      case PageType::kLeaf: return 1;
      case PageType::kFreeList: return 2;
      default: return 3;
    }
  }

  void MutateOnce() {
    // A file of the two metas alone has no other page to change.
    if (pages_ == varnel::kMetaPages) {
      if (Below(2) == 0) MutateMeta();
      else MutateOperations();
      return;
    }
    switch (Below(16)) {
      case 0: case 1: case 2: case 3: MutateMeta(); break;
      case 4: case 5: MutateBranch(); break;
      case 6: case 7: MutateLeaf(); break;
      case 8: case 9: MutateList(); break;
      case 10: MutateHeader(); break;
      case 11: StampCommits(); break;
      case 12: MovePage(); break;
      case 13: MutatePageBytes(); break;
      default: MutateOperations(); break;
    }
  }

  // A page of the kind at `kind` (branch, leaf, list, other), or any page
  // from 2 on when the file has none of that kind.
  size_t PickPage(int kind) {
    const std::vector<size_t>& pages = byType_[kind];
    if (!pages.empty()) return pages[Below(pages.size())];
    return varnel::kMetaPages + Below(pages_ - varnel::kMetaPages);
  }

  uint64_t Read(size_t pageNo, Field field) {
    uint64_t value = 0;
    std::memcpy(&value, data_ + pageNo * kPageSize + field.offset, field.width);
    return value;
  }
  void Write(size_t pageNo, Field field, uint64_t value) {
    std::memcpy(data_ + pageNo * kPageSize + field.offset, &value, field.width);
  }

  uint64_t NewestCommit() {
    return std::max(page(0).header.commit, page(1).header.commit);
  }

  // A value at an edge of what the field can hold or of what the file holds.
  uint64_t EdgeValue(uint64_t current, size_t width) {
    uint64_t all = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    uint64_t value;
    switch (Below(14)) {
      case 0: value = 0; break;
      case 1: value = 1; break;
      case 2: value = current - 1; break;
      case 3: value = current + 1; break;
      case 4: value = all; break;
      case 5: value = all - 1; break;
      case 6: value = all / 2 + 1; break;
      case 7: value = pages_; break;
      case 8: value = pages_ - 1; break;
      case 9: value = pages_ + 1; break;
      case 10: value = Below(pages_); break;
      case 11: value = NewestCommit() + Below(3) - 1; break;
      case 12: value = current * 2; break;
      default: value = Random64(); break;
    }
    return value & all;
  }

  void SetField(size_t pageNo, Field field) {
    Write(pageNo, field, EdgeValue(Read(pageNo, field), field.width));
  }

  void MutateMeta() {
    size_t slot = Below(2);
    SetField(slot, kMetaFields[Below(std::size(kMetaFields))]);
  }

  void MutateHeader() {
    size_t pageNo = Below(pages_);
    SetField(pageNo, kHeaderFields[Below(std::size(kHeaderFields))]);
  }

  // A field of one of the page's entries: entry `i` of an array that starts
  // at `offset` with `width`-byte entries.
  static Field Entry(size_t offset, size_t width, size_t i) {
    return Field{offset + i * width, width};
  }

  size_t PickEntry(size_t pageNo, size_t capacity) {
    size_t count = std::min<size_t>(page(pageNo).header.count, capacity);
    // Mostly the entries in use, at times the one just past them.
    return Below(count + 1) % capacity;
  }

  void MutateBranch() {
    size_t pageNo = PickPage(0);
    size_t i = PickEntry(pageNo, varnel::kBranchCapacity);
    switch (Below(4)) {
      case 0: SetField(pageNo, kHeaderFields[3]); break;
      case 1:
        SetField(pageNo, Entry(offsetof(Page, branch.children), 4, i));
        break;
      default: {
        Field key = Entry(offsetof(Page, branch.keys), 8,
                          i % (varnel::kBranchCapacity - 1));
        size_t children =
            std::min<size_t>(page(pageNo).header.count, varnel::kBranchCapacity);
        NudgeKey(pageNo, key, offsetof(Page, branch.keys),
                 sizeof(varnel::KeyCode), children > 0 ? children - 1 : 0);
      }
    }
  }

  void MutateLeaf() {
    size_t pageNo = PickPage(1);
    if (Below(4) == 0) {
      // The count or the first slot: where the records lie.
      SetField(pageNo, Below(2) == 0 ? kHeaderFields[3] : kLeafFirst);
      return;
    }
    // The slots from the first record on, as far as the body reaches.
    constexpr size_t kCapacity = varnel::kLeafCapacity;
    size_t first = std::min<size_t>(page(pageNo).header.first, kCapacity - 1);
    size_t slots = kCapacity - first;
    size_t records = offsetof(Page, leaf.records) +
                     first * sizeof(varnel::LeafRecord);
    size_t i = PickEntry(pageNo, slots);
    Field key = Entry(records, sizeof(varnel::LeafRecord), i);
    key.width = sizeof(varnel::KeyCode);
    NudgeKey(pageNo, key, records, sizeof(varnel::LeafRecord),
             std::min<size_t>(page(pageNo).header.count, slots));
  }

  // A key changed to its neighbour's, just past it, or an edge value: what
  // breaks the order of a page without looking random.
  // The page's keys start at `first`, `stride` bytes apart, `count` of them.
  void NudgeKey(size_t pageNo, Field key, size_t first, size_t stride,
                size_t count) {
    Field other = Entry(first, stride, Below(count));
    other.width = key.width;
    uint64_t neighbour = Read(pageNo, other);
    uint64_t value;
    switch (Below(4)) {
      case 0: value = neighbour; break;
      case 1: value = neighbour + 1; break;
      case 2: value = neighbour - 1; break;
      default: value = EdgeValue(Read(pageNo, key), 8); break;
    }
    Write(pageNo, key, value);
  }

  void MutateList() {
    size_t pageNo = PickPage(2);
    if (Below(2) == 0) {
      SetField(pageNo, kListFields[Below(std::size(kListFields))]);
      return;
    }
    size_t i = PickEntry(pageNo, varnel::kFreeListCapacity);
    SetField(pageNo, Entry(offsetof(Page, freeList.pages), 4, i));
  }

  // Every page of one kind takes one commit id, as if another history of
  // commits had written them.
  void StampCommits() {
    int kind = int(Below(3));
    uint64_t commit = EdgeValue(NewestCommit(), 8);
    for (size_t pageNo : byType_[kind]) page(pageNo).header.commit = commit;
  }

  // One page over another, its page number kept or made the new place's.
  void MovePage() {
    size_t from = Below(pages_);
    size_t to = varnel::kMetaPages + Below(pages_ - varnel::kMetaPages);
    std::memmove(data_ + to * kPageSize, data_ + from * kPageSize, kPageSize);
    if (Below(2) == 0) page(to).header.pageNo = varnel::PageNo(to);
  }

  void MutatePageBytes() {
    size_t pageNo = Below(pages_);
    uint8_t buffer[kPageSize];
    std::memcpy(buffer, data_ + pageNo * kPageSize, kPageSize);
    size_t got = mutateBytes_(buffer, kPageSize, kPageSize);
    std::memset(buffer + got, 0, kPageSize - got);
    std::memcpy(data_ + pageNo * kPageSize, buffer, kPageSize);
  }

  // A file too short for two pages has no structure to speak of.
  void MutatePlainBytes() {
    size_t room = maxSize_ > kMaxOperations + 1 ? maxSize_ - kMaxOperations - 1
                                                : 0;
    fileSize_ = room == 0 ? 0 : mutateBytes_(data_, fileSize_, room);
  }

  void MutateOperations() {
    uint8_t random = uint8_t(Below(256));
    switch (Below(4)) {
      case 0:
        if (!operations_.empty())
          operations_[Below(operations_.size())] = random;
        break;
      case 1:
        if (operations_.size() < kMaxOperations)
          operations_.insert(operations_.begin() +
                                 long(Below(operations_.size() + 1)),
                             random);
        break;
      case 2:
        if (!operations_.empty())
          operations_.erase(operations_.begin() +
                            long(Below(operations_.size())));
        break;
      default: writeMode_ = !writeMode_; break;
    }
  }

  void ResealPages() {
    for (size_t pageNo = 0; pageNo < fileSize_ / kPageSize; ++pageNo)
      varnel::SealPage(page(pageNo));
  }

  // The file's bytes stay in place; the operations and the control byte
  // follow them, within maxSize.
  size_t WriteTrailer() {
    size_t room = maxSize_ > fileSize_ ? maxSize_ - fileSize_ : 0;
    if (room == 0) return std::min(fileSize_, maxSize_);
    if (operations_.size() + 1 > room) operations_.resize(room - 1);
    std::copy(operations_.begin(), operations_.end(), data_ + fileSize_);
    uint8_t control = uint8_t(operations_.size()) | kSealBit;
    if (writeMode_) control |= kWriteModeBit;
    data_[fileSize_ + operations_.size()] = control;
    return fileSize_ + operations_.size() + 1;
  }

  uint8_t* data_;
  size_t maxSize_;
  std::minstd_rand rng_;
  ByteMutator mutateBytes_;
  size_t fileSize_ = 0;
  size_t pages_ = 0;
  std::vector<uint8_t> operations_;
  bool writeMode_ = false;
  std::vector<size_t> byType_[4];
};

}  // namespace

size_t MutateAndReseal(uint8_t* data, size_t size, size_t maxSize,
                       unsigned seed, ByteMutator mutateBytes) {
  return Mutator(data, size, maxSize, seed, mutateBytes).Run();
}

}  // namespace fuzz
