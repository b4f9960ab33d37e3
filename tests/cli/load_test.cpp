// dump and load: round trips of any database, edges of the value range
// included, and every refusal of load, which leaves its target untouched.

#include <algorithm>
#include <climits>
#include <string>

#include "cli_run.h"
#include "gtest/gtest.h"
#include "varnel.h"

namespace {

using cli_run::Record;
using cli_run::Varnel;

// Both int32 limits sit in the layout, so the dump header is tested at its extremes too. One step
// further, 2147483648, is refused in the table below.
constexpr int32_t kLayout[7] = {INT32_MIN, INT32_MAX, -1, 0, 1, 2, 3};

// The records run in ascending key order, the first key value deciding and the second breaking
// ties. Each limit of the key and data types occurs in both positions; kRefusals holds the values
// one step outside them, such as 2147483648 for a key and 9223372036854775808 for data.
const std::vector<Record> kEdges = {
    {{INT32_MIN, INT32_MIN}, {INT64_MIN, INT64_MIN}},
    {{INT32_MIN, INT32_MAX}, {INT64_MAX, INT64_MAX}},
    {{-1, -1}, {-1, 0}},
    {{0, INT32_MIN}, {0, INT64_MIN}},
    {{INT32_MAX, INT32_MIN}, {INT64_MIN, 0}},
    {{INT32_MAX, INT32_MAX}, {INT64_MAX, INT64_MIN}},
};

// Loads `text` into `target` and checks that it then dumps as `text` and
// passes the verifier.
void ExpectLoadsExactly(const std::string& target, const std::string& text) {
  // The tool reads the dump from its standard input. The target may be a new file or an existing
  // database, since the callers pass both.
  cli_run::Result load = Varnel({"load", target}, text);
  // A failed ASSERT returns from this helper alone: the calling test carries on with its next
  // statement.
  ASSERT_EQ(load.exitStatus, 0) << load.err;
  // A whole version 2 dump loads in silence. A warning, as version 1 dumps give, would fail here.
  EXPECT_EQ(load.out + load.err, "");
  cli_run::Result dump = Varnel({"dump", target});
  EXPECT_EQ(dump.exitStatus, 0) << dump.err;
  // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them on
  // failure, and they can hold 60000 lines.
  EXPECT_TRUE(dump.out == text) << "the loaded file dumps otherwise";
  cli_run::Result check = Varnel({"check", target});
  EXPECT_EQ(check.exitStatus, 0) << check.err;
}

TEST(RoundTrip, TheEdgesOfTheValueRangeComeBackExactly) {
  cli_run::Scratch scratch;
  cli_run::MakeDatabase(scratch / "edges.dbf", kEdges, kLayout);
  cli_run::Result dump = Varnel({"dump", scratch / "edges.dbf"});
  // The text dumped here is the input of the load below, so the test stops if the dump failed.
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  EXPECT_EQ(dump.out, cli_run::DumpText(kEdges, kLayout));
  ExpectLoadsExactly(scratch / "new.dbf", dump.out);
}

// Enough records for two branch levels, so that load splits at every level.
TEST(RoundTrip, ADeepDatabaseComesBackExactlyIntoANewOrAFullFile) {
  cli_run::Scratch scratch;
  // A leaf holds up to 169 records and a branch up to 340 children, so one branch over full leaves
  // reaches 169 * 340 = 57460 records. With 60000, at least 356 leaves are needed, hence two or
  // more branches and a root above them, which is the depth of 3 expected at the end.
  std::vector<Record> records = cli_run::RandomRecords(60000, 11);
  cli_run::MakeDatabase(scratch / "source.dbf", records);
  std::string text = cli_run::DumpText(records);
  cli_run::Result dump = Varnel({"dump", scratch / "source.dbf"});
  // This pins the dump to the records themselves. Without it, a dump and a load that lost the same
  // records would still agree with each other.
  ASSERT_TRUE(dump.out == text) << "dump differs from the records stored";
  ExpectLoadsExactly(scratch / "new.dbf", text);
  // A database that held other records and another layout holds only the
  // dump's afterwards.
  cli_run::MakeDatabase(scratch / "full.dbf", cli_run::RandomRecords(3000, 12),
                        kLayout);
  // The text carries the default layout in its header, so an equal dump shows that kLayout was
  // replaced along with the 3000 records.
  ExpectLoadsExactly(scratch / "full.dbf", text);
  cli_run::Result stat = Varnel({"stat", scratch / "new.dbf"});
  EXPECT_NE(stat.out.find("depth: 3\n"), std::string::npos) << stat.out;
}

TEST(RoundTrip, AnEmptyDatabaseDumpsItsHeaderAndEndLineAlone) {
  cli_run::Scratch scratch;
  cli_run::MakeDatabase(scratch / "empty.dbf", {}, kLayout);
  cli_run::Result dump = Varnel({"dump", scratch / "empty.dbf"});
  EXPECT_EQ(dump.out, cli_run::DumpText({}, kLayout));
  // A dump of no records is complete as long as its end line counts 0, so it must load and not be
  // taken for one cut short.
  ExpectLoadsExactly(scratch / "new.dbf", dump.out);
}

// The end line's checksum is CRC-32C over the bytes before it, as any
// implementation of it computes (this one by a bitwise reference).
TEST(RoundTrip, TheEndLineCountsTheRecordsAndSumsTheLinesBeforeIt) {
  cli_run::Scratch scratch;
  // The larger key is given first. Both share -999, so the second value decides and -1000 must
  // come out ahead of -998.
  cli_run::MakeDatabase(scratch / "two.dbf", {{{-999, -998}, {999, 998}},
                                              {{-999, -1000}, {999, 1000}}});
  cli_run::Result dump = Varnel({"dump", scratch / "two.dbf"});
  // The expected text is spelled out instead of built with DumpText, so an error shared by that
  // helper and the tool would show here.
  EXPECT_EQ(dump.out,
            "varnel-dump 2 layout 6 2 0 7 4 0 0\n-999 -1000 999 1000\n"
            "-999 -998 999 998\nend records 2 crc32c 01ee5f48\n");
}

// Keys out of order go in as any transaction's adds would; the file then
// holds and dumps them in order. Enough of them for a deep tree, in an order
// that runs both ways.
TEST(AnyOrder, KeysOutOfOrderLoadAndDumpInOrder) {
  cli_run::Scratch scratch;
  std::vector<Record> records = cli_run::RandomRecords(60000, 13);
  // DumpText gives the lines in key order, while the loop below keeps the order in which the
  // records were generated.
  std::string sorted = cli_run::DumpText(records);
  std::string lines;
  for (const Record& r : records)
    lines += std::to_string(r.key[0]) + " " + std::to_string(r.key[1]) + " " +
             std::to_string(r.data[0]) + " " + std::to_string(r.data[1]) + "\n";
  // The + 1 keeps the header's newline, so that the first record starts a line of its own.
  std::string header = sorted.substr(0, sorted.find('\n') + 1);
  std::string target = scratch / "unsorted.dbf";
  // The end line is computed anew because the checksum covers the lines as they stand: the one in
  // the sorted text would not match this order. The count has to equal the number of record lines.
  cli_run::Result load =
      Varnel({"load", target}, cli_run::WithEndLine(header + lines, 60000));
  ASSERT_EQ(load.exitStatus, 0) << load.err;
  EXPECT_EQ(load.err, "");
  cli_run::Result dump = Varnel({"dump", target});
  EXPECT_TRUE(dump.out == sorted) << "the loaded file dumps otherwise";
  EXPECT_EQ(Varnel({"check", target}).exitStatus, 0);
}

TEST(OldVersion, AVersion1DumpLoadsWithAWarning) {
  cli_run::Scratch scratch;
  std::vector<Record> records = cli_run::RandomRecords(3000, 14);
  std::string text = cli_run::DumpText(records);
  // The cut falls at the start of the end line, so the last record keeps its newline.
  std::string old = text.substr(0, text.rfind("end records"));
  // Only the version digit changes; the layout after it stays as it was.
  old.replace(0, std::string("varnel-dump 2").size(), "varnel-dump 1");
  std::string target = scratch / "old.dbf";
  cli_run::Result load = Varnel({"load", target}, old);
  EXPECT_EQ(load.exitStatus, 0) << load.err;
  EXPECT_EQ(load.err, "varnel load: warning: " + target +
                          ": loaded 3000 records from a version 1 dump, "
                          "which has no end line: whether the dump was "
                          "complete cannot be checked\n");
  // The dump is compared with the version 2 text, not with what was loaded: the file is written
  // out in the current format, end line included.
  EXPECT_TRUE(Varnel({"dump", target}).out == text);
}

// A dump that fails at a damaged page writes no end line, so a load of what
// it wrote fails too and leaves its target as it was.
TEST(CutShort, ADumpThatFailedPartWayDoesNotLoad) {
  cli_run::Scratch scratch;
  std::string source = scratch / "damaged.dbf";
  cli_run::MakeDatabase(source, cli_run::RandomRecords(60000, 15));
  std::string bytes = cli_run::ReadFile(source);
  // The integer division rounds three quarters of the file down to the start of a 4096-byte page,
  // then byte 100 of that page gets one bit flipped. For 401 pages, 1642496 * 3 / 4 is 1231872,
  // which rounds down to page 300 at 1228800, so byte 1228900 changes.
  bytes[bytes.size() * 3 / 4 / 4096 * 4096 + 100] ^= 0x40;
  cli_run::WriteFile(source, bytes);
  cli_run::Result dump = Varnel({"dump", source});
  ASSERT_EQ(dump.exitStatus, 1) << dump.err;
  // The load must meet a long run of valid records before the input stops. A dump that failed at
  // once would test only a missing header or an empty body.
  ASSERT_GT(std::count(dump.out.begin(), dump.out.end(), '\n'), 1000)
      << "the damaged page should lie after many records";
  std::string existing = scratch / "existing.dbf";
  cli_run::MakeDatabase(existing, cli_run::RandomRecords(500, 16));
  const std::string before = cli_run::ReadFile(existing);
  std::string missing = scratch / "missing.dbf";
  for (const std::string& target : {existing, missing}) {
    cli_run::Result load = Varnel({"load", target}, dump.out);
    EXPECT_EQ(load.exitStatus, 1);
    // The number of records after these words depends on where the damaged page falls in key
    // order, so it is left out.
    EXPECT_NE(load.err.find(": no end line: the dump was cut short after "),
              std::string::npos)
        << load.err;
  }
  // Equal bytes are a stricter test than equal records: even a rewrite that kept the same contents
  // would fail.
  EXPECT_TRUE(cli_run::ReadFile(existing) == before);
  EXPECT_FALSE(cli_run::fs::exists(missing));
}

// ---- Refusals ------------------------------------------------------------

const std::string kHeader = "varnel-dump 2 layout 6 2 0 7 4 0 0\n";
const std::string kGood = kHeader + "1 1 1 1\n";
const std::string kWholeGood = cli_run::WithEndLine(kGood, 1);
const std::string kOldHeader = "varnel-dump 1 layout 6 2 0 7 4 0 0\n";

// The line number counts from 1 and includes the header. The reason need only be the beginning of
// the message after it, so a case may shorten it.
struct Refusal {
  std::string input;
  int line;
  const char* why;
};

std::string ManyLinesThen(const std::string& bad) {
  std::string text = kHeader;
  for (int i = 0; i < 50000; ++i) text += "7 " + std::to_string(i) + " 1 2\n";
  return text + bad;
}

// Fields are split at every single space, so a doubled, leading or trailing space makes an empty
// fifth field, and an empty line counts as one field. A last line without a newline is still
// checked. In the case 1 1, 0 7, 1 1 the repeated key is greater than the one just before it, so
// comparing neighbours alone would miss it. The case with replace() alters a record after its
// checksum was computed, keeping the length and the count right.
const Refusal kRefusals[] = {
    {"", 1, "no header line"},
    {"\n", 1, "not a dump header"},
    {"varnel-dump 1 layout 6 2 0 7 4 0\n", 1, "not a dump header"},
    {"varnel-dump 1 layout 6 2 0 7 4 0 0 0\n", 1, "not a dump header"},
    {"varnel-dump 1 layout  6 2 0 7 4 0 0\n", 1, "not a dump header"},
    {"varnel-dmp 1 layout 6 2 0 7 4 0 0\n", 1, "not a dump header"},
    {"varnel-dump 3 layout 6 2 0 7 4 0 0\n", 1,
     "dump format version 3, this load reads versions 1 and 2"},
    {"varnel-dump 1 layout 6 2 0 7 4 0 2147483648\n", 1,
     "a layout integer 2147483648 is out of range"},
    {"varnel-dump 1 layout 6 2 0 7 x 0 0\n", 1,
     "a layout integer 'x' is not a decimal"},
    {kGood + "1 2 3\n", 3, "3 fields, 4 wanted"},
    {kGood + "1 2 3 4 5\n", 3, "more than 4 fields"},
    {kGood + "\n", 3, "1 fields, 4 wanted"},
    {kGood + "1 2  3 4\n", 3, "more than 4 fields"},
    {kGood + "1 2 3 4 \n", 3, "more than 4 fields"},
    {kGood + " 1 2 3 4\n", 3, "more than 4 fields"},
    {kGood + "1 2 3 4\r\n", 3, "DATA1 '4\r' is not a decimal"},
    {kGood + "1 2 +3 4\n", 3, "DATA0 '+3' is not a decimal"},
    {kGood + "1 2 0x3 4\n", 3, "DATA0 '0x3' is not a decimal"},
    {kGood + "1 2 3 4e2\n", 3, "DATA1 '4e2' is not a decimal"},
    {kGood + "1 - 3 4\n", 3, "KEY1 '-' is not a decimal"},
    {kGood + "2147483648 2 3 4\n", 3, "KEY0 2147483648 is out of range"},
    {kGood + "2 -2147483649 3 4\n", 3, "KEY1 -2147483649 is out of range"},
    {kGood + "2 2 9223372036854775808 4\n", 3,
     "DATA0 9223372036854775808 is out of range"},
    {kGood + "2 2 3 -9223372036854775809\n", 3,
     "DATA1 -9223372036854775809 is out of range"},
    {kGood + "1 1 5 5\n", 3, "key 1 1 repeats the key before it"},
    {kGood + "2 2 3 4\n1 1 5 5\n", 4,
     "key 1 1 repeats the key of an earlier line"},
    {kGood + "0 7 5 5\n1 1 5 5\n", 4,
     "key 1 1 repeats the key of an earlier line"},
    {kGood + std::string(1 << 20, '1') + "\n", 3, "the line is too long"},
    {kGood + "2 2 3 4\n1 2 3", 4, "3 fields"},
    {ManyLinesThen("7 3 1 2\n"), 50002,
     "key 7 3 repeats the key of an earlier line"},
    // A dump cut short, or whose end line does not state what precedes it.
    {kHeader, 2, "no end line: the dump was cut short after 0 records"},
    {kGood, 3, "no end line: the dump was cut short after 1 record\n"},
    {ManyLinesThen("7 50000 1 2\n"), 50003,
     "no end line: the dump was cut short after 50001 records"},
    {kGood + "end records 2 crc32c 00000000\n", 3,
     "the end line counts 2 records, the dump holds 1"},
    {kHeader + "end records 1 crc32c c891054c\n", 2,
     "the end line counts 1 record, the dump holds 0"},
    {kGood + "end records 1 crc32c 00000000\n", 3,
     "the lines before the end line do not match its checksum"},
    {cli_run::WithEndLine(kHeader + "1 1 1 7\n", 1)
         .replace(kHeader.size(), 7, "1 1 1 1"),
     3, "the lines before the end line do not match its checksum"},
    {kWholeGood + "2 2 2 2\n", 4, "a line follows the end line"},
    {kWholeGood + "\n", 4, "a line follows the end line"},
    {kGood + "end records 1\n", 3, "not an end line"},
    {kGood + "end  records 1 crc32c 00000000\n", 3, "not an end line"},
    {kGood + "end records x crc32c 00000000\n", 3,
     "the record count 'x' is not a decimal integer"},
    {kGood + "end records 1 crc32c 0000000\n", 3,
     "the checksum '0000000' is not eight lowercase hexadecimal digits"},
    {kGood + "end records 1 crc32c C891054C\n", 3,
     "the checksum 'C891054C' is not eight"},
    {kGood + "end records 1 crc32c -0000001\n", 3,
     "the checksum '-0000001' is not eight"},
    // Version 1 has no end line; its lines are refused as before.
    {kOldHeader + "1 1 1 1\nend records 1 crc32c 00000000\n", 3,
     "more than 4 fields"},
    {kOldHeader + "1 1 1 1\n1 1 2 2\n", 3, "key 1 1 repeats the key before it"},
};

// The target keeps every byte it held: an existing database, or no file.
TEST(Refusal, EachBadLineIsNamedAndNothingIsCommitted) {
  cli_run::Scratch scratch;
  std::string existing = scratch / "existing.dbf";
  std::string missing = scratch / "missing.dbf";
  cli_run::MakeDatabase(existing, cli_run::RandomRecords(500, 5));
  // Using seed 5 again makes these keys match records stored just above, so the file has been
  // through deletions as well as adds before its bytes are taken.
  cli_run::DeleteRecords(existing, cli_run::RandomRecords(100, 5));
  const std::string before = cli_run::ReadFile(existing);
  // All cases share the same two targets, which works only because no load may change them. A case
  // that did would make the later comparisons fail as well.
  for (const Refusal& refusal : kRefusals) {
    for (const std::string& target : {existing, missing}) {
      cli_run::Result run = Varnel({"load", target}, refusal.input);
      // The input is cut to 200 characters because some cases hold a megabyte or 50000 lines.
      SCOPED_TRACE(refusal.input.substr(0, 200) + " into " + target);
      EXPECT_EQ(run.exitStatus, 1);
      std::string wanted = "varnel load: line " + std::to_string(refusal.line) +
                           ": " + refusal.why;
      // Searching backwards from position 0 can match only at the start, so the message must begin
      // with the wanted text.
      EXPECT_EQ(run.err.rfind(wanted, 0), 0u) << run.err;
    }
    EXPECT_TRUE(cli_run::ReadFile(existing) == before);
    EXPECT_FALSE(cli_run::fs::exists(missing));
  }
}

TEST(Refusal, ATargetThatIsNoDatabaseOrIsInUseIsLeftAlone) {
  cli_run::Scratch scratch;
  std::string garbage = scratch / "garbage";
  cli_run::WriteFile(garbage, std::string(10000, 'g'));
  // kGood has no end line and would be refused on its own account. The message expected below is
  // about the target, so that is what must be reported.
  cli_run::Result run = Varnel({"load", garbage}, kGood);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find(garbage +
                         ": not a file of the bundled store, the only format "
                         "this tool reads: load writes only into a database "
                         "or a new file"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(cli_run::ReadFile(garbage), std::string(10000, 'g'));

  std::string busy = scratch / "busy.dbf";
  cli_run::MakeDatabase(busy, cli_run::RandomRecords(10, 6));
  const std::string before = cli_run::ReadFile(busy);
  VrnDatabase writer{};
  // The test process keeps the database open for writing while the tool runs as a separate
  // process, so the lock has to hold between processes.
  ASSERT_EQ(VrnOpen(&writer, busy.c_str(), VRN_MODE_WRITE, 6, 2, 0, 7, 4, 0, 0),
            VRN_OK);
  run = Varnel({"load", busy}, kGood);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find(busy + ": locked"), std::string::npos) << run.err;
  // The writer made no changes, so once it has closed, the bytes must equal those read before it
  // opened.
  VrnClose(&writer);
  EXPECT_TRUE(cli_run::ReadFile(busy) == before);
}

}  // namespace
