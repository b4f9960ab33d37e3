// Where a commit's pages go. Small commits after a large one take the long
// runs it freed rather than the scattered pages that each of them frees, so
// each writes its pages in a run or two; and what they free is reused in
// turn, so the file does not grow for lack of free pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "faulty_file_system.h"
#include "page_image.h"
#include "workload.h"

namespace varnel_faults {
namespace {

using varnel::PageNo;

constexpr size_t kRecords = 20000;
constexpr size_t kChangesPerCommit = 20;

// Random records, then two runs of ascending keys in leaves of their own,
// past the end of the file; deleting the first run frees a long run of pages
// between the others. Then `smallCommits` commits of a few random changes,
// whose pages would each come from what the commit before freed if those
// were taken first, scattered over the file.
varnel::Meta RunSmallCommitsAfterALargeFree(FaultyFileSystem& fs,
                                            int smallCommits) {
  WorkloadBuilder build(20261224);
  build.Open(VRN_MODE_TRUNCATE);
  build.AddRandom(kRecords);
  for (int32_t high : {1000, 2000}) {
    build.Open(VRN_MODE_WRITE);
    build.AddRun(high, 0, kRecords, 1);
  }
  build.Open(VRN_MODE_WRITE);
  build.DeleteRun(1000, 0, kRecords, 1);
  for (int i = 0; i < smallCommits; ++i) {
    build.Open(VRN_MODE_WRITE);
    build.ChangeSome(kChangesPerCommit);
  }
  Outcome out = RunWorkload(fs, Workload{"reuse", build.Take(), 0}, true);
  EXPECT_FALSE(out.interrupted) << StatusName(out.firstFailure);
  PageImage image(fs.Image(kDatabasePath));
  return image.meta(image.newestSlot());
}

// The pages that the newest commit wrote: its tree pages and list pages.
std::vector<PageNo> PagesOfNewestCommit(PageImage& image) {
  const varnel::CommitId commit = image.meta(image.newestSlot()).commit;
  std::vector<PageNo> pages = image.TreePages();
  std::vector<PageNo> lists = image.FreeListPages();
  pages.insert(pages.end(), lists.begin(), lists.end());
  std::erase_if(pages, [&](PageNo pageNo) {
    return image.page(pageNo).header.commit != commit;
  });
  std::sort(pages.begin(), pages.end());
  return pages;
}

size_t RunsIn(const std::vector<PageNo>& ascending) {
  size_t runs = 0;
  for (size_t i = 0; i < ascending.size(); ++i)
    if (i == 0 || ascending[i] != ascending[i - 1] + 1) ++runs;
  return runs;
}

TEST(PageReuse, SmallCommitsAfterALargeFreeWriteTheirPagesInARun) {
  FaultyFileSystem fs;
  RunSmallCommitsAfterALargeFree(fs, 5);
  PageImage image(fs.Image(kDatabasePath));
  std::vector<PageNo> written = PagesOfNewestCommit(image);
  ASSERT_GT(written.size(), kChangesPerCommit / 2);
  EXPECT_LE(RunsIn(written), 2u) << written.size() << " pages";
}

TEST(PageReuse, PagesThatSmallCommitsFreeAreReused) {
  FaultyFileSystem fs;
  const PageNo afterLarge = RunSmallCommitsAfterALargeFree(fs, 0).pageCount;
  FaultyFileSystem longer;
  varnel::Meta meta = RunSmallCommitsAfterALargeFree(longer, 400);
  // 400 commits copy some 9000 pages, twenty times the file's size; without
  // reuse the file would have grown by all of them.
  EXPECT_LE(meta.pageCount, afterLarge + afterLarge / 4) << afterLarge;
  EXPECT_GT(meta.recentCount + meta.freeCount, 0u);
}

}  // namespace
}  // namespace varnel_faults
