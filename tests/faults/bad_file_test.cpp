// Damaged files. The base is a depth-3 database of three commits, built by
// the store itself; each case damages a copy of it. Structural damage with
// every checksum fixed must be found by the verifier, named by its page,
// both in process and by varnel-check; truncations, garbage and broken meta
// pages must either be refused as VRN_CORRUPT or fall back to exactly the
// commit that the other meta page holds, which only a broken newest meta
// page does. Nothing may crash or hang: every damaged file is also
// traversed both ways and changed.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "faulty_file_system.h"
#include "page_image.h"
#include "workload.h"

namespace varnel_faults {
namespace {

using varnel::Database;
using varnel::Meta;
using varnel::Page;
using varnel::PageNo;

constexpr PageNo kNoPageNamed = UINT32_MAX;

struct Base {
  std::string image;
  State newest;
  State previous;
};

// Three commits: a T open fills the tree to depth 3, a W open deletes and
// changes (so the newest commit has a free list), and a W open adds enough
// to grow the file past the previous commit's pages.
Base BuildBase() {
  WorkloadBuilder build(20240603);
  build.Open(VRN_MODE_TRUNCATE);
  build.AddRandom(45000);
  build.Open(VRN_MODE_WRITE);
  build.DeleteSome(8000);
  build.ChangeSome(2000);
  Workload first{"base", build.Take(), 3};
  build.Open(VRN_MODE_WRITE);
  build.AddRandom(12000);
  build.DeleteSome(500);
  Workload last{"base", build.Take(), 3};

  FaultyFileSystem fs;
  Outcome before = RunWorkload(fs, first);
  Outcome after = RunWorkload(fs, last, false, before.committed);
  if (before.interrupted || after.interrupted) return Base{};
  return Base{fs.Image(kDatabasePath), after.committed, before.committed};
}

const Base& TheBase() {
  static const Base base = BuildBase();
  return base;
}

// The cases rely on the base's shape; a change of the store's page policy
// that breaks it should fail here, not make the cases vacuous.
TEST(BadFileBase, HasTheShapeTheCasesNeed) {
  const Base& base = TheBase();
  ASSERT_FALSE(base.image.empty()) << "building the base failed";
  PageImage image(base.image);
  Meta newest = image.meta(image.newestSlot());
  Meta previous = image.meta(image.previousSlot());
  EXPECT_EQ(newest.depth, 3u);
  EXPECT_EQ(newest.commit, previous.commit + 1);
  EXPECT_GT(newest.pageCount, previous.pageCount);
  EXPECT_GT(image.FreeEntries().size(), 1u);
  EXPECT_GE(image.page(image.LeftmostPath()[1]).header.count, 8);
  EXPECT_GE(image.page(image.LeftmostPath()[2]).header.count, 8);
}

// Uses a damaged file every way a caller might; only a crash or a hang can
// fail this, and the statuses are whatever the damage makes them.
testing::AssertionResult SurvivesUse(FaultyFileSystem& fs, PageNo pageCount) {
  const uint64_t bound = uint64_t(pageCount) * varnel::kLeafCapacity + 1;
  std::unique_ptr<Database> db;
  if (Database::Open(fs, kDatabasePath, VRN_MODE_READ, kLayout, &db) ==
      VRN_OK) {
    for (bool ascending : {true, false}) {
      Key key{};
      Data data{};
      uint64_t steps = 0;
      for (bool first = true;; first = false) {
        if (db->Traverse(ascending, first, key.data(), data.data()) != VRN_OK)
          break;
        if (++steps > bound)
          return testing::AssertionFailure()
                 << "a traversal of the damaged file does not end";
      }
    }
    db.reset();
  }
  if (Database::Open(fs, kDatabasePath, VRN_MODE_WRITE, kLayout, &db) ==
      VRN_OK) {
    for (int32_t i = 0; i < 200; ++i) {
      Key key = {i * 7919, -i};
      Data data = {i, i};
      db->Add(key.data(), data.data());
      if (i % 3 == 0) db->Delete(key.data());
    }
    db->Close();
  }
  return testing::AssertionSuccess();
}

// The file opens and verifies as VRN_CORRUPT, and when `named` is a page,
// the verifier's problem begins with "page N: ".
testing::AssertionResult RefusedAsCorrupt(const std::string& bytes,
                                          PageNo named) {
  FaultyFileSystem fs;
  fs.SetImage(kDatabasePath, bytes);
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs, kDatabasePath, VRN_MODE_READ, kLayout, &db);
  if (rc == VRN_OK) {
    varnel::TreeStats stats;
    rc = db->Verify(&stats);
    std::string prefix = "page " + std::to_string(named) + ": ";
    if (rc == VRN_CORRUPT && named != kNoPageNamed &&
        db->problem().rfind(prefix, 0) != 0)
      return testing::AssertionFailure()
             << "the problem \"" << db->problem() << "\" does not begin with \""
             << prefix << "\"";
  } else if (named != kNoPageNamed) {
    return testing::AssertionFailure()
           << "the open returned " << StatusName(rc)
           << ", so no verifier named page " << named;
  }
  if (rc != VRN_CORRUPT)
    return testing::AssertionFailure()
           << "the damaged file gets " << StatusName(rc);
  db.reset();
  return SurvivesUse(fs, PageNo(bytes.size() / varnel::kPageSize + 1));
}

// What varnel-check prints, and how it ended, on a real file of `bytes`.
struct ToolRun {
  int exitStatus = -1;  // -1: killed or not run
  std::string output;
};

ToolRun RunCheckTool(const std::string& bytes) {
  std::string folder = testing::TempDir() + "faults-XXXXXX";
  ToolRun run;
  if (mkdtemp(folder.data()) == nullptr) return run;
  std::string path = folder + "/damaged.dbf";
  std::ofstream(path, std::ios::binary) << bytes;
  // The tool hanging would show as timeout's status 124.
  std::string command =
      "timeout 60 '" VARNEL_CHECK_TOOL "' '" + path + "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      run.output.append(buffer, got);
    int status = pclose(pipe);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  }
  std::remove(path.c_str());
  std::remove(folder.c_str());
  return run;
}

