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

// Puts `count` free pages past the end of the newest commit, listed by one
// full page of the recent list at the very end of the file, in front of the
// rest of that list: where an earlier commit that held many pages for readers
// left its lists, which later commits do not read while the free list lasts.
std::string WithListedTailAtTheTop(const std::string& bytes,
                                   varnel::PageNo count) {
  PageImage image(bytes);
  Meta meta = image.meta(image.newestSlot());
  varnel::Page top{};
  top.header.pageNo = meta.pageCount + count;
  top.header.commit = meta.commit;
  top.header.type = varnel::PageType::kFreeList;
  top.header.count = uint16_t(count);
  top.header.next = meta.recentListHead;
  top.freeList.total = count + meta.recentCount;
  for (varnel::PageNo i = 0; i < count; ++i)
    top.freeList.pages[i] = meta.pageCount + i;
  varnel::SealPage(top);
  std::string grown = image.bytes();
  grown.resize(size_t(top.header.pageNo) * kPageSize);
  grown.append(reinterpret_cast<const char*>(&top), kPageSize);
  meta.recentListHead = top.header.pageNo;
  meta.recentCount = top.freeList.total;
  meta.pageCount = top.header.pageNo + 1;
  PageImage edited(grown);
  edited.SetMeta(edited.newestSlot(), meta);
  return edited.bytes();
}

TEST(TailRelease, ListPagesAtTheEndLetTheTailGo) {
  FaultyFileSystem fs;
  WorkloadBuilder build(20270102);
  build.Open(VRN_MODE_TRUNCATE);
  build.AddRandom(100000);
  build.Open(VRN_MODE_WRITE);
  build.DeleteSome(90000);
  Outcome out = RunWorkload(fs, Workload{"listed-tail", build.Take(), 0});
  ASSERT_FALSE(out.interrupted) << StatusName(out.firstFailure);
  State state = out.committed;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(TakesNewCommit(fs, state, &state));
  const size_t before = fs.Image(kDatabasePath).size();
  fs.SetImage(kDatabasePath, WithListedTailAtTheTop(
                                 fs.Image(kDatabasePath),
                                 varnel::PageNo(varnel::kFreeListCapacity)));
  ASSERT_GT(fs.Image(kDatabasePath).size(),
            before + varnel::kFreeListCapacity * kPageSize);

  // Small commits take from the front of a free list that outlasts them;
  // the listed tail must still go.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(TakesNewCommit(fs, state, &state)) << "commit " << i;
  std::string bytes = fs.Image(kDatabasePath);
  EXPECT_TRUE(MetasFit(bytes));
  EXPECT_LE(bytes.size(), before) << "the listed tail stayed in the file";
}

}  // namespace
}  // namespace varnel_faults
