#include "compact.h"

#include <cstring>

#include "varnel.h"

namespace varnel {
namespace {

constexpr size_t kQueuePages = 64;  // written in runs of 256 KiB

uint64_t OffsetOf(PageNo pageNo) { return uint64_t(pageNo) * kPageSize; }

}  // namespace

int WriteBothMetas(File& file, const Meta& meta) {
  auto pages = std::make_unique<Page[]>(kMetaPages);
  iovec parts[kMetaPages];
  for (PageNo slot = 0; slot < kMetaPages; ++slot) {
    EncodeMeta(meta, slot, &pages[slot]);
    parts[slot] = iovec{&pages[slot], kPageSize};
  }
  return file.WriteAt(0, parts, int(kMetaPages));
}

CompactWriter::CompactWriter(File& file, CommitId commit,
                             const int32_t layout[kLayoutCount])
    : file_(file), commit_(commit), queue_(new Page[kQueuePages]) {
  std::memcpy(layout_, layout, sizeof(layout_));
}

CompactWriter::~CompactWriter() = default;

// Pages are numbered in the order they are begun, so the queue always holds
// a run of adjacent pages; every queued page but the newest is finished.
int CompactWriter::NewPage(PageType type, Page** page) {
  if (queued_ == kQueuePages) {
    int rc = WriteQueued();
    if (rc != VRN_OK) return rc;
  }
  if (nextPage_ == UINT32_MAX) return VRN_IO_ERROR;
  Page* fresh = &queue_[queued_++];
  std::memset(fresh, 0, kPageSize);
  fresh->header.pageNo = nextPage_++;
  fresh->header.commit = commit_;
  fresh->header.type = type;
  *page = fresh;
  return VRN_OK;
}

int CompactWriter::WriteQueued() {
  if (queued_ == 0) return VRN_OK;
  for (size_t i = 0; i < queued_; ++i) SealPage(queue_[i]);
  iovec run{queue_.get(), queued_ * kPageSize};
  int rc = file_.WriteAt(OffsetOf(queueStart_), &run, 1);
  queueStart_ += PageNo(queued_);
  queued_ = 0;
  leaf_ = nullptr;  // its buffer is the queue's, to be reused
  return rc;
}

int CompactWriter::Add(KeyCode key, const int64_t data[2]) {
  if (records_ > 0 && key <= lastKey_) return VRN_BAD_ARGUMENT;
  if (leaf_ == nullptr || leaf_->header.count == kLeafCapacity) {
    int rc = NewPage(PageType::kLeaf, &leaf_);
    if (rc != VRN_OK) return rc;
    leaves_.push_back(Child{key, leaf_->header.pageNo});
  }
  leaf_->leaf.records[leaf_->header.count++] =
      LeafRecord{key, {data[0], data[1]}};
  ++records_;
  lastKey_ = key;
  return VRN_OK;
}

// Separator i is the smallest key under child i + 1: every key under child
// i lies below it, as the branch format requires.
int CompactWriter::BuildBranchLevel(const std::vector<Child>& below,
                                    std::vector<Child>* above) {
  Page* branch = nullptr;
  for (size_t i = 0; i < below.size(); ++i) {
    if (i % kBranchCapacity == 0) {
      int rc = NewPage(PageType::kBranch, &branch);
      if (rc != VRN_OK) return rc;
      above->push_back(Child{below[i].firstKey, branch->header.pageNo});
    }
    int at = branch->header.count++;
    if (at > 0) branch->branch.keys[at - 1] = below[i].firstKey;
    branch->branch.children[at] = below[i].pageNo;
  }
  return VRN_OK;
}

int CompactWriter::Finish() {
  std::vector<Child> level = std::move(leaves_);
  uint32_t depth = level.empty() ? 0 : 1;
  while (level.size() > 1) {
    std::vector<Child> above;
    int rc = BuildBranchLevel(level, &above);
    if (rc != VRN_OK) return rc;
    level = std::move(above);
    ++depth;
  }
  int rc = WriteQueued();
  if (rc != VRN_OK) return rc;
  Meta meta;
  meta.commit = commit_;
  std::memcpy(meta.layout, layout_, sizeof(meta.layout));
  meta.root = level.empty() ? kNoPage : level[0].pageNo;
  meta.depth = depth;
  meta.pageCount = nextPage_;
  meta.recordCount = records_;
  return WriteBothMetas(file_, meta);
}

}  // namespace varnel