testing::AssertionResult ToolReports(const std::string& bytes, bool healthy,
                                     PageNo named) {
  ToolRun run = RunCheckTool(bytes);
  int wanted = healthy ? 0 : 1;
  if (run.exitStatus != wanted)
    return testing::AssertionFailure()
           << "varnel-check ended with " << run.exitStatus << " (wanted "
           << wanted << "): " << run.output;
  std::string mention = "page " + std::to_string(named) + ": ";
  if (named != kNoPageNamed && run.output.find(mention) == std::string::npos)
    return testing::AssertionFailure() << "varnel-check does not name \""
                                       << mention << "\": " << run.output;
  return testing::AssertionSuccess();
}

// ---- Structural damage, checksums fixed ------------------------------------

// Each damages the image and returns the page that the report must name.
struct StructuralCase {
  const char* name;
  PageNo (*damage)(PageImage& image);
};

// The branch and leaf at the start of the leftmost path below the root.
PageNo FirstBranch(const PageImage& image) { return image.LeftmostPath()[1]; }
PageNo FirstLeaf(const PageImage& image) { return image.LeftmostPath()[2]; }

PageNo ChildOutOfRange(PageImage& image) {
  PageNo branch = FirstBranch(image);
  PageNo beyond = image.pageCount() + 7;
  image.page(branch).branch.children[1] = beyond;
  image.Seal(branch);
  return beyond;
}

PageNo LeafKeysOutOfOrder(PageImage& image) {
  PageNo leaf = FirstLeaf(image);
  varnel::LeafRecord* records = varnel::LeafRecords(image.page(leaf));
  std::swap(records[3], records[4]);
  image.Seal(leaf);
  return leaf;
}

PageNo LeafKeyOutsideParentRange(PageImage& image) {
  PageNo branch = FirstBranch(image);
  PageNo leaf = FirstLeaf(image);
  Page& page = image.page(leaf);
  // Still above its neighbour in the leaf, but at the separator that
  // starts the next child.
  varnel::LeafRecords(page)[page.header.count - 1].key =
      image.page(branch).branch.keys[0];
  image.Seal(leaf);
  return leaf;
}

PageNo SeparatorsOutOfOrder(PageImage& image) {
  PageNo branch = FirstBranch(image);
  varnel::KeyCode* keys = image.page(branch).branch.keys;
  std::swap(keys[5], keys[6]);
  image.Seal(branch);
  return branch;
}

PageNo ChildPointsToAncestor(PageImage& image) {
  PageNo root = image.LeftmostPath()[0];
  PageNo branch = FirstBranch(image);
  image.page(branch).branch.children[1] = root;
  image.Seal(branch);
  return root;
}

PageNo ChildPointsToItsParent(PageImage& image) {
  PageNo branch = FirstBranch(image);
  image.page(branch).branch.children[2] = branch;
  image.Seal(branch);
  return branch;
}

PageNo ChildIsAFreeListPage(PageImage& image) {
  PageNo branch = FirstBranch(image);
  PageNo listPage = image.FreeListPages().at(0);
  image.page(branch).branch.children[1] = listPage;
  image.Seal(branch);
  return listPage;
}

PageNo EmptyLeaf(PageImage& image) {
  PageNo leaf = FirstLeaf(image);
  image.page(leaf).header.count = 0;
  image.Seal(leaf);
  return leaf;
}

// Records that run one slot past the end of the body, their keys still in
// order and in range, the last one in the bytes after the last slot: only
// the bounds of the records tell that the page is damaged.
PageNo LeafRecordsPastTheBody(PageImage& image) {
  PageNo leaf = FirstLeaf(image);
  Page& page = image.page(leaf);
  int count = page.header.count;
  const varnel::LeafRecord* from = varnel::LeafRecords(page);
  std::vector<varnel::LeafRecord> records(from, from + count);
  int first = varnel::kLeafCapacity + 1 - count;
  std::copy_n(records.begin(), count - 1, page.leaf.records + first);
  varnel::KeyCode lastKey = records.back().key;
  std::memcpy(page.bytes + sizeof(varnel::LeafRecord) * varnel::kLeafCapacity,
              &lastKey, sizeof lastKey);
  page.header.first = uint8_t(first);
  image.Seal(leaf);
  return leaf;
}

PageNo MetaCountsOneRecordTooMany(PageImage& image) {
  Meta meta = image.meta(image.newestSlot());
  ++meta.recordCount;
  image.SetMeta(image.newestSlot(), meta);
  return meta.root;
}

PageNo MetaDepthOneTooDeep(PageImage& image) {
  PageNo leaf = FirstLeaf(image);
  Meta meta = image.meta(image.newestSlot());
  ++meta.depth;
  image.SetMeta(image.newestSlot(), meta);
  return leaf;
}

PageNo FreePageAlsoInTree(PageImage& image) {
  PageNo listPage = image.FreeListPages().at(0);
  PageNo leaf = FirstLeaf(image);
  image.page(listPage).freeList.pages[0] = leaf;
  image.Seal(listPage);
  return leaf;
}

PageNo PageNeitherReachableNorFree(PageImage& image) {
  PageNo listPage = image.FreeListPages().at(0);
  Page& page = image.page(listPage);
  PageNo dropped = page.freeList.pages[--page.header.count];
  --page.freeList.total;
  image.Seal(listPage);
  Meta meta = image.meta(image.newestSlot());
  --meta.freeCount;
  image.SetMeta(image.newestSlot(), meta);
  return dropped;
}

// Listed twice, a free page would be handed out twice by one transaction.
PageNo FreePageListedTwice(PageImage& image) {
  PageNo listPage = image.FreeListPages().at(0);
  Page& page = image.page(listPage);
  page.freeList.pages[1] = page.freeList.pages[0];
  image.Seal(listPage);
  return listPage;
}

PageNo FreeListCycle(PageImage& image) {
  PageNo listPage = image.FreeListPages().at(0);
  image.page(listPage).header.next = listPage;
  image.Seal(listPage);
  return listPage;
}

const StructuralCase kStructuralCases[] = {
    {"ChildOutOfRange", ChildOutOfRange},
    {"LeafKeysOutOfOrder", LeafKeysOutOfOrder},
    {"LeafKeyOutsideParentRange", LeafKeyOutsideParentRange},
    {"SeparatorsOutOfOrder", SeparatorsOutOfOrder},
    {"ChildPointsToAncestor", ChildPointsToAncestor},
    {"ChildPointsToItsParent", ChildPointsToItsParent},
    {"ChildIsAFreeListPage", ChildIsAFreeListPage},
    {"EmptyLeaf", EmptyLeaf},
    {"LeafRecordsPastTheBody", LeafRecordsPastTheBody},
    {"MetaCountsOneRecordTooMany", MetaCountsOneRecordTooMany},
    {"MetaDepthOneTooDeep", MetaDepthOneTooDeep},
    {"FreePageAlsoInTree", FreePageAlsoInTree},
    {"PageNeitherReachableNorFree", PageNeitherReachableNorFree},
    {"FreeListCycle", FreeListCycle},
    {"FreePageListedTwice", FreePageListedTwice},
};

