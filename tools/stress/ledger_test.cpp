// The commit logs against the file's slot record: every commit kept once,
// and each close that never returned settled as kept or dropped by what
// follows it. A check that let a doubled commit or an unsettled one pass
// would call a store sound that applies a retried commit twice.

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ledger.h"

namespace varnel_stress {
namespace {

// A commit as a slot logs it: its slot count, and whether its close
// returned; commit numbers grow with each entry, as the counter does.
struct Entry {
  int64_t slotCommits;
  bool returned;
};

struct Case {
  const char* name;
  std::vector<Entry> log;
  int64_t fileSlotCount;
  const char* fault;  // a part of the message, "" when sound
  uint64_t kept;
  uint64_t dropped;
};

std::vector<Commit> Log(const std::vector<Entry>& entries) {
  std::vector<Commit> log;
  for (size_t i = 0; i < entries.size(); ++i) {
    const int64_t start = 1000 * int64_t(i + 1);
    log.push_back({entries[i].slotCommits, int64_t(i + 1), start,
                   entries[i].returned ? start + 1 : 0});
  }
  return log;
}

TEST(CheckLogged, KeepsEachCommitOnceAndSettlesTheUnknownOnes) {
  const Case cases[] = {
      {"three kept", {{1, true}, {2, true}, {3, true}}, 3, "", 0, 0},
      {"the last one lost", {{1, true}, {2, true}}, 1, "a commit was lost", 0,
       0},
      {"lost and made again", {{1, true}, {1, true}}, 1,
       "a commit was lost and made again", 0, 0},
      {"one count skipped", {{1, true}, {3, true}}, 3, "made twice", 0, 0},
      {"the last one twice", {{1, true}, {2, true}}, 3, "made twice", 0, 0},
      {"unknown, kept", {{1, true}, {2, false}, {3, true}}, 3, "", 1, 0},
      {"unknown, dropped", {{1, true}, {2, false}, {2, true}}, 2, "", 0, 1},
      {"unknown last, kept", {{1, true}, {2, false}}, 2, "", 1, 0},
      {"unknown last, dropped", {{1, true}, {2, false}}, 1, "", 0, 1},
      {"unknown last, twice", {{1, true}, {2, false}}, 3,
       "neither kept nor dropped", 0, 0},
      {"unknown, then two counts on", {{1, false}, {3, true}}, 3,
       "neither kept nor dropped", 0, 0},
      {"two unknown in a row", {{1, false}, {1, false}, {2, true}}, 2, "", 1,
       1},
  };
  for (const Case& c : cases) {
    const std::vector<Commit> log = Log(c.log);
    const int64_t last = c.fileSlotCount == 0 ? 0 : int64_t(log.size());
    const Walk walk = {{{2, 0}, {c.fileSlotCount, last}}};
    Unknown unknown;
    const std::string broken = CheckLogged(walk, 0, log, &unknown);
    if (std::string(c.fault).empty()) {
      EXPECT_EQ(broken, "") << c.name;
      EXPECT_EQ(unknown.applied, c.kept) << c.name;
      EXPECT_EQ(unknown.notApplied, c.dropped) << c.name;
    } else {
      EXPECT_NE(broken.find(c.fault), std::string::npos)
          << c.name << ": " << broken;
    }
  }
}

}  // namespace
}  // namespace varnel_stress
