// dump and load: round trips of any database, edges of the value range
// included, and every refusal of load, which leaves its target untouched.

#include <climits>

#include "cli_run.h"
#include "gtest/gtest.h"
#include "varnel.h"

namespace {

using cli_run::Record;
using cli_run::Varnel;

constexpr int32_t kLayout[7] = {INT32_MIN, INT32_MAX, -1, 0, 1, 2, 3};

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
  cli_run::Result load = Varnel({"load", target}, text);
  ASSERT_EQ(load.exitStatus, 0) << load.err;
  EXPECT_EQ(load.out + load.err, "");
  cli_run::Result dump = Varnel({"dump", target});
  EXPECT_EQ(dump.exitStatus, 0) << dump.err;
  EXPECT_TRUE(dump.out == text) << "the loaded file dumps otherwise";
  cli_run::Result check = Varnel({"check", target});
  EXPECT_EQ(check.exitStatus, 0) << check.err;
}

TEST(RoundTrip, TheEdgesOfTheValueRangeComeBackExactly) {
  cli_run::Scratch scratch;
  cli_run::MakeDatabase(scratch / "edges.dbf", kEdges, kLayout);
  cli_run::Result dump = Varnel({"dump", scratch / "edges.dbf"});
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  EXPECT_EQ(dump.out, cli_run::DumpText(kEdges, kLayout));
  ExpectLoadsExactly(scratch / "new.dbf", dump.out);
}

// Enough records for two branch levels, so that load splits at every level.
TEST(RoundTrip, ADeepDatabaseComesBackExactlyIntoANewOrAFullFile) {
  cli_run::Scratch scratch;
  std::vector<Record> records = cli_run::RandomRecords(60000, 11);
  cli_run::MakeDatabase(scratch / "source.dbf", records);
  std::string text = cli_run::DumpText(records);
  cli_run::Result dump = Varnel({"dump", scratch / "source.dbf"});
  ASSERT_TRUE(dump.out == text) << "dump differs from the records stored";
  ExpectLoadsExactly(scratch / "new.dbf", text);
  // A database that held other records and another layout holds only the
  // dump's afterwards.
  cli_run::MakeDatabase(scratch / "full.dbf", cli_run::RandomRecords(3000, 12),
                        kLayout);
  ExpectLoadsExactly(scratch / "full.dbf", text);
  cli_run::Result stat = Varnel({"stat", scratch / "new.dbf"});
  EXPECT_NE(stat.out.find("depth: 3\n"), std::string::npos) << stat.out;
}

TEST(RoundTrip, AnEmptyDatabaseDumpsItsHeaderAlone) {
  cli_run::Scratch scratch;
  cli_run::MakeDatabase(scratch / "empty.dbf", {}, kLayout);
  cli_run::Result dump = Varnel({"dump", scratch / "empty.dbf"});
  EXPECT_EQ(dump.out, cli_run::DumpText({}, kLayout));
  ExpectLoadsExactly(scratch / "new.dbf", dump.out);
}

// ---- Refusals ------------------------------------------------------------

const std::string kHeader = "varnel-dump 1 layout 6 2 0 7 4 0 0\n";
const std::string kGood = kHeader + "1 1 1 1\n";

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

const Refusal kRefusals[] = {
    {"", 1, "no header line"},
    {"\n", 1, "not a dump header"},
    {"varnel-dump 1 layout 6 2 0 7 4 0\n", 1, "not a dump header"},
    {"varnel-dump 1 layout 6 2 0 7 4 0 0 0\n", 1, "not a dump header"},
    {"varnel-dump 1 layout  6 2 0 7 4 0 0\n", 1, "not a dump header"},
    {"varnel-dmp 1 layout 6 2 0 7 4 0 0\n", 1, "not a dump header"},
    {"varnel-dump 2 layout 6 2 0 7 4 0 0\n", 1, "dump format version 2"},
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
    {kGood + "1 0 5 5\n", 3, "key 1 0 lies below the key before it, 1 1"},
    {kGood + "0 7 5 5\n", 3, "key 0 7 lies below the key before it, 1 1"},
    {kGood + std::string(1 << 20, '1') + "\n", 3, "the line is too long"},
    {kGood + "2 2 3 4\n1 2 3", 4, "3 fields"},
    {ManyLinesThen("7 3 1 2\n"), 50002, "key 7 3 lies below"},
};

// The target keeps every byte it held: an existing database, or no file.
TEST(Refusal, EachBadLineIsNamedAndNothingIsCommitted) {
  cli_run::Scratch scratch;
  std::string existing = scratch / "existing.dbf";
  std::string missing = scratch / "missing.dbf";
  cli_run::MakeDatabase(existing, cli_run::RandomRecords(500, 5));
  cli_run::DeleteRecords(existing, cli_run::RandomRecords(100, 5));
  const std::string before = cli_run::ReadFile(existing);
  for (const Refusal& refusal : kRefusals) {
    for (const std::string& target : {existing, missing}) {
      cli_run::Result run = Varnel({"load", target}, refusal.input);
      SCOPED_TRACE(refusal.input.substr(0, 200) + " into " + target);
      EXPECT_EQ(run.exitStatus, 1);
      std::string wanted = "varnel load: line " + std::to_string(refusal.line) +
                           ": " + refusal.why;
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
  cli_run::Result run = Varnel({"load", garbage}, kGood);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find(garbage + ": not a database"), std::string::npos)
      << run.err;
  EXPECT_EQ(cli_run::ReadFile(garbage), std::string(10000, 'g'));

  std::string busy = scratch / "busy.dbf";
  cli_run::MakeDatabase(busy, cli_run::RandomRecords(10, 6));
  const std::string before = cli_run::ReadFile(busy);
  VrnDatabase reader{};
  ASSERT_EQ(VrnOpen(&reader, busy.c_str(), VRN_MODE_READ, 6, 2, 0, 7, 4, 0, 0),
            VRN_OK);
  run = Varnel({"load", busy}, kGood);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find(busy + ": locked"), std::string::npos) << run.err;
  VrnClose(&reader);
  EXPECT_TRUE(cli_run::ReadFile(busy) == before);
}

}  // namespace