void PrintTo(const StructuralCase& c, std::ostream* out) { *out << c.name; }

class StructuralDamageTest : public testing::TestWithParam<StructuralCase> {};

TEST_P(StructuralDamageTest, VerifierAndToolNameThePage) {
  ASSERT_FALSE(TheBase().image.empty());
  PageImage image(TheBase().image);
  PageNo named = GetParam().damage(image);
  std::string bytes = image.bytes();
  EXPECT_TRUE(RefusedAsCorrupt(bytes, named));
  EXPECT_TRUE(ToolReports(bytes, false, named));
}

// A W open allocates from the free list at once, so it must refuse a list
// that would hand a page out twice rather than leave it to the verifier.
TEST(FreeListDamage, WriteOpenRefusesAPageListedTwice) {
  ASSERT_FALSE(TheBase().image.empty());
  PageImage image(TheBase().image);
  FreePageListedTwice(image);
  FaultyFileSystem fs;
  fs.SetImage(kDatabasePath, image.bytes());
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::Open(fs, kDatabasePath, VRN_MODE_WRITE, kLayout, &db),
            VRN_CORRUPT);
}

INSTANTIATE_TEST_SUITE_P(
    All, StructuralDamageTest, testing::ValuesIn(kStructuralCases),
    CaseName());

// ---- Whole-file and meta damage --------------------------------------------

// What a damaged file must open as.
enum class Expect { kCorrupt, kNewest, kPrevious };

testing::AssertionResult OpensAs(const std::string& bytes, Expect expect) {
  if (expect == Expect::kCorrupt) return RefusedAsCorrupt(bytes, kNoPageNamed);
  FaultyFileSystem fs;
  fs.SetImage(kDatabasePath, bytes);
  const Base& base = TheBase();
  return HoldsOneOf(fs,
                    {expect == Expect::kNewest ? base.newest : base.previous});
}

testing::AssertionResult OpensAndChecksAs(const std::string& bytes,
                                          Expect expect) {
  testing::AssertionResult opens = OpensAs(bytes, expect);
  if (!opens) return opens;
  return ToolReports(bytes, expect != Expect::kCorrupt, kNoPageNamed);
}

std::string RandomBytes(size_t length, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = char(rng());
  return bytes;
}

void OverwritePage(std::string& bytes, PageNo pageNo, const std::string& with) {
  bytes.replace(size_t(pageNo) * varnel::kPageSize, varnel::kPageSize, with);
}

void FlipMetaByte(std::string& bytes, PageNo slot) {
  // A byte of the body, past the header: the checksum no longer fits.
  bytes[size_t(slot) * varnel::kPageSize + sizeof(varnel::PageHeader) + 40] ^=
      0x10;
}

// Rewrites `slot`'s meta page with one field changed, sealed.
template <typename Edit>
void EditMeta(std::string& bytes, PageNo slot, Edit edit) {
  PageImage image(bytes);
  Page& page = image.page(slot);
  edit(page.meta);
  image.Seal(slot);
  bytes = image.bytes();
}

PageNo NewestSlot(const std::string& bytes) {
  return PageImage(bytes).newestSlot();
}

// The file as version 4 wrote it: the same commits, with every leaf's
// records from the start of its body and both metas at version 4.
void AsVersion4(std::string& bytes) {
  PageImage image(bytes);
  int moved = 0;
  for (PageNo pageNo = varnel::kMetaPages; pageNo < image.pageCount();
       ++pageNo) {
    Page& page = image.page(pageNo);
    bool sealed = page.header.checksum == varnel::PageChecksum(page);
    if (!sealed || page.header.type != varnel::PageType::kLeaf ||
        page.header.first == 0)
      continue;
    std::memmove(page.leaf.records, varnel::LeafRecords(page),
                 sizeof(varnel::LeafRecord) * page.header.count);
    page.header.first = 0;
    image.Seal(pageNo);
    ++moved;
  }
  // Else the case would read the file it started from.
  EXPECT_GT(moved, 0) << "no leaf of the base starts past its first slot";
  bytes = image.bytes();
  for (PageNo slot : {PageNo(0), PageNo(1)})
    EditMeta(bytes, slot, [](varnel::MetaBody& m) { m.version = 4; });
}

struct BadFileCase {
  const char* name;
  std::function<void(std::string& bytes)> damage;
  Expect expect;
};

