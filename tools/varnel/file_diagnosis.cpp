/*
 * Finds the most precise reason a file did not open by testing it from the broadest fault to the
 * narrowest: empty, no magic in slots 0 and 1, a newer format version, no meta page that decodes,
 * then fewer bytes than the newest meta page counts. The slots are read once into a zeroed buffer
 * that knows how much of it came from the file, and every test of a slot asks it first. An empty
 * description means nothing was found, and the status text is used instead.
 */
#include "file_diagnosis.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "page.h"
#include "pager.h"
#include "varnel.h"

namespace varnel::cli {
namespace {

constexpr const char* kCorrupt = "not a database, or corrupt: ";

// The meta slots' bytes as far as the file holds them, the rest zero.
struct MetaPages {
  std::unique_ptr<Page[]> pages{new Page[kMetaPages]()};
  uint64_t bytes = 0;  // how many the file held

  // True only when the whole range was read, so that the zero fill is not taken for file contents.
  bool Holds(size_t offset, size_t length) const {
    return offset + length <= bytes;
  }
};

int ReadMetaPages(File& file, uint64_t size, MetaPages* metas) {
  metas->bytes = std::min<uint64_t>(size, kMetaPages * kPageSize);
  return file.ReadAt(0, metas->pages.get(), metas->bytes);
}

bool BearsMagic(const MetaPages& metas, PageNo slot) {
  // Needs only the magic's own bytes, so a file cut off inside its first page is still called
  // corrupt rather than foreign.
  size_t at = slot * kPageSize + offsetof(Page, meta.magic);
  return metas.Holds(at, sizeof(uint64_t)) &&
         metas.pages[slot].meta.magic == kMagic;
}

// The valid meta page with the highest commit, whether or not the file
// holds the pages it counts.
std::optional<Meta> NewestMeta(const MetaPages& metas) {
  std::optional<Meta> newest;
  for (PageNo slot = 0; slot < kMetaPages; ++slot) {
    Meta meta;
    if (!metas.Holds(slot * kPageSize, kPageSize) ||
        DecodeMeta(metas.pages[slot], slot, &meta) != VRN_OK)
      continue;
    if (!newest || meta.commit > newest->commit) newest = meta;
  }
  return newest;
}

// The version of a meta page that a newer build wrote, 0 if none did.
uint32_t NewerVersionIn(const MetaPages& metas) {
  uint32_t newest = 0;
  for (PageNo slot = 0; slot < kMetaPages; ++slot)
    if (metas.Holds(slot * kPageSize, kPageSize))
      newest = std::max(newest, NewerVersion(metas.pages[slot], slot));
  return newest;
}

std::string DescribeContents(File& file) {
  uint64_t size;
  MetaPages metas;
  if (file.Size(&size) != VRN_OK || ReadMetaPages(file, size, &metas) != VRN_OK)
    return "";
  if (size == 0) return "the file is empty, not a database";
  if (!BearsMagic(metas, 0) && !BearsMagic(metas, 1))
    return "not a file of the bundled store, the only format this tool reads";
  // Asked before the search for a valid meta page, so that a newer version in one slot is named
  // even when another slot decodes.
  if (uint32_t version = NewerVersionIn(metas); version != 0)
    return "written by a newer build, in format version " +
           std::to_string(version) + "; this build reads versions up to " +
           std::to_string(kVersion);
  std::optional<Meta> newest = NewestMeta(metas);
  if (!newest) return std::string(kCorrupt) + "no valid meta page";
  // Widened before the multiplication, which could overflow 32 bits. The division below rounds
  // down: a file of five and a half pages whose meta page counts 8 ends "at page 5 of the 8".
  if (uint64_t(newest->pageCount) * kPageSize > size)
    return std::string(kCorrupt) + "the file ends at page " +
           std::to_string(size / kPageSize) + " of the " +
           std::to_string(newest->pageCount) +
           " that the newest meta page counts";
  return "";
}

}  // namespace

std::string DescribeOpenFailure(const char* path, File* file, int status) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
    return "a folder, not a database file";
  std::string description;
  // Other statuses keep their own text, and without an open file there are no contents to look at.
  if (file != nullptr && (status == VRN_CORRUPT || status == VRN_IO_ERROR))
    description = DescribeContents(*file);
  return description.empty() ? VrnStatusText(status) : description;
}

}  // namespace varnel::cli
