// ledger.h: the records that varnel-stress keeps, and the invariant that
// any torn, mixed or lost view of them breaks.
//
// The file holds kAccounts accounts, one record per process that commits (a
// slot), a commit counter and a journal of the last kJournalLength commits:
//
//   {0, i}  account i  {balance, the commit that last changed it}
//   {1, 0}  counter    {commits so far, the slot that made the last one}
//   {2, s}  slot s     {commits the slot made, its last commit}
//   {3, c}  journal    {the slot that made commit c, its transfers}
//
// Every commit moves money between accounts, so the balances keep their sum,
// adds one to the counter and to its slot, so the slots' commits add up to
// the counter, and adds its journal record and deletes the oldest, so the
// journal is exactly the counter's last kJournalLength commits.
#ifndef VARNEL_TOOLS_STRESS_LEDGER_H
#define VARNEL_TOOLS_STRESS_LEDGER_H

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "varnel.h"

namespace varnel_stress {

constexpr int32_t kAccounts = 2000;
constexpr int64_t kOpeningBalance = 1000;
constexpr int64_t kJournalLength = 64;

using Key = std::array<int32_t, 2>;
using Data = std::array<int64_t, 2>;

struct Record {
  Key key;
  Data data;
  bool operator==(const Record&) const = default;
};

using Walk = std::vector<Record>;

// A commit as its slot logs it: the slot's count after it, its number, and
// when its close began and returned (microseconds of the system clock, which
// a tool around the run shares). A slot logs each commit twice: before its
// close, with no return time, and once the close returned 0. An entry of the
// first kind alone is a commit whose outcome its process never learned, as
// when it was killed inside the close or a remote store lost its reply.
struct Commit {
  int64_t slotCommits = 0;
  int64_t number = 0;
  int64_t closeStartUs = 0;
  int64_t closeEndUs = 0;  // 0: the close has not returned

  bool returned() const { return closeEndUs != 0; }
};

// What the file says of the commits whose outcome their process never
// learned.
struct Unknown {
  uint64_t applied = 0;
  uint64_t notApplied = 0;
};

// Opens the layout integers of every open.
int OpenLedger(VrnDatabase* db, const std::string& path, int mode);

// Creates `path` holding the opening state for `slots` slots.
int CreateLedger(const std::string& path, int64_t slots);

// One transaction of slot `slot` on a W open: a few transfers, then the
// counter, the slot and the journal. With `dieInside`, the process kills
// itself after the first transfer. Fills `commit` with what the close will
// commit; the caller closes.
int Transfer(VrnDatabase* db, int64_t slot, bool dieInside,
             std::mt19937_64& rng, Commit* commit);

// Walks every record of an open database in one direction, checking each
// step's order with VrnCompareKeys. Returns "" or what went wrong.
std::string WalkAll(VrnDatabase* db, bool ascending, Walk* walk);

// Whether a walk holds the invariant for `slots` slots: "" or the first
// rule it breaks. Fills `counter` with the counter record's data.
std::string CheckLedger(const Walk& walk, int64_t slots, Data* counter);

// Whether the ledger of a whole walk holds every commit that slot `slot`
// logged (one entry per close, as ReadCommitLog gives them), in the order
// it made them, each once: "" or the first one it lost
// or made twice. Only the slot's own commits change its count, so each
// entry's count is one more than the last commit's that the file kept; the
// next entry, or the file for the last one, tells whether a commit of
// unknown outcome was kept, which `unknown` counts.
std::string CheckLogged(const Walk& walk, int64_t slot,
                        const std::vector<Commit>& logged, Unknown* unknown);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_LEDGER_H