const BadFileCase kBadFileCases[] = {
    {"GarbageFile", [](std::string& b) { b = RandomBytes(b.size(), 1); },
     Expect::kCorrupt},
    {"ZeroFile", [](std::string& b) { b.assign(b.size(), '\0'); },
     Expect::kCorrupt},
    {"GarbageFilePageLong",
     [](std::string& b) { b = RandomBytes(varnel::kPageSize, 2); },
     Expect::kCorrupt},
    {"NewestMetaGarbage",
     [](std::string& b) {
       OverwritePage(b, NewestSlot(b), RandomBytes(varnel::kPageSize, 3));
     },
     Expect::kPrevious},
    {"PreviousMetaGarbage",
     [](std::string& b) {
       OverwritePage(b, 1 - NewestSlot(b), RandomBytes(varnel::kPageSize, 4));
     },
     Expect::kNewest},
    {"BothMetasGarbage",
     [](std::string& b) {
       OverwritePage(b, 0, RandomBytes(varnel::kPageSize, 5));
       OverwritePage(b, 1, RandomBytes(varnel::kPageSize, 6));
     },
     Expect::kCorrupt},
    {"NewestMetaByteFlipped",
     [](std::string& b) { FlipMetaByte(b, NewestSlot(b)); }, Expect::kPrevious},
    {"PreviousMetaByteFlipped",
     [](std::string& b) { FlipMetaByte(b, 1 - NewestSlot(b)); },
     Expect::kNewest},
    {"BothMetaBytesFlipped",
     [](std::string& b) {
       FlipMetaByte(b, 0);
       FlipMetaByte(b, 1);
     },
     Expect::kCorrupt},
    {"NewestMetaZeroed",
     [](std::string& b) {
       OverwritePage(b, NewestSlot(b), std::string(varnel::kPageSize, '\0'));
     },
     Expect::kPrevious},
    // A version newer than this build's: see the files of a newer format.
    {"NewestMetaWrongVersion",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b), [](varnel::MetaBody& m) { ++m.version; });
     },
     Expect::kCorrupt},
    {"BothMetasWrongVersion",
     [](std::string& b) {
       for (PageNo slot : {PageNo(0), PageNo(1)})
         EditMeta(b, slot, [](varnel::MetaBody& m) { ++m.version; });
     },
     Expect::kCorrupt},
    // Version 2 differs only in having no recent list, so it still opens.
    {"BothMetasVersion2",
     [](std::string& b) {
       for (PageNo slot : {PageNo(0), PageNo(1)})
         EditMeta(b, slot, [](varnel::MetaBody& m) { m.version = 2; });
     },
     Expect::kNewest},
    {"BothMetasVersion4", AsVersion4, Expect::kNewest},
    {"BothMetasVersion1",
     [](std::string& b) {
       for (PageNo slot : {PageNo(0), PageNo(1)})
         EditMeta(b, slot, [](varnel::MetaBody& m) { m.version = 1; });
     },
     Expect::kCorrupt},
    {"BothMetasWrongMagic",
     [](std::string& b) {
       for (PageNo slot : {PageNo(0), PageNo(1)})
         EditMeta(b, slot, [](varnel::MetaBody& m) { m.magic ^= 1; });
     },
     Expect::kCorrupt},
    {"BothMetasWrongPageSize",
     [](std::string& b) {
       for (PageNo slot : {PageNo(0), PageNo(1)})
         EditMeta(b, slot, [](varnel::MetaBody& m) { m.pageSize = 8192; });
     },
     Expect::kCorrupt},
    // A whole newest meta that counts pages past the end: see the cases of
    // files cut short.
    {"NewestMetaPagesPastTheEnd",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b),
                [](varnel::MetaBody& m) { m.pageCount += 5; });
     },
     Expect::kCorrupt},
    {"NewestMetaRootPastItsPages",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b),
                [](varnel::MetaBody& m) { m.root = m.pageCount; });
     },
     Expect::kPrevious},
    {"NewestMetaFreeListPastItsPages",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b),
                [](varnel::MetaBody& m) { m.freeListHead = m.pageCount + 1; });
     },
     Expect::kPrevious},
    {"NewestMetaRecentListPastItsPages",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b), [](varnel::MetaBody& m) {
         m.recentListHead = m.pageCount + 1;
       });
     },
     Expect::kPrevious},
    {"NewestMetaRecentCountWithoutList",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b), [](varnel::MetaBody& m) {
         m.recentListHead = varnel::kNoPage;
         m.recentCount = 1;
       });
     },
     Expect::kPrevious},
    {"NewestMetaAbsurdDepth",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b), [](varnel::MetaBody& m) { m.depth = 1000; });
     },
     Expect::kCorrupt},
    {"NewestMetaEmptyTreeWithDepth",
     [](std::string& b) {
       EditMeta(b, NewestSlot(b),
                [](varnel::MetaBody& m) { m.root = varnel::kNoPage; });
     },
     Expect::kPrevious},
    {"TrailingGarbageAfterTheLastPage",
     [](std::string& b) { b += RandomBytes(5000, 7); }, Expect::kNewest},
};

void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

class BadFileTest : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTest, RefusedOrFallsBackToTheOtherCommit) {
  ASSERT_FALSE(TheBase().image.empty());
  std::string bytes = TheBase().image;
  GetParam().damage(bytes);
  EXPECT_TRUE(OpensAndChecksAs(bytes, GetParam().expect));
}

INSTANTIATE_TEST_SUITE_P(All, BadFileTest, testing::ValuesIn(kBadFileCases),
                         CaseName());

// ---- Hostile files: fields set with checksums resealed ---------------------
//
// Each row builds a file from the base that no clean history makes: fields
// set to what the store must not trust, every page sealed again, or a size
// that was never made durable. The file must open as the row expects, never
// crash or hang, and a commit on top must report `onTop`; when that is
// VRN_OK, the commit must survive a power cut and leave the commit it began
// from in the other slot, as the fallback.

struct HostileCase {
  const char* name;
  std::function<void(FaultyFileSystem& fs)> damage;
  Expect expect;
  int onTop;
  int32_t addsOnTop = 100;  // what the commit on top adds
};

constexpr Key kFirstKeyOnTop = {1 << 30, 0};

// Adds `adds` records in one commit on a file that holds `began`, what it
// then holds going to `after`. Returns the first status other than VRN_OK,
// of the open, an add or the close.
int CommitOnTop(FaultyFileSystem& fs, const State& began, int32_t adds,
                State* after) {
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs, kDatabasePath, VRN_MODE_WRITE, kLayout, &db);
  *after = began;
  for (int32_t i = 0; rc == VRN_OK && i < adds; ++i) {
    Key key = {kFirstKeyOnTop[0], i};
    Data data = {i, -i};
    rc = db->Add(key.data(), data.data());
    after->records[key] = data;
  }
  return rc == VRN_OK ? db->Close() : rc;
}

// The base grows by this much in one commit.
constexpr int32_t kGrowingAdds = 100000;

template <typename Edit>
void EditImage(FaultyFileSystem& fs, Edit edit) {
  PageImage image(fs.Image(kDatabasePath));
  edit(image);
  fs.SetImage(kDatabasePath, image.bytes());
}

void SetNewestCommit(PageImage& image, varnel::CommitId commit) {
  PageNo slot = image.newestSlot();
  image.page(slot).header.commit = commit;
  image.Seal(slot);
}

// The state that a file of `expect` opens at.
const State& StateOf(Expect expect) {
  return expect == Expect::kPrevious ? TheBase().previous : TheBase().newest;
}

// Makes the file `size` bytes long, a size that no sync makes durable.
void Lengthen(FaultyFileSystem& fs, uint64_t size) {
  std::unique_ptr<varnel::File> file;
  bool created;
  ASSERT_EQ(
      fs.Open(kDatabasePath, varnel::OpenKind::kWrite, {}, &file, &created),
      VRN_OK);
  ASSERT_EQ(file->Truncate(size), VRN_OK);
}

