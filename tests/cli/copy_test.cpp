// copy and copy --compact: the copy passes the verifier and dumps as its
// source; compaction leaves no free page; a kill never leaves a part-written
// target.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli_run.h"
#include "gtest/gtest.h"
#include "varnel.h"

namespace {

using cli_run::Record;
using cli_run::Varnel;
namespace fs = cli_run::fs;

constexpr uint64_t kLeafCapacity = 169;
constexpr uint64_t kBranchCapacity = 340;

// Pages of a compacted tree of `records`: full leaves, then full branches
// level by level up to one root, and the two metas.
uint64_t CompactPages(uint64_t records) {
  uint64_t level = (records + kLeafCapacity - 1) / kLeafCapacity;
  uint64_t pages = 2 + level;
  while (level > 1) {
    level = (level + kBranchCapacity - 1) / kBranchCapacity;
    pages += level;
  }
  return pages;
}

// The line of `text` that begins with `start`, or "" when there is none.
std::string Line(const std::string& text, const std::string& start) {
  std::string lines = "\n" + text;
  size_t at = lines.find("\n" + start);
  if (at == std::string::npos) return "";
  return lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
}

// A source with free pages: records added, then some deleted.
struct Source {
  Source(size_t added, size_t deleted, unsigned seed) {
    std::vector<Record> records = cli_run::RandomRecords(added, seed);
    cli_run::MakeDatabase(path, records);
    std::vector<Record> gone(records.begin(), records.begin() + long(deleted));
    cli_run::DeleteRecords(path, gone);
    kept.assign(records.begin() + long(deleted), records.end());
    dump = cli_run::DumpText(kept);
  }
  cli_run::Scratch scratch;
  std::string path = scratch / "source.dbf";
  std::vector<Record> kept;
  std::string dump;
};

// Checks `copy` against its source with the verifier and a dump, and that
// the copy left nothing else in its folder but the readers' lock files.
void ExpectSameRecords(const Source& source, const std::string& copy) {
  cli_run::Result check = Varnel({"check", copy});
  EXPECT_EQ(check.exitStatus, 0) << check.err;
  cli_run::Result dump = Varnel({"dump", copy});
  EXPECT_TRUE(dump.out == source.dump) << "the copy dumps otherwise";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(copy).parent_path()))
    files += entry.is_regular_file() && entry.path().extension() != ".lock";
  EXPECT_EQ(files, 2u) << "a temporary file was left";
}

TEST(Copy, APlainCopyKeepsEveryPageAndTheCommit) {
  Source source(60000, 20000, 21);
  std::string target = source.scratch / "copy.dbf";
  cli_run::Result copy = Varnel({"copy", source.path, target});
  ASSERT_EQ(copy.exitStatus, 0) << copy.err;
  ExpectSameRecords(source, target);
  cli_run::Result before = Varnel({"stat", source.path});
  cli_run::Result after = Varnel({"stat", target});
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(Line(before.out, "pages:").find(" 0 free)"), std::string::npos)
      << "the source should hold free pages: " << before.out;
}

struct CompactCase {
  size_t added;
  size_t deleted;
  const char* branchFill;  // children held over the branches' room
};

// Counts at the edges of a full leaf (169 records) and of a full branch of
// full leaves (340 leaves), where one record more begins a page or a level;
// and the empty tree.
const CompactCase kCompactCases[] = {
    {10, 10, "0.0%"},
    {1, 0, "0.0%"},
    {169, 0, "0.0%"},
    {170, 0, "0.6%"},             // 2 children of 340
    {30000, 20000, "17.6%"},      // 60 leaves under the root
    {57460 + 9, 9, "100.0%"},     // 340 leaves under the root
    {57461 + 900, 900, "33.6%"},  // 340 + 1 leaves, 2 branches, the root
};

TEST(Copy, ACompactCopyIsAsSmallAsTheRecordsAllow) {
  for (const CompactCase& c : kCompactCases) {
    Source source(c.added, c.deleted, unsigned(c.added));
    SCOPED_TRACE(source.kept.size());
    std::string target = source.scratch / "compact.dbf";
    cli_run::Result copy = Varnel({"copy", "--compact", source.path, target});
    ASSERT_EQ(copy.exitStatus, 0) << copy.err;
    ExpectSameRecords(source, target);
    cli_run::Result stat = Varnel({"stat", target});
    uint64_t pages = source.kept.empty() ? 2 : CompactPages(source.kept.size());
    EXPECT_EQ(fs::file_size(target), pages * 4096);
    EXPECT_NE(Line(stat.out, "pages:").find(" 0 free list, 0 free)"),
              std::string::npos)
        << stat.out;
    EXPECT_EQ(Line(stat.out, "branch fill:"),
              std::string("branch fill: ") + c.branchFill);
    std::string sourceCommit =
        Line(Varnel({"stat", source.path}).out, "commit:");
    EXPECT_NE(sourceCommit, "");
    EXPECT_EQ(Line(stat.out, "commit:"), sourceCommit);
  }
}

