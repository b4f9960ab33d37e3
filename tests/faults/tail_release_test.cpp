// The file gives its free tail back: once a commit has emptied the tree, the
// file shrinks to what the next commits use, but never below what either
// valid meta page counts, so that the other slot stays a fallback. The fault
// sweeps run a workload that shrinks the file like this one, the spilling
// one, under every failed sync and truncate and every power cut at a sync.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "page_image.h"
#include "workload.h"

namespace varnel_faults {
namespace {

using varnel::kPageSize;
using varnel::Meta;

// Every valid meta of the file fits in it.
testing::AssertionResult MetasFit(const std::string& bytes) {
  PageImage image(bytes);
  for (varnel::PageNo slot : {image.newestSlot(), image.previousSlot()}) {
    Meta meta;
    if (varnel::DecodeMeta(image.page(slot), slot, &meta) != VRN_OK) continue;
    if (uint64_t(meta.pageCount) * kPageSize > bytes.size())
      return testing::AssertionFailure()
             << "the meta of commit " << meta.commit << " counts "
             << meta.pageCount << " pages, the file holds "
             << bytes.size() / kPageSize;
  }
  return testing::AssertionSuccess();
}

TEST(TailRelease, EmptiedFileShrinksOnceBothMetasLetGo) {
  FaultyFileSystem fs;
  WorkloadBuilder build(20240606);
  build.Open(VRN_MODE_TRUNCATE);
  build.AddRandom(20000);
  build.Open(VRN_MODE_WRITE);
  build.DeleteAll();
  Outcome out = RunWorkload(fs, Workload{"tail", build.Take(), 0});
  ASSERT_FALSE(out.interrupted) << StatusName(out.firstFailure);
  const size_t full = fs.Image(kDatabasePath).size();
  ASSERT_GT(full, 100 * kPageSize);

  // The old tree's pages are held for a commit, in case a reader of the
  // full commit reaches them, so the emptied commit and the next one still
  // count them, and so does the one in the other slot until the commit
  // after overwrites it; the commit after that gives the tail back before
  // it writes, all but what the lists' pages of the one before still use,
  // and the next one the rest.
  std::vector<size_t> sizes;
  State state = out.committed;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(TakesNewCommit(fs, state, &state));
    std::string bytes = fs.Image(kDatabasePath);
    EXPECT_TRUE(MetasFit(bytes)) << "commit " << i;
    sizes.push_back(bytes.size());
  }
  EXPECT_EQ(sizes[0], full);
  EXPECT_EQ(sizes[1], full);
  EXPECT_EQ(sizes[2], full);
  EXPECT_LT(sizes[3], full);
  EXPECT_LT(sizes[4], full / 10);
}

}  // namespace
}  // namespace varnel_faults