// The size of the base after a growing commit on top, when its file starts
// longer than any meta counts: what a commit of exactly that size needs.
uint64_t SizeAfterGrowingCommit() {
  FaultyFileSystem scratch;
  scratch.SetImage(kDatabasePath, TheBase().image);
  Lengthen(scratch, TheBase().image.size() * 4);
  State after;
  if (CommitOnTop(scratch, TheBase().newest, kGrowingAdds, &after) != VRN_OK)
    return 0;
  PageImage image(scratch.Image(kDatabasePath));
  return uint64_t(image.meta(image.newestSlot()).pageCount) * varnel::kPageSize;
}

// A transaction that spilled pages past the end and died leaves the file
// longer than either meta counts, in a size that no sync made durable; the
// next commit ends exactly there, so it neither cuts nor grows the file.
void SizeNeverMadeDurable(FaultyFileSystem& fs) {
  uint64_t size = SizeAfterGrowingCommit();
  ASSERT_GT(size, TheBase().image.size()) << "the commit on top must grow";
  Lengthen(fs, size);
}

// After a commit that frees scattered pages, the recent list's head page,
// which the next commit reads to add to it, names a page past the end; the
// free list is long enough that the commit on top allocates from it alone.
void DamageRecentListHead(PageImage& image) {
  Meta newest = image.meta(image.newestSlot());
  ASSERT_NE(newest.recentListHead, varnel::kNoPage);
  ASSERT_GT(newest.freeCount, 50u);
  Page& head = image.page(newest.recentListHead);
  ASSERT_GT(head.header.count, 0);
  head.freeList.pages[0] = newest.pageCount + 3;
  image.Seal(newest.recentListHead);
}

// A commit that frees scattered pages, and the one after it, which lists
// them in the recent list: the first holds them for its readers.
void FreeScatteredPages(FaultyFileSystem& fs) {
  State next;
  ASSERT_TRUE(TakesNewCommit(fs, TheBase().newest, &next));
  ASSERT_TRUE(TakesNewCommit(fs, next));
}

void RecentListHeadDamaged(FaultyFileSystem& fs) {
  ASSERT_NO_FATAL_FAILURE(FreeScatteredPages(fs));
  EditImage(fs, DamageRecentListHead);
}

// The leaf of the newest tree where `key` belongs.
PageNo LeafFor(PageImage& image, const Key& key) {
  Meta newest = image.meta(image.newestSlot());
  varnel::KeyCode code = varnel::EncodeKey(key.data());
  PageNo at = newest.root;
  for (uint32_t level = 1; level < newest.depth; ++level) {
    const Page& branch = image.page(at);
    int child = 0;
    while (child + 1 < branch.header.count && code >= branch.branch.keys[child])
      ++child;
    at = branch.branch.children[child];
  }
  return at;
}

// The free list holds one page, the leaf that the first add of the commit
// on top goes to: the copy of the path that the add begins with would be
// handed the leaf it has just read, and wipe it under the add.
void FreeListHoldsALeafInUse(PageImage& image) {
  Meta newest = image.meta(image.newestSlot());
  Page& head = image.page(newest.freeListHead);
  head.header.count = 1;
  head.header.next = varnel::kNoPage;
  head.freeList.total = 1;
  head.freeList.pages[0] = LeafFor(image, kFirstKeyOnTop);
  image.Seal(newest.freeListHead);
  newest.freeCount = 1;
  image.SetMeta(image.newestSlot(), newest);
}

// After a commit that frees scattered pages, the free list holds one page,
// which the recent list's head page lists too: the commit on top takes it
// from the one and meets it in the other, and had written a meta whose root
// lay past its own page count.
void PageInBothLists(FaultyFileSystem& fs) {
  ASSERT_NO_FATAL_FAILURE(FreeScatteredPages(fs));
  EditImage(fs, [](PageImage& image) {
    Meta newest = image.meta(image.newestSlot());
    ASSERT_NE(newest.recentListHead, varnel::kNoPage);
    Page& head = image.page(newest.freeListHead);
    Page& recent = image.page(newest.recentListHead);
    ASSERT_GT(recent.header.count, 0);
    head.header.count = 1;
    head.header.next = varnel::kNoPage;
    head.freeList.total = 1;
    recent.freeList.pages[0] = head.freeList.pages[0];
    image.Seal(newest.freeListHead);
    image.Seal(newest.recentListHead);
    newest.freeCount = 1;
    image.SetMeta(image.newestSlot(), newest);
  });
}

const HostileCase kHostileCases[] = {
    // The next commit id would wrap to 0, the id of no page here, and the
    // commit would lose to the meta it began from.
    {"CommitIdAtTheTop",
     [](FaultyFileSystem& fs) {
       EditImage(fs, [](PageImage& i) { SetNewestCommit(i, UINT64_MAX); });
     },
     Expect::kPrevious, VRN_OK},
    // With the tree's pages stamped 0, the wrapped id made them writable in
    // place, the mapping among them.
    {"CommitIdAtTheTopOverPagesOfCommitZero",
     [](FaultyFileSystem& fs) {
       EditImage(fs, [](PageImage& image) {
         for (PageNo pageNo : image.TreePages()) {
           image.page(pageNo).header.commit = 0;
           image.Seal(pageNo);
         }
         SetNewestCommit(image, UINT64_MAX);
       });
     },
     Expect::kPrevious, VRN_OK},
    {"CommitIdAtTheLimit",
     [](FaultyFileSystem& fs) {
       EditImage(fs, [](PageImage& image) {
         SetNewestCommit(image, varnel::kCommitLimit);
       });
     },
     Expect::kPrevious, VRN_OK},
    // Readable, but no commit can follow it.
    {"CommitIdLastBelowTheLimit",
     [](FaultyFileSystem& fs) {
       EditImage(fs, [](PageImage& image) {
         SetNewestCommit(image, varnel::kCommitLimit - 1);
       });
     },
     Expect::kNewest, VRN_CORRUPT},
    // The newest meta lies in the slot of the other parity: the next commit
    // must not overwrite it.
    {"NewestMetaInTheOtherSlotsParity",
     [](FaultyFileSystem& fs) {
       EditImage(fs, [](PageImage& image) {
         SetNewestCommit(image, image.meta(image.newestSlot()).commit + 1);
       });
     },
     Expect::kNewest, VRN_OK},
    {"SizeNeverMadeDurable", SizeNeverMadeDurable, Expect::kNewest, VRN_OK,
     kGrowingAdds},
    // The disk did not fail: the file is damaged.
    {"RecentListHeadDamaged", RecentListHeadDamaged, Expect::kCorrupt,
     VRN_CORRUPT},
    {"PageInBothLists", PageInBothLists, Expect::kCorrupt, VRN_CORRUPT},
    {"FreeListHoldsALeafInUse",
     [](FaultyFileSystem& fs) { EditImage(fs, FreeListHoldsALeafInUse); },
     Expect::kCorrupt, VRN_CORRUPT},
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }


