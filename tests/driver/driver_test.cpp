// Tests of the driver: its build on the counting, faulty in-memory store
// (tests/doubles/fault_store.cpp) runs as a separate process per case, and
// what it prints is compared with what the workload must draw.
//
// The workload, for reading the counts below: keys (i, j) for i, j in
// 1..1000, so 10^6 records and 1000 progress counters per walk; each ordered
// walk makes 10^6 steps and compares keys from its second step on, 999,999
// times.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "driver_run.h"
#include "gtest/gtest.h"

namespace {

using driver_run::Input;
using driver_run::Options;
using driver_run::Result;

constexpr long kRecords = 1000000;
constexpr long kComparisons = kRecords - 1;

Result RunDriver(const Options& options) {
  return driver_run::Run(VARNEL_DRIVER_ON_FAULT_DOUBLE, options);
}

Options OnFault(const char* fault, Input input = Input::kEndOfFile) {
  Options options;
  options.fault = fault;
  options.input = input;
  return options;
}

// Shows the carriage returns and line ends of `text` as escapes, so that a
// failure message does not overwrite itself on the console.
std::string Visible(const std::string& text) {
  std::string shown;
  for (char c : text) {
    shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  }
  return shown;
}

// Compares long outputs by their first difference, so that a failure shows
// where they part rather than two 30 kB strings.
void ExpectSameOutput(const std::string& actual, const std::string& expected) {
  size_t firstDifference = 0;
  while (firstDifference < actual.size() && firstDifference < expected.size() &&
         actual[firstDifference] == expected[firstDifference]) {
    ++firstDifference;
  }
  EXPECT_EQ(actual.size(), expected.size());
  if (firstDifference < actual.size() || firstDifference < expected.size()) {
    ADD_FAILURE() << "outputs part at byte " << firstDifference << ": got \""
                  << Visible(actual.substr(firstDifference, 80))
                  << "\", expected \""
                  << Visible(expected.substr(firstDifference, 80)) << "\"";
  }
}

TEST(HealthyStore, PrintsEveryTitleAndCounterAndNoFailure) {
  Result run = RunDriver(OnFault(""));
  EXPECT_EQ(run.exitStatus, 0);
  ExpectSameOutput(run.output, driver_run::HealthyOutput());
}

TEST(HealthyStore, MakesExactlyTheWorkloadsCallsInEachOpenCloseCycle) {
  Options options = OnFault("");
  options.logCalls = true;
  Result run = RunDriver(options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.callLog,
            // create: per record add, get, change; then one verify
            "open=1 add=1000000 get=1000000 change=1000000 verify=1 close=1\n"
            // read: per record one lookup
            "open=1 get=1000000 close=1\n"
            // traversal: both walks, each comparing from its second step on
            "open=1 next=1000000 compare-after-next=999999 prev=1000000 "
            "compare-after-prev=999999 close=1\n"
            // delete: per record delete and lookup, verify, re-add, verify
            "open=1 add=1000000 get=1000000 delete=1000000 verify=2 close=1\n");
}

TEST(CommandLine, ArgumentsChangeNothing) {
  Options options = OnFault("add-refuses-one-key");
  Result plain = RunDriver(options);
  options.arguments = {"-x", "test.dbf", "7"};
  Result withArguments = RunDriver(options);
  EXPECT_EQ(withArguments.exitStatus, 0);
  ExpectSameOutput(withArguments.output, plain.output);
}

// The message follows the counter's carriage return directly, so on a
// console it overwrites the counter's line rather than starting below it.
TEST(FailureLine, StartsOnTheProgressCountersLine) {
  Result run = RunDriver(OnFault("add-refuses-one-key"));
  const std::string prefix = "ERROR: Assertion failed: in file test,at line ";
  // The record (7, 3) fails in the 7th outer step of create and of read.
  EXPECT_NE(run.output.find(" 7\r" + prefix + "87\n" + prefix + "88\n" +
                            prefix + "92\n 8\r"),
            std::string::npos);
  EXPECT_NE(run.output.find(" 7\r" + prefix + "122\n" + prefix + "123\n 8\r"),
            std::string::npos);
}

TEST(StandardInput, EachFailureTakesOneCharacterAndNoneOtherwise) {
  // add-refuses-one-key draws 11 failures (see the table below).
  Result faulty =
      RunDriver(OnFault("add-refuses-one-key", Input::kOneCharacterWhenAsked));
  EXPECT_EQ(faulty.exitStatus, 0);
  EXPECT_EQ(faulty.charactersConsumed, 11);
  EXPECT_EQ(driver_run::SplitFailures(faulty.output).rest,
            driver_run::HealthyOutput());

  Result healthy = RunDriver(OnFault("", Input::kOneCharacterWhenAsked));
  EXPECT_EQ(healthy.exitStatus, 0);
  EXPECT_EQ(healthy.charactersConsumed, 0);
}

struct FaultCase {
  const char* fault;
  std::map<int, long> draws;  // check number -> failures; all others draw 0
};

// Names the row in test listings, in place of its bytes.
void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.fault; }

