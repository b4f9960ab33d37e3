// The varnel command as its users meet it: what each reading subcommand
// prints on a small database, its usage, and its refusal of bad files.

#include <climits>
#include <cstdio>
#include <cstring>

#include "cli_run.h"
#include "gtest/gtest.h"
#include "varnel.h"

namespace {

using cli_run::Record;
using cli_run::Varnel;

// Holds negative numbers and both int32 extremes, and no two entries are alike, so a layout
// printed in the wrong order or with the wrong sign shows up in what stat prints.
constexpr int32_t kLayout[7] = {1, -2, 3, INT32_MIN, INT32_MAX, 0, 7};

// The edges of both ranges, in key order.
const std::vector<Record> kRecords = {
    {{INT32_MIN, INT32_MIN}, {INT64_MIN, INT64_MAX}},
    {{-1, 5}, {0, -1}},
    {{0, 0}, {7, 8}},
    {{2, -3}, {2, 3}},
    {{INT32_MAX, INT32_MAX}, {INT64_MAX, INT64_MIN}},
};

// Gives each test its own freshly made database of the five records in kRecords, in a folder that
// goes when the fixture does.
class SmallDatabase : public testing::Test {
 protected:
  void SetUp() override { cli_run::MakeDatabase(file_, kRecords, kLayout); }
  // Must stay above `file_`, whose initializer uses it: members are initialized in the order they
  // are declared.
  cli_run::Scratch scratch_;
  std::string file_ = scratch_ / "small.dbf";
};

// One command line and what it should print. The file is left out because it is known only once
// the fixture exists; RunCase puts it between the command and the arguments, so {"2", "-3"} with
// get runs `varnel get FILE 2 -3`.
struct OutputCase {
  std::vector<std::string> arguments;  // after the file
  const char* command;
  // The whole of standard output in the first test below, but only a part of it in the test that
  // runs beside a writer.
  std::string out;
};

// Runs the case's command on `file`.
cli_run::Result RunCase(const OutputCase& c, const std::string& file) {
  std::vector<std::string> arguments{c.command, file};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  return Varnel(arguments);
}

TEST_F(SmallDatabase, EachSubcommandPrintsWhatTheFileHolds) {
  // The file size is 3 pages of 4096 bytes, 12288, and the records take 5 times 24 bytes, two
  // 4-byte keys and two 8-byte values, which makes 120 and the ratio 102.40. The key 0 1 is not
  // stored, so --from 0 1 shows where a walk starts between keys: forward at 2 -3, in reverse at 0
  // 0. Keys such as -3 also show that a leading minus sign does not turn a key into an option.
  const OutputCase cases[] = {
      {{},
       "check",
       file_ + ": ok\nrecords: 5\ndepth: 1\npages: 3 (2 meta, 1 leaf, 0 "
               "branch, 0 free list, 0 free)\nleaf fill: 3.0%\nbranch fill: "
               "0.0%\n"},
      {{},
       "stat",
       "commit: 1\nlayout: 1 -2 3 -2147483648 2147483647 0 7\nrecords: 5\n"
       "depth: 1\npages: 3 (2 meta, 1 leaf, 0 branch, 0 free list, 0 free)\n"
       "leaf fill: 3.0%\nbranch fill: 0.0%\n"
       "file size: 12288 bytes, 102.40 times the records' 120\n"
       "held pages: 0\nreaders: none besides this one\n"},
      {{}, "dump", cli_run::DumpText(kRecords, kLayout)},
      {{"2", "-3"}, "get", "2 3\n"},
      {{"-2147483648", "-2147483648"},
       "get",
       "-9223372036854775808 9223372036854775807\n"},
      {{},
       "keys",
       "-2147483648 -2147483648\n-1 5\n0 0\n2 -3\n2147483647 2147483647\n"},
      {{"--limit", "2"}, "keys", "-2147483648 -2147483648\n-1 5\n"},
      {{"--limit", "0"}, "keys", ""},
      {{"--reverse", "--limit", "2"}, "keys", "2147483647 2147483647\n2 -3\n"},
      {{"--from", "0", "0"}, "keys", "0 0\n2 -3\n2147483647 2147483647\n"},
      {{"--from", "0", "1"}, "keys", "2 -3\n2147483647 2147483647\n"},
      {{"--from", "0", "1", "--reverse"},
       "keys",
       "0 0\n-1 5\n-2147483648 -2147483648\n"},
      {{"--reverse", "--from", "0", "0", "--limit", "1"}, "keys", "0 0\n"},
      {{"--from", "2147483647", "2147483647", "--limit", "5"},
       "keys",
       "2147483647 2147483647\n"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    SCOPED_TRACE(c.command);
    cli_run::Result run = RunCase(c, file_);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(SmallDatabase, AKeyNotStoredIsAFailureNamedOnStandardError) {
  // The key 0 1 would sort between the stored 0 0 and 2 -3, so the search fails inside the stored
  // range and not at its edge. Exit status 1 sets this apart from a usage error, which gives 2.
  cli_run::Result run = Varnel({"get", file_, "0", "1"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "varnel get: " + file_ + ": no record has the key 0 1\n");
}

// After deletes the file holds free pages and a free list; stat's breakdown
// must still account for every page, and check must give the same one.
TEST(FreePages, StatAndCheckAccountForEveryPage) {
  cli_run::Scratch scratch;
  std::string file = scratch / "holes.dbf";
  std::vector<Record> records = cli_run::RandomRecords(20000, 11);
  cli_run::MakeDatabase(file, records);
  // Three quarters of the records go in one W open, which leaves 5000 behind and many pages with
  // nothing to hold.
  cli_run::DeleteRecords(
      file, std::vector<Record>(records.begin(), records.begin() + 15000));
  cli_run::Result stat = Varnel({"stat", file});
  ASSERT_EQ(stat.exitStatus, 0) << stat.err;
  unsigned total, meta, leaves, branches, list, free;
  // Points into `stat.out`, so that string must stay unchanged until the line is copied out below.
  const char* pages = std::strstr(stat.out.c_str(), "pages: ");
  ASSERT_NE(pages, nullptr) << stat.out;
  // The result 6 means that all the counts were read. sscanf does not report whether the text
  // after the last number matched, but the comparison with check's line covers that.
  ASSERT_EQ(std::sscanf(pages,
                        "pages: %u (%u meta, %u leaf, %u branch, %u free "
                        "list, %u free)",
                        &total, &meta, &leaves, &branches, &list, &free),
            6)
      << stat.out;
  EXPECT_EQ(total, meta + leaves + branches + list + free) << stat.out;
  // Without these two checks the sum above could also hold for a file with no free pages, and the
  // test would show nothing about them.
  EXPECT_GE(list, 1u) << stat.out;
  EXPECT_GE(free, 1u) << stat.out;
  cli_run::Result check = Varnel({"check", file});
  ASSERT_EQ(check.exitStatus, 0) << check.err;
  // The copy keeps its newline and the search puts another in front, so check must print this as a
  // complete line of its own and not as part of a longer one.
  std::string line(pages, std::strchr(pages, '\n') + 1);
  EXPECT_NE(check.out.find("\n" + line), std::string::npos) << check.out;
}

TEST(Usage, HelpListsEveryCommandAndShowsEachUsage) {
  const char* commands[] = {"check", "stat", "dump", "load",
                            "copy",  "get",  "keys"};
  cli_run::Result overview = Varnel({"help"});
  EXPECT_EQ(overview.exitStatus, 0);
  for (const char* command : commands) {
    // The space after the name makes the match end at a whole word, and the newline with two
    // spaces ties it to the start of a list entry.
    EXPECT_NE(overview.out.find(std::string("\n  ") + command + " "),
              std::string::npos)
        << command;
    cli_run::Result help = Varnel({"help", command});
    EXPECT_EQ(help.exitStatus, 0) << command;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix without scanning the rest of the output.
    EXPECT_EQ(help.out.rfind(std::string("usage: varnel ") + command + " ", 0),
              0u)
        << help.out;
  }
}

// --help and -h after the command, or alone, show what help shows, on
// standard output with exit status 0; varnel-check takes them too.
TEST(Usage, HelpOptionsWorkEverywhere) {
  // Names the program as well, since varnel-check is a separate executable that takes no
  // subcommand; its help must still begin with the usage of `varnel check`.
  struct HelpCase {
    const char* program;
    std::vector<std::string> arguments;
    const char* start;
  };
  const HelpCase cases[] = {
      {VARNEL_TOOL, {"--help"}, "usage: varnel COMMAND [ARGUMENTS]\n"},
      {VARNEL_TOOL, {"-h"}, "usage: varnel COMMAND [ARGUMENTS]\n"},
      {VARNEL_TOOL, {"load", "--help"}, "usage: varnel load FILE\n\n"},
      {VARNEL_TOOL, {"copy", "-h"}, "usage: varnel copy [--compact]"},
      {VARNEL_CHECK_TOOL, {"--help"}, "usage: varnel check FILE\n\n"},
      {VARNEL_CHECK_TOOL, {"-h"}, "usage: varnel check FILE\n\n"},
  };
  for (const HelpCase& c : cases) {
    cli_run::Result run = cli_run::Run(c.program, c.arguments);
    SCOPED_TRACE(std::string(c.program) + " " +
                 testing::PrintToString(c.arguments));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.rfind(c.start, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // The overview says whose files the command reads.
  EXPECT_NE(Varnel({"-h"}).out.find("the bundled store's format"),
            std::string::npos);
}

struct UsageCase {
  std::vector<std::string> arguments;
  std::string says;  // the start of standard error: the refusal, a blank
                     // line and the usage line
};

// Each gets exit status 2, the words every tool of the kit uses for its
// refusal, and the usage of its command, and touches nothing.
TEST(Usage, ABadCommandOrArgumentPrintsThatUsageAndExits2) {
  cli_run::Scratch scratch;
  // This path is never created. A command that opened the file before it checked its arguments
  // would complain about the missing file, and the expected text would not match.
  std::string file = scratch / "none.dbf";
  const std::string key = "two integers, each -2147483648 to 2147483647";
  const std::string top = "\n\nusage: varnel COMMAND [ARGUMENTS]\n";
  const std::string check = "\n\nusage: varnel check FILE\n";
  const std::string stat = "\n\nusage: varnel stat FILE\n";
  const std::string dump = "\n\nusage: varnel dump FILE\n";
  const std::string get = "\n\nusage: varnel get FILE KEY0 KEY1\n";
  // Only the start of this usage line, up to its first option; the comparison below looks at no
  // more than the text given here.
  const std::string keys = "\n\nusage: varnel keys FILE [--from KEY0 KEY1]";
  const std::string copy = "\n\nusage: varnel copy [--compact] SOURCE TARGET\n";
  // The key cases sit one step outside the range: 2147483648 is INT32_MAX + 1 and -2147483649 is
  // INT32_MIN - 1. Some lines have two faults and fix which one is named: `check --force` also
  // lacks its FILE, yet the unknown option is reported. After --limit, -1 is read as the value and
  // refused for its range, not taken for an option, and --from with one number counts as missing
  // its value because it needs two.
  const UsageCase cases[] = {
      {{}, "varnel: missing COMMAND" + top},
      {{"frob"}, "varnel: no command 'frob'" + top},
      {{"--bogus"}, "varnel: unknown option --bogus" + top},
      {{"-x", "check"}, "varnel: unknown option -x" + top},
      {{"help", "frob"}, "varnel help: no command 'frob'" + top},
      {{"help", "stat", "dump"}, "varnel help: unexpected argument dump" + top},
      {{"check"}, "varnel check: missing FILE" + check},
      {{"check", "--force"}, "varnel check: unknown option --force" + check},
      {{"dump", file, "--all"}, "varnel dump: unknown option --all" + dump},
      {{"get", "--raw", file, "1", "2"},
       "varnel get: unknown option --raw" + get},
      {{"stat"}, "varnel stat: missing FILE" + stat},
      {{"stat", file, file}, "varnel stat: unexpected argument " + file + stat},
      {{"dump", file, "x"}, "varnel dump: unexpected argument x" + dump},
      {{"load"}, "varnel load: missing FILE\n\nusage: varnel load FILE\n"},
      {{"get", file, "1"}, "varnel get: missing KEY0 KEY1" + get},
      {{"get", file, "1", "x"},
       "varnel get: KEY0 KEY1 must be " + key + ", not 1 x" + get},
      {{"get", file, "1", "2147483648"},
       "varnel get: KEY0 KEY1 must be " + key + ", not 1 2147483648" + get},
      {{"get", file, "-2147483649", "0"},
       "varnel get: KEY0 KEY1 must be " + key + ", not -2147483649 0" + get},
      {{"keys"}, "varnel keys: missing FILE" + keys},
      {{"keys", file, "--limit"},
       "varnel keys: missing value after --limit" + keys},
      {{"keys", file, "--limit", "-1"},
       "varnel keys: --limit must be 0 to 18446744073709551615, not -1" + keys},
      {{"keys", file, "--from", "1"},
       "varnel keys: missing value after --from" + keys},
      {{"keys", file, "--from", "1", "x"},
       "varnel keys: --from must be " + key + ", not 1 x" + keys},
      {{"keys", file, "--reverse", "--bogus"},
       "varnel keys: unknown option --bogus" + keys},
      {{"copy", file}, "varnel copy: missing TARGET" + copy},
      {{"copy", "--compact", file}, "varnel copy: missing TARGET" + copy},
      {{"copy", file, file, file},
       "varnel copy: unexpected argument " + file + copy},
      {{"copy", "--fast", file, file},
       "varnel copy: unknown option --fast" + copy},
  };
  for (const UsageCase& c : cases) {
    cli_run::Result run = Varnel(c.arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(run.exitStatus, 2);
    // When standard error is shorter than the expected text, substr returns what there is, so the
    // comparison fails and does not throw.
    EXPECT_EQ(run.err.substr(0, c.says.size()), c.says);
    EXPECT_EQ(run.out, "");
  }
  // Shows that none of the refused commands created the file they named.
  EXPECT_FALSE(cli_run::fs::exists(file));
}

// Below its usage, a subcommand's --help gives the range of every value it
// checks, as every tool's does.
TEST(Usage, HelpGivesEveryValuesRange) {
  const std::string key = "two integers, each -2147483648 to 2147483647\n";
  cli_run::Result keys = Varnel({"keys", "--help"});
  // The run of spaces is part of the match, so a change to the column width of the help text must
  // be made here too.
  EXPECT_NE(keys.out.find("\n  --from            " + key), std::string::npos)
      << keys.out;
  EXPECT_NE(keys.out.find("\n  --limit           0 to 18446744073709551615\n"),
            std::string::npos)
      << keys.out;
  cli_run::Result get = Varnel({"help", "get"});
  EXPECT_NE(get.out.find("\n  KEY0 KEY1         " + key), std::string::npos)
      << get.out;
}

// ---- Bad files ---------------------------------------------------------

enum class BadFile {
  kMissing,
  kFolder,
  kEmpty,
  kOtherFormat,
  kNoValidMeta,
  kCutShort,
  kDamaged
};

// Pairs a way to spoil the file with the text that must follow `varnel COMMAND: FILE: ` in the
// message, whichever command meets it.
struct BadFileCase {
  BadFile kind;
  const char* says;  // the status text on standard error
};

class BadFiles : public SmallDatabase {
 protected:
  // Expects the intact database from SetUp at `file_`, since several kinds edit its bytes or
  // commit to it first. A new enumerator needs a branch here, or the file stays intact.
  void Spoil(BadFile kind) {
    switch (kind) {
      case BadFile::kMissing:
        cli_run::fs::remove(file_);
        break;
      case BadFile::kFolder:
        // A folder cannot take the name while the file still has it.
        cli_run::fs::remove(file_);
        cli_run::fs::create_directory(file_);
        break;
      case BadFile::kEmpty:
        cli_run::WriteFile(file_, "");
        break;
      case BadFile::kOtherFormat:
        // Three pages, the same size as the intact database, so only the content can give it away.
        cli_run::WriteFile(file_, std::string(3 * 4096, 'x'));
        break;
      case BadFile::kNoValidMeta: {
        // A byte of each meta page's checksum: the magic stays.
        std::string bytes = cli_run::ReadFile(file_);
        // Both meta pages have to be hit, as a single valid one would contradict the expected
        // message. Flipping a bit with XOR changes the byte whatever it held.
        bytes[0] ^= 0x01;
        bytes[4096] ^= 0x01;
        cli_run::WriteFile(file_, bytes);
        break;
      }
      case BadFile::kCutShort:
        // After a second commit neither meta page's commit fits in what
        // is left.
        cli_run::DeleteRecords(file_, {kRecords[0]}, kLayout);
        // This leaves 8292 bytes: the meta pages 0 and 1 whole and 100 bytes of page 2, which is
        // why the message names page 2.
        cli_run::fs::resize_file(file_, 2 * 4096 + 100);
        break;
      case BadFile::kDamaged: {
        // A byte of the root leaf: every read of a record meets it.
        std::string bytes = cli_run::ReadFile(file_);
        bytes[2 * 4096 + 100] ^= 0x40;
        cli_run::WriteFile(file_, bytes);
        break;
      }
    }
  }
};

TEST_F(BadFiles, EveryReaderFailsWithAClearMessage) {
  const BadFileCase kinds[] = {
      {BadFile::kMissing, "no such file"},
      {BadFile::kFolder, "a folder, not a database file"},
      {BadFile::kEmpty, "the file is empty, not a database"},
      {BadFile::kOtherFormat,
       "not a file of the bundled store, the only format this tool reads"},
      {BadFile::kNoValidMeta, "not a database, or corrupt: no valid meta page"},
      {BadFile::kCutShort,
       "not a database, or corrupt: the file ends at page 2 of the "},
      {BadFile::kDamaged, "not a database, or corrupt"},
  };
  std::string target = scratch_ / "copy.dbf";
  // The key 0 0 is stored, and the delete in kCutShort removes a different one, so get cannot fail
  // merely because its key is absent.
  const std::vector<std::vector<std::string>> commands = {
      {"check", file_},
      {"stat", file_},
      {"dump", file_},
      {"get", file_, "0", "0"},
      {"keys", file_},
      {"copy", file_, target},
      {"copy", "--compact", file_, target},
  };
  for (const BadFileCase& kind : kinds) {
    // Each kind starts from a new database, because the one before left a spoiled file, a folder
    // or nothing at this path; remove_all copes with all three.
    cli_run::fs::remove_all(file_);
    SetUp();
    Spoil(kind.kind);
    for (const std::vector<std::string>& command : commands) {
      cli_run::Result run = Varnel(command);
      SCOPED_TRACE(testing::PrintToString(command) + " on " + kind.says);
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_NE(run.err.find("varnel " + command[0] + ": " + file_ + ": " +
                             kind.says),
                std::string::npos)
          << run.err;
      // Checked after every command, so a copy that fails must not leave a target behind, not even
      // a partial one.
      EXPECT_FALSE(cli_run::fs::exists(target));
    }
    // Pairs with the SetUp call above. The fixture does not override TearDown, so this removes
    // nothing, and the clearing is done at the top of the loop.
    TearDown();
  }
}

// A file cut short names where it ends against what its newest meta page
// counts, which stat gave before the cut.
TEST(TruncatedFile, CheckAndStatSayWhereTheFileEnds) {
  cli_run::Scratch scratch;
  std::string file = scratch / "cut.dbf";
  cli_run::MakeDatabase(file, cli_run::RandomRecords(20000, 17));
  cli_run::DeleteRecords(file, cli_run::RandomRecords(100, 17));
  // Has to run before the cut, since stat fails afterwards and the full page count could no longer
  // be read from it.
  cli_run::Result stat = Varnel({"stat", file});
  unsigned pages = 0;
  const char* line = std::strstr(stat.out.c_str(), "pages: ");
  ASSERT_NE(line, nullptr) << stat.out;
  ASSERT_EQ(std::sscanf(line, "pages: %u", &pages), 1);
  // Leaves 164840 bytes: pages 0 to 39 whole and 1000 bytes of page 40, the page that the message
  // names. The records alone take about 480000 bytes, over 117 pages, so this does shorten the
  // file; resize_file would extend a smaller one.
  cli_run::fs::resize_file(file, 40 * 4096 + 1000);
  for (const char* command : {"check", "stat"}) {
    cli_run::Result run = Varnel({command, file});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, std::string("varnel ") + command + ": " + file +
                           ": not a database, or corrupt: the file ends at "
                           "page 40 of the " +
                           std::to_string(pages) +
                           " that the newest meta page counts\n");
  }
}

// A writer holds the file with changes it has not committed: every reading
// subcommand runs beside it and reads the last commit, and a copy is that
// commit.
TEST_F(SmallDatabase, EveryReaderRunsBesideAWriterAndReadsTheLastCommit) {
  // Taken before the writer opens, as the reference for the committed state.
  const std::string before = Varnel({"dump", file_}).out;
  // The writer lives in the test process while each command runs in its own, so the two meet
  // through the file as separate programs would.
  VrnDatabase writer{};
  ASSERT_EQ(
      VrnOpen(&writer, file_.c_str(), VRN_MODE_WRITE, kLayout[0], kLayout[1],
              kLayout[2], kLayout[3], kLayout[4], kLayout[5], kLayout[6]),
      VRN_OK);
  // One record is added and one deleted, so the count is 5 with or without these changes and
  // check's line cannot tell the states apart. The other cases can: get still finds 2 -3, and keys
  // prints 0 0 directly before 2 -3, where an added 0 1 would stand between them.
  const int32_t added[2] = {0, 1};
  const int32_t deleted[2] = {2, -3};
  const int64_t data[2] = {4, 4};
  ASSERT_EQ(VrnAddRecord(&writer, added, data), VRN_OK);
  ASSERT_EQ(VrnDeleteRecord(&writer, deleted), VRN_OK);
  std::string copy = scratch_ / "copy.dbf";
  // Each text needs only to occur somewhere in the output. The empty one for copy matches
  // anything, so that case tests the exit status, and the content of the copy is compared after
  // the loop.
  const OutputCase cases[] = {
      {{}, "check", "records: 5\n"},
      {{}, "stat", "commit: 1\n"},
      {{}, "dump", before},
      {{"2", "-3"}, "get", "2 3\n"},
      {{}, "keys", "-1 5\n0 0\n2 -3\n"},
      {{copy}, "copy", ""},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    SCOPED_TRACE(c.command);
    cli_run::Result run = RunCase(c, file_);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
  // The added key must not be found while its writer is still open.
  EXPECT_EQ(Varnel({"get", file_, "0", "1"}).exitStatus, 1);
  EXPECT_EQ(Varnel({"dump", copy}).out, before);
  // Closing commits the changes, so it comes after every comparison with the old state. The dump
  // must then differ, which proves that the writer had real changes pending while the readers ran.
  ASSERT_EQ(VrnClose(&writer), VRN_OK);
  EXPECT_NE(Varnel({"dump", file_}).out, before);
}

}  // namespace