// The newest meta goes; the file must open at `fallback`.
testing::AssertionResult FallsBackTo(FaultyFileSystem& fs,
                                     const State& fallback) {
  std::string bytes = fs.Image(kDatabasePath);
  OverwritePage(bytes, PageImage(bytes).newestSlot(),
                std::string(varnel::kPageSize, '\0'));
  FaultyFileSystem lost;
  lost.SetImage(kDatabasePath, bytes);
  return HoldsOneOf(lost, {fallback});
}

class HostileFileTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFileTest, OpensConsistentAndKeepsWhatItCommits) {
  ASSERT_FALSE(TheBase().image.empty());
  const HostileCase& c = GetParam();
  FaultyFileSystem fs;
  fs.SetImage(kDatabasePath, TheBase().image);
  ASSERT_NO_FATAL_FAILURE(c.damage(fs));
  std::string damaged = fs.Image(kDatabasePath);
  ASSERT_TRUE(OpensAs(damaged, c.expect));
  State after;
  int rc = CommitOnTop(fs, StateOf(c.expect), c.addsOnTop, &after);
  EXPECT_STREQ(StatusName(rc), StatusName(c.onTop))
      << "from the commit on top";
  if (c.onTop != VRN_OK) {
    EXPECT_TRUE(OpensAs(fs.Image(kDatabasePath), c.expect))
        << "the failed commit changed what the file opens as";
    return;
  }
  if (rc != VRN_OK) return;
  const State& began = StateOf(c.expect);
  ASSERT_TRUE(HoldsOneOf(fs, {after}));
  fs.Restart();
  EXPECT_TRUE(HoldsOneOf(fs, {after})) << "the commit did not survive";
  EXPECT_TRUE(FallsBackTo(fs, began));
}

INSTANTIATE_TEST_SUITE_P(All, HostileFileTest,
                         testing::ValuesIn(kHostileCases), CaseName());

// For a child: private memory capped 64 MiB above what the process uses, the
// verifier over `path`, which must find it damaged, then T with 1000 adds.
// Returns the first status that went wrong, VRN_OK if none did.
int VerifyAndTruncateUnderLimit(const std::string& path) {
  // The address sanitizer maps memory of its own, beyond any such limit.
#if !defined(__SANITIZE_ADDRESS__)
  rlimit limit;
  getrlimit(RLIMIT_DATA, &limit);
  std::ifstream status("/proc/self/status");
  uint64_t inUse = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmData:", 0) == 0)
      inUse = std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  limit.rlim_cur = rlim_t(inUse + (uint64_t(64) << 20));
  if (inUse == 0 || setrlimit(RLIMIT_DATA, &limit) != 0) return 100;
#endif
  // The verifier finds the pages that the claim adds, reaching none.
  std::unique_ptr<Database> db;
  int rc = Database::Open(varnel::PosixFileSystem(), path.c_str(),
                          VRN_MODE_READ, kLayout, &db);
  varnel::TreeStats stats;
  if (rc == VRN_OK) rc = db->Verify(&stats);
  if (rc != VRN_CORRUPT) return rc == VRN_OK ? 101 : rc;
  db.reset();
  rc = Database::Open(varnel::PosixFileSystem(), path.c_str(),
                      VRN_MODE_TRUNCATE, kLayout, &db);
  for (int32_t i = 0; rc == VRN_OK && i < 1000; ++i) {
    Key key = {i, -i};
    Data data = {i, i};
    rc = db->Add(key.data(), data.data());
  }
  if (rc == VRN_OK) rc = db->Close();
  return rc;
}

// A sparse file whose newest meta claims every page a file can have: the
// verifier and T over it must cost what the file holds and what T writes,
// here in a process whose private memory may grow by 64 MiB at most, where a
// list of every claimed page would take 16 GiB and a bit for each 512 MiB;
// and the commits after T give the claimed tail back.
TEST(HostileFileCost, TruncateCostsWhatItWritesNotWhatAMetaClaims) {
  ASSERT_FALSE(TheBase().image.empty());
  PageImage image(TheBase().image);
  Meta newest = image.meta(image.newestSlot());
  newest.pageCount = UINT32_MAX;
  image.SetMeta(image.newestSlot(), newest);
  std::string folder = testing::TempDir() + "faults-claim-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  std::string path = folder + "/claim.dbf";
  std::ofstream(path, std::ios::binary) << image.bytes();
  ASSERT_EQ(truncate(path.c_str(), off_t(UINT32_MAX) * varnel::kPageSize), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc;
    try {
      rc = VerifyAndTruncateUnderLimit(path);
    } catch (...) {
      rc = VRN_NO_MEMORY;
    }
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_STREQ(StatusName(WEXITSTATUS(status)), StatusName(VRN_OK));

  // Two commits later no meta counts the claimed pages any more.
  for (int commit = 0; commit < 2; ++commit) {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::Open(varnel::PosixFileSystem(), path.c_str(),
                             VRN_MODE_WRITE, kLayout, &db),
              VRN_OK);
    Key key = {-1, commit};
    Data data = {commit, commit};
    ASSERT_EQ(db->Add(key.data(), data.data()), VRN_OK);
    ASSERT_EQ(db->Close(), VRN_OK);
  }
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::Open(varnel::PosixFileSystem(), path.c_str(),
                           VRN_MODE_READ, kLayout, &db),
            VRN_OK);
  varnel::TreeStats stats;
  EXPECT_EQ(db->Verify(&stats), VRN_OK) << db->problem();
  EXPECT_EQ(stats.records, 1002u);
  db.reset();
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_LT(uint64_t(info.st_size), TheBase().image.size());
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