// The store takes up a compacted file as its own: deletes merge its pages,
// adds split them, and the verifier passes after both.
TEST(Copy, TheStoreChangesACompactedFileAsAnyOther) {
  Source source(40000, 0, 41);
  std::string target = source.scratch / "compact.dbf";
  ASSERT_EQ(Varnel({"copy", "--compact", source.path, target}).exitStatus, 0);
  VrnDatabase db{};
  ASSERT_EQ(VrnOpen(&db, target.c_str(), VRN_MODE_WRITE, 6, 2, 0, 7, 4, 0, 0),
            VRN_OK);
  for (size_t i = 0; i < source.kept.size(); i += 3)
    ASSERT_EQ(VrnDeleteRecord(&db, source.kept[i].key), VRN_OK) << i;
  for (const Record& record : cli_run::RandomRecords(40000, 42)) {
    int rc = VrnAddRecord(&db, record.key, record.data);
    ASSERT_TRUE(rc == VRN_OK || rc == VRN_EXISTS) << VrnStatusText(rc);
  }
  EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_OK);
  ASSERT_EQ(VrnClose(&db), VRN_OK);
  EXPECT_EQ(Varnel({"check", target}).exitStatus, 0);
}

TEST(Copy, RunsBesideAReaderAndNeverReplacesATarget) {
  Source source(1000, 10, 51);
  VrnDatabase reader{};
  ASSERT_EQ(
      VrnOpen(&reader, source.path.c_str(), VRN_MODE_READ, 6, 2, 0, 7, 4, 0, 0),
      VRN_OK);
  std::string target = source.scratch / "copy.dbf";
  cli_run::Result copy = Varnel({"copy", "--compact", source.path, target});
  EXPECT_EQ(copy.exitStatus, 0) << copy.err;
  VrnClose(&reader);
  ExpectSameRecords(source, target);

  cli_run::WriteFile(target, "mine");
  for (const char* mode : {"--compact", ""}) {
    std::vector<std::string> arguments{"copy", source.path, target};
    if (*mode) arguments.insert(arguments.begin() + 1, mode);
    copy = Varnel(arguments);
    EXPECT_EQ(copy.exitStatus, 1);
    EXPECT_NE(copy.err.find(target + ": exists already"), std::string::npos)
        << copy.err;
    EXPECT_EQ(cli_run::ReadFile(target), "mine");
  }
}

// Kills copy after a delay that grows from nothing to three times the time a
// whole copy takes: each kill leaves no target or one equal, byte for byte, to
// the copy that ran to its end.
TEST(Copy, AKilledCopyLeavesNoTargetOrACompleteOne) {
  constexpr int kKills = 24;
  Source source(150000, 30000, 61);
  for (const char* mode : {"", "--compact"}) {
    SCOPED_TRACE(mode);
    auto arguments = [&](const std::string& target) {
      std::vector<std::string> words{"copy", source.path, target};
      if (*mode) words.insert(words.begin() + 1, mode);
      return words;
    };
    std::string whole = source.scratch / "whole.dbf";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Varnel(arguments(whole)).exitStatus, 0);
    auto took = std::chrono::steady_clock::now() - start;
    const std::string complete = cli_run::ReadFile(whole);
    fs::remove(whole);

    int absent = 0, present = 0;
    std::string target = source.scratch / "target.dbf";
    for (int kill = 0; kill < kKills; ++kill) {
      pid_t pid = cli_run::StartVarnel(arguments(target));
      std::this_thread::sleep_for(took * 3 * kill / kKills);
      ::kill(pid, SIGKILL);
      cli_run::WaitFor(pid);
      if (fs::exists(target)) {
        ++present;
        EXPECT_TRUE(cli_run::ReadFile(target) == complete) << "kill " << kill;
      } else {
        ++absent;
      }
      for (const auto& entry : fs::directory_iterator(source.scratch / ""))
        if (entry.path() != source.path) fs::remove(entry.path());
    }
    // Kills that fall on neither side would prove nothing.
    EXPECT_GT(absent, 0);
    EXPECT_GT(present, 0);
  }
}

}  // namespace