class FaultyStore : public testing::TestWithParam<FaultCase> {};

// Every row runs with standard input at its end, so a run that finishes at
// all shows that no failure waits for input there. Apart from the failure
// lines, the output must be the healthy one: titles and counters unchanged.
TEST_P(FaultyStore, DrawsExactlyItsChecksAndPrintsAllElseAsHealthy) {
  Result run = RunDriver(OnFault(GetParam().fault));
  EXPECT_EQ(run.exitStatus, 0);
  driver_run::Failures failures = driver_run::SplitFailures(run.output);
  EXPECT_EQ(failures.countByCheck, GetParam().draws);
  ExpectSameOutput(failures.rest, driver_run::HealthyOutput());
}

// After a failed open the double refuses every call with VRN_NOT_OPEN and
// writes nothing, so the driver's buffers keep their last values. The store
// is one that exists, empty, before the first open, so a later R or W open
// succeeds even when the T open failed.
const FaultCase kFaultCases[] = {
    {"change-ignored",
     {
         {123, kRecords - 1000},  // data stay (j, i): wrong unless i == j
         {155, kRecords - 1000},  // ascending walk sees (j, i), unless i == j
         {171, kRecords - 1000},  // descending walk, likewise
     }},
    {"lookup-finds-deleted",
     {
         {202, kRecords},  // every deleted key is still found
     }},
    {"delete-keeps-record",
     {
         {202, kRecords},  // every deleted key is still found
         {218, kRecords},  // and every re-add meets the record still there
     }},
    {"compare-writes-nothing",
     {
         {150, kComparisons},  // every ascending comparison fails
         {151, kComparisons},  // leaving its result at 0, not above 0
         {166, kComparisons},  // every descending comparison fails
         {167, kComparisons},  // leaving its result at 0, not below 0
     }},
    {"open-fails-in-T",
     {
         {75, 1},         // the T open
         {87, kRecords},  // every add on the unopened descriptor
         {88, kRecords},  // every get; 89 passes, data keep the (j, i) just set
         {92, kRecords},  // every change
         {122, kRecords},      // the store is empty: every lookup fails
         {123, kRecords - 1},  // data keep create's last (1000, 1000)
         {148, kRecords},      // every ascending step finds no record
         {151, kComparisons},  // the key stays put, so it compares equal;
                               // 155 passes, its (1000, 1000) matches
         {164, kRecords},      // every descending step, likewise
         {167, kComparisons},  // equal, not below
         {201, kRecords},      // nothing to delete; 202 passes, 218 too
     }},
    {"open-fails-in-R",
     {
         {112, 1},             // the read phase's R open
         {122, kRecords},      // every lookup on the unopened descriptor
         {123, kRecords - 1},  // data keep create's last (1000, 1000)
         {142, 1},             // the traversal's R open
         {148, kRecords},      // every ascending step
         {150, kComparisons},  // every comparison, result left at 0
         {151, kComparisons},  // 0 is not above 0; 155 passes on (1000, 1000)
         {164, kRecords},      // every descending step
         {166, kComparisons},  // every comparison
         {167, kComparisons},  // 0 is not below 0
     }},
    {"open-fails-in-W",
     {
         {191, 1},         // the W open
         {201, kRecords},  // every delete; 202 passes, the lookups fail too
         {218, kRecords},  // every re-add
     }},
    {"add-refuses-one-key",
     {
         {87, 1},   // the add of (-7, 3)
         {88, 1},   // its lookup; 89 passes, data keep the (3, 7) just set
         {92, 1},   // its change
         {122, 1},  // its lookup in the read phase
         {123, 1},  // data keep the previous record's (7, 2)
         {148, 1},  // the walk runs out one step early
         {151, 1},  // that last step leaves the key put: equal, not after
         {164, 1},  // the descending walk, likewise
         {167, 1},  // equal, not before
         {201, 1},  // there is nothing to delete
         {218, 1},  // its re-add
     }},
    {"ascending-skips-one-key",
     {
         {148, 1},  // one record short, the walk runs out at its last step
         {151, 1},  // the key stays put there: equal, not after
     }},
    {"descending-skips-one-key",
     {
         {164, 1},  // one record short, the walk runs out at its last step
         {167, 1},  // the key stays put there: equal, not before
     }},
    // key[0] = INT32_MIN is first in the ascending walk, and its data 2^31
    // are its magnitude, which only 64-bit arithmetic gets without overflow.
    {"holds-min-key-record", {}},
    // The same record with data 2^31 - 1 shows that the walk does check it.
    {"holds-min-key-record-with-wrong-data",
     {
         {155, 1},  // the one record with the wrong data
     }},
};

std::string CaseName(const testing::TestParamInfo<FaultCase>& info) {
  std::string name = info.param.fault;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, FaultyStore, testing::ValuesIn(kFaultCases),
                         CaseName);

}  // namespace