// ---- Files cut short ------------------------------------------------------
//
// A commit syncs its pages and the file's size before it writes its meta,
// and no commit cuts the file below what a meta on disk counts: no power cut
// leaves a whole newest meta whose pages the file lacks, so such a file was
// cut after that commit's close returned. Opening the previous commit would
// lose the newest with no word: every open refuses the file, and the check
// says where it ends. Only a torn or damaged newest meta, which a power cut
// during its write leaves, gives way to the previous commit.

struct CutCase {
  const char* name;
  uint64_t (*length)(uint64_t previousEnd, uint64_t newestEnd);
  bool tearNewest;  // a byte of the newest meta flipped, its checksum broken
  Expect expect;
};

constexpr uint64_t kPage = varnel::kPageSize;

const CutCase kCutCases[] = {
    {"ToThePreviousEnd", [](uint64_t p, uint64_t) { return p; }, false,
     Expect::kCorrupt},
    {"BetweenTheEnds",
     [](uint64_t p, uint64_t n) { return (p + n) / 2 / kPage * kPage; }, false,
     Expect::kCorrupt},
    {"OnePageShort", [](uint64_t, uint64_t n) { return n - kPage; }, false,
     Expect::kCorrupt},
    {"OneSectorShort", [](uint64_t, uint64_t n) { return n - 512; }, false,
     Expect::kCorrupt},
    {"OneByteShort", [](uint64_t, uint64_t n) { return n - 1; }, false,
     Expect::kCorrupt},
    {"AtTheNewestEnd", [](uint64_t, uint64_t n) { return n; }, false,
     Expect::kNewest},
    {"TornNewestAtThePreviousEnd", [](uint64_t p, uint64_t) { return p; }, true,
     Expect::kPrevious},
    {"TornNewestOneByteShort", [](uint64_t, uint64_t n) { return n - 1; }, true,
     Expect::kPrevious},
    {"TornNewestBelowThePreviousEnd",
     [](uint64_t p, uint64_t) { return p - 1; }, true, Expect::kCorrupt},
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

// A W open refuses the file as VRN_CORRUPT and leaves it as it was.
testing::AssertionResult WriterRefuses(const std::string& bytes) {
  FaultyFileSystem fs;
  fs.SetImage(kDatabasePath, bytes);
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs, kDatabasePath, VRN_MODE_WRITE, kLayout, &db);
  if (rc != VRN_CORRUPT)
    return testing::AssertionFailure() << "the W open returned "
                                       << StatusName(rc);
  if (fs.Image(kDatabasePath) != bytes)
    return testing::AssertionFailure() << "the W open changed the file";
  return testing::AssertionSuccess();
}

class CutShortTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutShortTest, OnlyATornNewestMetaFallsBack) {
  const Base& base = TheBase();
  ASSERT_FALSE(base.image.empty());
  PageImage image(base.image);
  const PageNo newestPages = image.meta(image.newestSlot()).pageCount;
  const uint64_t newestEnd = newestPages * kPage;
  const uint64_t previousEnd =
      image.meta(image.previousSlot()).pageCount * kPage;
  ASSERT_LT(previousEnd + kPage, newestEnd);
  const uint64_t length = GetParam().length(previousEnd, newestEnd);
  std::string bytes = base.image.substr(0, length);
  if (GetParam().tearNewest) FlipMetaByte(bytes, image.newestSlot());
  EXPECT_TRUE(OpensAndChecksAs(bytes, GetParam().expect));
  if (GetParam().expect != Expect::kCorrupt) return;

