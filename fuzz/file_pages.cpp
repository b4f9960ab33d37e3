/*
 * Loads a file's whole pages into memory and works out, from the newest usable meta, which pages
 * that commit reaches and which it lists as free or held. ReadFilePages does the loading and hands
 * the pages to a FileWalk, which picks the meta, descends the tree and then follows the lists. The
 * first failed check ends the walk with a message in problem and leaves the results partly filled.
 */
#include "file_pages.h"

#include <fstream>
#include <vector>

#include "pager.h"
#include "varnel.h"

namespace fs = std::filesystem;

namespace fuzz {
namespace {

using varnel::Page;
using varnel::PageNo;
using varnel::PageType;

class FileWalk {
 public:
  FileWalk(std::vector<Page> pages, FilePages* out, std::string* problem)
      : pages_(std::move(pages)), out_(out), problem_(problem) {}

  bool Run() {
    varnel::Meta meta;
    if (!NewestMeta(&meta)) return false;
    out_->commit = meta.commit;
    // Claim and Entry check page numbers against this count, so it must be set before the tree or
    // a list is walked. NewestMeta has made sure it is no larger than pages_.
    count_ = meta.pageCount;
    if (!Tree(meta.root, meta.depth)) return false;
    if (!List(meta.freeListHead, &out_->free) ||
        !List(meta.recentListHead, &out_->free))
      return false;
    for (const auto& held : meta.held)
      if (!List(held.list.next, &out_->held)) return false;
    for (PageNo pageNo : meta.freed)
      if (!Entry(pageNo, &out_->held)) return false;
    return true;
  }

 private:
  bool Fail(PageNo pageNo, const std::string& what) {
    *problem_ = "page " + std::to_string(pageNo) + ": " + what;
    return false;
  }

  // The newest valid meta whose pages the file holds, as an open takes it.
  bool NewestMeta(varnel::Meta* meta) {
    bool found = false;
    for (PageNo slot = 0; slot < varnel::kMetaPages && slot < pages_.size();
         ++slot) {
      varnel::Meta candidate;
      if (varnel::DecodeMeta(pages_[slot], slot, &candidate) != VRN_OK ||
          candidate.pageCount > pages_.size())
        continue;
      // On a tie the lower slot stays. If commit 8 counts 120 pages and the file holds 100, it was
      // skipped above and a valid commit 7 is taken.
      if (!found || candidate.commit > meta->commit) *meta = candidate;
      found = true;
    }
    return found || Fail(0, "no valid meta whose pages the file holds");
  }

  // Checks the range before pages_ is indexed, then enters the page in used. The tree and the
  // lists share that set, so a page reached from both is refused.
  const Page* Claim(PageNo pageNo, const char* role) {
    if (pageNo < varnel::kMetaPages || pageNo >= count_) {
      Fail(pageNo, std::string(role) + " page out of range");
      return nullptr;
    }
    if (!out_->used.insert(pageNo).second) {
      Fail(pageNo, std::string(role) + " page reached twice");
      return nullptr;
    }
    return &pages_[pageNo];
  }

  // Goes down one level at a time: with depth 3, levels 1 and 2 must be branches and level 3
  // leaves. A root of kNoPage passes as an empty tree.
  bool Tree(PageNo root, uint32_t depth) {
    std::vector<PageNo> level;
    if (root != varnel::kNoPage) level.push_back(root);
    for (uint32_t at = 1; at <= depth && !level.empty(); ++at) {
      std::vector<PageNo> below;
      PageType wanted = at == depth ? PageType::kLeaf : PageType::kBranch;
      for (PageNo pageNo : level) {
        const Page* page = Claim(pageNo, "tree");
        if (page == nullptr) return false;
        if (page->header.type != wanted) return Fail(pageNo, "wrong type");
        if (wanted == PageType::kLeaf) continue;
        // The insert below reads count children, so a count past the array has to stop here.
        if (page->header.count > varnel::kBranchCapacity)
          return Fail(pageNo, "branch count past its capacity");
        below.insert(below.end(), page->branch.children,
                     page->branch.children + page->header.count);
      }
      level = std::move(below);
    }
    return true;
  }

  // Listed pages are recorded without being read or entered in used, so their type and content
  // play no part.
  bool Entry(PageNo pageNo, PageSet* entries) {
    if (pageNo < varnel::kMetaPages || pageNo >= count_)
      return Fail(pageNo, "listed page out of range");
    ++out_->freeEntries;
    if (!entries->insert(pageNo).second) return Fail(pageNo, "listed twice");
    return true;
  }

  // A list from `head`, its entries into `entries`.
  bool List(PageNo head, PageSet* entries) {
    // A chain that loops back ends at Claim, which refuses the second visit.
    for (PageNo at = head; at != varnel::kNoPage;) {
      const Page* page = Claim(at, "list");
      if (page == nullptr) return false;
      if (page->header.type != PageType::kFreeList ||
          page->header.count > varnel::kFreeListCapacity)
        return Fail(at, "not a list page");
      ++out_->listPages;
      for (int i = 0; i < page->header.count; ++i)
        if (!Entry(page->freeList.pages[i], entries)) return false;
      at = page->header.next;
    }
    return true;
  }

  std::vector<Page> pages_;
  FilePages* out_;
  std::string* problem_;
  PageNo count_ = 0;
};

}  // namespace

bool ReadFilePages(const fs::path& file, FilePages* pages,
                   std::string* problem) {
  *pages = FilePages{};
  std::error_code failed;
  uintmax_t size = fs::file_size(file, failed);
  if (failed) {
    *problem = "the file's size: " + failed.message();
    return false;
  }
  // The division drops a partial last page: ten and a half pages give 10, and the read asks for
  // just those.
  std::vector<Page> bytes(size / varnel::kPageSize);
  pages->fileSize = PageNo(bytes.size());
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()),
          static_cast<std::streamsize>(bytes.size() * varnel::kPageSize));
  // A failed open also ends up here, as does a read that falls short of the size taken above.
  if (!in) {
    *problem = "the file could not be read";
    return false;
  }
  return FileWalk(std::move(bytes), pages, problem).Run();
}

}  // namespace fuzz