  EXPECT_TRUE(WriterRefuses(bytes));
  if (GetParam().tearNewest) return;
  const std::string says =
      "the file ends at page " + std::to_string(length / kPage) + " of the " +
      std::to_string(newestPages) + " that the newest meta page counts";
  ToolRun run = RunCheckTool(bytes);
  EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(All, CutShortTest, testing::ValuesIn(kCutCases),
                         CaseName());

// ---- Files of a newer format and of an earlier one -------------------------
//
// A whole meta page of a version newer than this build's was written by a
// newer build, not torn by a power cut: falling back to the other slot would
// lose that build's commit, and a commit on top would overwrite its meta.
// Every open refuses the file and leaves it as it was, and the check names
// the version. Which slot holds it does not matter.

struct NewerFormatCase {
  const char* name;
  bool newest;    // the newest meta is of the newer version
  bool previous;  // the previous one is
};

const NewerFormatCase kNewerFormatCases[] = {
    {"NewestMeta", true, false},
    {"PreviousMeta", false, true},
    {"BothMetas", true, true},
};

void PrintTo(const NewerFormatCase& c, std::ostream* out) { *out << c.name; }

class NewerFormatTest : public testing::TestWithParam<NewerFormatCase> {};

TEST_P(NewerFormatTest, EveryOpenRefusesTheFile) {
  ASSERT_FALSE(TheBase().image.empty());
  std::string bytes = TheBase().image;
  const PageNo newest = NewestSlot(bytes);
  const uint32_t newer = varnel::kVersion + 1;
  for (PageNo slot : {PageNo(0), PageNo(1)})
    if (slot == newest ? GetParam().newest : GetParam().previous)
      EditMeta(bytes, slot, [&](varnel::MetaBody& m) { m.version = newer; });
  EXPECT_TRUE(RefusedAsCorrupt(bytes, kNoPageNamed));
  EXPECT_TRUE(WriterRefuses(bytes));
  ToolRun run = RunCheckTool(bytes);
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  const std::string says = "format version " + std::to_string(newer);
  EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(All, NewerFormatTest,
                         testing::ValuesIn(kNewerFormatCases), CaseName());

// The file after the first commit on top of the base as version 4 wrote it:
// the record of that commit goes to `after`.
std::string FirstCommitOnVersion4(State* after) {
  std::string bytes = TheBase().image;
  AsVersion4(bytes);
  FaultyFileSystem fs;
  fs.SetImage(kDatabasePath, bytes);
  int rc = CommitOnTop(fs, TheBase().newest, 100, after);
  EXPECT_EQ(rc, VRN_OK) << "the commit on the version 4 file";
  return fs.Image(kDatabasePath);
}

testing::AssertionResult BothMetasOfThisVersion(const std::string& bytes) {
  PageImage image(bytes);
  for (PageNo slot : {PageNo(0), PageNo(1)}) {
    uint32_t version = image.page(slot).meta.version;
    if (version != varnel::kVersion)
      return testing::AssertionFailure()
             << "meta " << slot << " is of version " << version;
  }
  return testing::AssertionSuccess();
}

// An earlier build would refuse the newest meta and fall back to the other
// one: the first commit writes that one again in this version too, the same
// commit, so that such a build refuses the file instead.
TEST(EarlierFormat, FirstCommitLeavesBothMetasInThisVersion) {
  ASSERT_FALSE(TheBase().image.empty());
  State after;
  std::string bytes = FirstCommitOnVersion4(&after);
  EXPECT_TRUE(BothMetasOfThisVersion(bytes));
  FaultyFileSystem fs;
  fs.SetImage(kDatabasePath, bytes);
  EXPECT_TRUE(HoldsOneOf(fs, {after}));
  EXPECT_TRUE(FallsBackTo(fs, TheBase().newest));
}

// A power cut anywhere in that commit, the rewrite of the older meta
// included, leaves the file at the commit it began from or at the new one;
// and the commit after it leaves no meta of the earlier version either.
TEST(EarlierFormat, PowerCutsOfTheFirstCommitLeaveACommit) {
  ASSERT_FALSE(TheBase().image.empty());
  std::string version4 = TheBase().image;
  AsVersion4(version4);
  State after;
  FirstCommitOnVersion4(&after);
  const struct {
    Call at;
    CutMode mode;
  } kCuts[] = {
      {Call::kSync, CutMode::kDropUnsynced},
      {Call::kSync, CutMode::kDropUnsyncedTearLast},
      {Call::kSync, CutMode::kKeepUnsyncedTearLast},
      {Call::kWrite, CutMode::kDropUnsyncedTearLast},
      {Call::kWrite, CutMode::kKeepUnsyncedTearLast},
  };
  uint64_t cases = 0;
  for (const auto& cut : kCuts) {
    FaultyFileSystem clean;
    clean.SetImage(kDatabasePath, version4);
    clean.ResetCounts();
    State ignored;
    ASSERT_EQ(CommitOnTop(clean, TheBase().newest, 100, &ignored), VRN_OK);
    const uint64_t total = clean.count(cut.at);
    for (uint64_t k = 1; k <= total; ++k) {
      SCOPED_TRACE("power cut at " + std::string(CallName(cut.at)) + " " +
                   std::to_string(k) + " of " + std::to_string(total) + ", " +
                   CutModeName(cut.mode));
      FaultyFileSystem fs;
      fs.SetImage(kDatabasePath, version4);
      fs.ResetCounts();
      fs.CutAt(cut.at, k, cut.mode);
      State ignoredToo;
      EXPECT_NE(CommitOnTop(fs, TheBase().newest, 100, &ignoredToo), VRN_OK);
      fs.Restart();
      std::vector<State> allowed = {TheBase().newest, after};
      size_t matched = 0;
      EXPECT_TRUE(HoldsOneOf(fs, allowed, &matched));
      EXPECT_TRUE(TakesNewCommit(fs, allowed[matched]));
      EXPECT_TRUE(BothMetasOfThisVersion(fs.Image(kDatabasePath)));
      ++cases;
    }
  }
  std::printf("sweep first commit on version 4: %llu cases\n",
              static_cast<unsigned long long>(cases));
}

// A file cut short keeps the newest commit if all its pages remain, and is
// refused otherwise (see the cases above).
TEST(BadFileSweep, Truncations) {
  const Base& base = TheBase();
  ASSERT_FALSE(base.image.empty());
  PageImage image(base.image);
  const uint64_t page = varnel::kPageSize;
  const uint64_t newestEnd = image.meta(image.newestSlot()).pageCount * page;
  const uint64_t previousEnd =
      image.meta(image.previousSlot()).pageCount * page;
  std::vector<uint64_t> lengths = {
      0,       1,        511,          512,      page - 1,
      page,    page + 1, 2 * page - 1, 2 * page, 2 * page + 1,
      3 * page};
  for (uint64_t end : {previousEnd, newestEnd})
    for (uint64_t length : {end - page, end - 512, end - 1, end, end + 1})
      lengths.push_back(length);
  // Page boundaries and sector-aligned cuts spread over the whole file.
  for (uint64_t length = 4 * page + 512; length < newestEnd;
       length += 37 * page)
    lengths.push_back(length);
  uint64_t cases = 0;
  for (uint64_t length : lengths) {
    if (length > base.image.size()) continue;
    Expect expect = length >= newestEnd ? Expect::kNewest : Expect::kCorrupt;
    SCOPED_TRACE("truncated to " + std::to_string(length) + " bytes");
    EXPECT_TRUE(OpensAndChecksAs(base.image.substr(0, length), expect));
    ++cases;
  }
  std::printf("sweep truncations: %llu cases\n",
              static_cast<unsigned long long>(cases));
}

// Random bytes over one page at a time: a page of the newest tree or free
// list is found and named, a page merely listed as free harms nothing.
TEST(BadFileSweep, GarbageOverOnePage) {
  const Base& base = TheBase();
  ASSERT_FALSE(base.image.empty());
  PageImage image(base.image);
  std::vector<bool> inTree(image.pageCount(), false);
  std::vector<bool> inList(image.pageCount(), false);
  for (PageNo pageNo : image.TreePages()) inTree[pageNo] = true;
  for (PageNo pageNo : image.FreeListPages()) inList[pageNo] = true;
  uint64_t cases = 0;
  for (PageNo pageNo = varnel::kMetaPages; pageNo < image.pageCount();
       pageNo += 5) {
    SCOPED_TRACE("garbage over page " + std::to_string(pageNo));
    std::string bytes = base.image;
    OverwritePage(bytes, pageNo, RandomBytes(varnel::kPageSize, pageNo));
    if (inTree[pageNo])
      EXPECT_TRUE(RefusedAsCorrupt(bytes, pageNo));
    else if (inList[pageNo])
      EXPECT_TRUE(RefusedAsCorrupt(bytes, kNoPageNamed));
    else
      EXPECT_TRUE(OpensAs(bytes, Expect::kNewest));
    ++cases;
  }
  std::printf("sweep garbage-over-one-page: %llu cases\n",
              static_cast<unsigned long long>(cases));
}

}  // namespace
}  // namespace varnel_faults
