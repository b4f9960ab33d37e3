// ledger.cpp: the ledger's records, its transaction and its invariant.

#include "ledger.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

namespace varnel_stress {

namespace {

// Builds and checks a ledger whose balances, commit counter, slot counts and journal restate the
// same commits, so that a lost or partial commit makes them disagree. CreateLedger writes the
// opening records, and Transfer changes every kind within a transaction that its caller opens and
// closes. To check, WalkAll collects the records, CheckLedger compares them with each other, and
// CheckLogged compares them with one slot's log. Writing reports status codes; checking reports
// text, empty when nothing is wrong.
constexpr int32_t kAccountKind = 0;
constexpr int32_t kCounterKind = 1;
constexpr int32_t kSlotKind = 2;
constexpr int32_t kJournalKind = 3;
constexpr int kMaxTransfers = 8;

const Key kCounterKey = {kCounterKind, 0};

Key SlotKey(int64_t slot) { return {kSlotKind, int32_t(slot)}; }
Key JournalKey(int64_t commit) { return {kJournalKind, int32_t(commit)}; }

std::string KeyText(const Key& key) {
  // The longest text, two keys of -2147483648, takes 25 characters and the terminator, so it fits.
  char text[32];
  std::snprintf(text, sizeof text, "{%d,%d}", key[0], key[1]);
  return text;
}

int Get(VrnDatabase* db, const Key& key, Data* data) {
  return VrnGetData(db, key.data(), data->data());
}

int Change(VrnDatabase* db, const Key& key, const Data& data) {
  return VrnChangeData(db, key.data(), data.data());
}

// Moves a random amount between two distinct accounts.
int MoveMoney(VrnDatabase* db, int64_t number, std::mt19937_64& rng) {
  const Key from = {kAccountKind, int32_t(rng() % kAccounts)};
  Key to = {kAccountKind, int32_t(rng() % (kAccounts - 1))};
  // The second draw has one value fewer, and stepping over `from` keeps the accounts distinct.
  // With `from` 3, a draw of 2 stays 2 and a draw of 3 becomes 4.
  if (to[1] >= from[1]) ++to[1];
  const int64_t amount = int64_t(rng() % 100) + 1;
  Data fromData;
  Data toData;
  int rc = Get(db, from, &fromData);
  if (rc != VRN_OK) return rc;
  rc = Get(db, to, &toData);
  if (rc != VRN_OK) return rc;
  // A balance may go below zero; only the sum of all balances is kept. If the second change fails,
  // the debit stands without its credit, so the sum holds only for a transaction that ran to its
  // end.
  rc = Change(db, from, {fromData[0] - amount, number});
  if (rc != VRN_OK) return rc;
  return Change(db, to, {toData[0] + amount, number});
}

// The records of a walk by kind, each key once.
struct Sorted {
  // Indexed by the kind constants, then by the key's second part. The maps are ordered, which lets
  // the checks read the lowest and highest number from their ends.
  std::map<int32_t, Data> kinds[4];
};

std::string SortWalk(const Walk& walk, Sorted* sorted) {
  for (const Record& record : walk) {
    // This must come before the kind is used as an index into `kinds`.
    if (record.key[0] < kAccountKind || record.key[0] > kJournalKind) {
      return "the walk returned " + KeyText(record.key) +
             ", which no process writes";
    }
    if (!sorted->kinds[record.key[0]].emplace(record.key[1], record.data)
             .second) {
      return "the walk returned " + KeyText(record.key) + " twice";
    }
  }
  return "";
}

std::string CheckAccounts(const std::map<int32_t, Data>& accounts,
                          int64_t commits) {
  // The keys are distinct, so the right size with the right lowest and highest number leaves no
  // room for a gap. Testing the size first also keeps the ends of an empty map from being read.
  if (accounts.size() != size_t(kAccounts) ||
      accounts.begin()->first != 0 || accounts.rbegin()->first != kAccounts - 1) {
    return "the walk returned " + std::to_string(accounts.size()) +
           " accounts numbered 0 to " + std::to_string(kAccounts - 1) +
           "; there are " + std::to_string(kAccounts);
  }
  int64_t sum = 0;
  for (const auto& [number, data] : accounts) {
    sum += data[0];
    // MoveMoney stamps both accounts with the commit's number. A stamp of 8 under a counter of 7
    // means that an account's change was kept without the counter's.
    if (data[1] > commits) {
      return "account " + std::to_string(number) + " was changed by commit " +
             std::to_string(data[1]) + ", after the counter's " +
             std::to_string(commits);
    }
  }
  if (sum != kAccounts * kOpeningBalance) {
    return "the balances add up to " + std::to_string(sum) + ", not " +
           std::to_string(kAccounts * kOpeningBalance);
  }
  return "";
}

std::string CheckSlots(const std::map<int32_t, Data>& slots, int64_t count,
                       const Data& counter) {
  if (slots.size() != size_t(count)) {
    return "the walk returned " + std::to_string(slots.size()) +
           " slots; there are " + std::to_string(count);
  }
  int64_t sum = 0;
  for (const auto& [slot, data] : slots) {
    if (slot < 0 || slot >= count) {
      return "the walk returned slot " + std::to_string(slot);
    }
    sum += data[0];
    if (data[1] > counter[0]) {
      return "slot " + std::to_string(slot) + " made commit " +
             std::to_string(data[1]) + ", after the counter's " +
             std::to_string(counter[0]);
    }
  }
  // Each commit adds one to a single slot's count and one to the counter, so slots with counts 2,
  // 3 and 0 need a counter of 5.
  if (sum != counter[0]) {
    return "the slots made " + std::to_string(sum) +
           " commits, the counter says " + std::to_string(counter[0]);
  }
  // A new ledger's counter names slot -1, so there is no last commit to look up.
  if (counter[0] == 0) return "";
  auto last = slots.find(int32_t(counter[1]));
  // The lookup above narrows the slot to 32 bits, so the range is tested on the full value.
  if (counter[1] < 0 || counter[1] >= count || last == slots.end() ||
      last->second[1] != counter[0]) {
    return "the counter says slot " + std::to_string(counter[1]) +
           " made commit " + std::to_string(counter[0]) +
           ", and that slot does not";
  }
  return "";
}

std::string CheckJournal(const std::map<int32_t, Data>& journal,
                         const Data& counter) {
  // The journal keeps the latest kJournalLength commits. If that were 100, a counter of 250 would
  // need entries 151 to 250, and a counter of 30 entries 1 to 30. A counter of 0 gives a length of
  // 0, hence an empty journal.
  const int64_t first = std::max<int64_t>(1, counter[0] - kJournalLength + 1);
  const int64_t length = counter[0] - first + 1;
  if (int64_t(journal.size()) != length ||
      (length > 0 && (journal.begin()->first != first ||
                      journal.rbegin()->first != counter[0]))) {
    return "the journal holds " + std::to_string(journal.size()) +
           " commits, not commits " + std::to_string(first) + " to " +
           std::to_string(counter[0]);
  }
  if (length > 0 && journal.rbegin()->second[0] != counter[1]) {
    return "the journal says slot " +
           std::to_string(journal.rbegin()->second[0]) + " made commit " +
           std::to_string(counter[0]) + ", the counter says slot " +
           std::to_string(counter[1]);
  }
  return "";
}

std::string Named(const Commit& commit) {
  return "its commit " + std::to_string(commit.number) + " (slot count " +
         std::to_string(commit.slotCommits) + ")";
}

// A slot's attempts, followed in order against what the file kept: `kept`
// is the slot's count after the last commit known to be kept, and a commit
// of unknown outcome waits in `pending` for the next attempt, or the file,
// to tell whether it was kept.
class SlotHistory {
 public:
  // Keeps a reference to `journal` and the pointer `unknown`, so both must outlive this object.
  // The tallies in `unknown` are added to and not reset, so one Unknown can serve several slots.
  SlotHistory(const std::map<int32_t, Data>& journal, int64_t slot,
              Unknown* unknown)
      : journal_(journal), slot_(slot), unknown_(unknown) {}

  // Settle comes first because it may raise `kept_`, which FollowsKept then compares. Transfer
  // sets slotCommits to one more than the count it read, so slotCommits - 1 is what the slot held
  // when this attempt ran.
  std::string Follow(const Commit& attempt) {
    std::string broken = Settle(attempt.slotCommits - 1, Named(attempt));
    if (broken.empty()) broken = FollowsKept(attempt);
    if (broken.empty() && attempt.returned()) broken = Returned(attempt);
    if (!broken.empty()) return broken;
    if (!attempt.returned()) pending_ = attempt;
    return "";
  }

  // Against the file's slot record once every attempt was followed.
  std::string End(const Data& made) {
    std::string broken =
        Settle(made[0], "the file's slot count " + std::to_string(made[0]));
    if (!broken.empty()) return broken;
    // A pending commit found to be kept raises `kept_` but not `lastReturned_`. The file's last
    // commit number may therefore be above the last returned one, but not below it.
    if (kept_ != made[0] || lastReturned_.number > made[1]) {
      return "the file's slot made " + std::to_string(made[0]) +
             " commits, the last commit " + std::to_string(made[1]) +
             ", but its log holds " + std::to_string(kept_) +
             " kept, the last returned " + Named(lastReturned_) +
             (kept_ > made[0] ? ": a commit was lost"
                              : ": a commit was made twice");
    }
    return "";
  }

 private:
  // Whether the pending commit was kept, now that `count` is the slot's
  // count before whatever `next` names.
  std::string Settle(int64_t count, const std::string& next) {
    if (!pending_) return "";
    const Commit commit = *pending_;
    pending_.reset();
    // If commit 5 of the slot is pending, a count of 5 shows it was kept and a count of 4 that it
    // was dropped. A count of 7 fits neither, and is reported as a move of 3.
    if (count == commit.slotCommits) {
      ++unknown_->applied;
      kept_ = commit.slotCommits;
    } else if (count == commit.slotCommits - 1) {
      ++unknown_->notApplied;
    } else {
      return Named(commit) + ", whose close never returned, is followed by " +
             next + ": neither kept nor dropped, the slot's count moved by " +
             std::to_string(count - commit.slotCommits + 1);
    }
    return "";
  }

  std::string FollowsKept(const Commit& attempt) const {
    if (attempt.slotCommits == kept_ + 1) return "";
    return Named(attempt) + " follows a slot count of " +
           std::to_string(kept_) + " in its log: " +
           (attempt.slotCommits <= kept_
                ? "a commit was lost and made again"
                : "a commit was made twice, or by another process");
  }

  std::string Returned(const Commit& commit) {
    // Commit numbers are shared by all slots, so one slot's numbers may skip but must rise. A
    // repeated number means that the counter went back.
    if (commit.number <= lastReturned_.number) {
      return Named(commit) + " follows " + Named(lastReturned_) +
             " in its log: a commit was lost and made again";
    }
    auto entry = journal_.find(int32_t(commit.number));
    // A missing entry is no error, since Transfer deletes old ones; an entry that is present must
    // name this slot.
    if (entry != journal_.end() && entry->second[0] != slot_) {
      return Named(commit) + " is slot " + std::to_string(entry->second[0]) +
             "'s in the journal";
    }
    kept_ = commit.slotCommits;
    lastReturned_ = commit;
    return "";
  }

  const std::map<int32_t, Data>& journal_;
  const int64_t slot_;
  Unknown* unknown_;
  // Zero matches the count CreateLedger gives each slot, so a log's first attempt must carry a
  // slotCommits of 1.
  int64_t kept_ = 0;
  Commit lastReturned_;
  std::optional<Commit> pending_;
};

}  // namespace

int OpenLedger(VrnDatabase* db, const std::string& path, int mode) {
  return VrnOpen(db, path.c_str(), mode, 6, 2, 0, 7, 4, 0, 0);
}

int CreateLedger(const std::string& path, int64_t slots) {
  VrnDatabase db{};
  int rc = OpenLedger(&db, path, VRN_MODE_TRUNCATE);
  if (rc != VRN_OK) return rc;
  std::vector<Record> records;
  for (int32_t i = 0; i < kAccounts; ++i) {
    records.push_back({{kAccountKind, i}, {kOpeningBalance, 0}});
  }
  records.push_back({kCounterKey, {0, -1}});
  for (int64_t slot = 0; slot < slots; ++slot) {
    records.push_back({SlotKey(slot), {0, 0}});
  }
  for (const Record& record : records) {
    rc = VrnAddRecord(&db, record.key.data(), record.data.data());
    if (rc != VRN_OK) break;
  }
  // The close runs even after a failed add, and the add's error takes precedence over the close's.
  int closed = VrnClose(&db);
  return rc != VRN_OK ? rc : closed;
}

// Needs a database open for writing and leaves the close to the caller. On an error `commit` is
// untouched, but some of the changes may already have been made in the open transaction.
int Transfer(VrnDatabase* db, int64_t slot, bool dieInside,
             std::mt19937_64& rng, Commit* commit) {
  Data counter;
  Data slotData;
  int rc = Get(db, kCounterKey, &counter);
  if (rc != VRN_OK) return rc;
  rc = Get(db, SlotKey(slot), &slotData);
  if (rc != VRN_OK) return rc;
  const int64_t number = counter[0] + 1;
  const int transfers = 1 + int(rng() % kMaxTransfers);
  for (int i = 0; i < transfers; ++i) {
    rc = MoveMoney(db, number, rng);
    if (rc != VRN_OK) return rc;
    // Dies after the first transfer, when two accounts carry the new number but the slot, counter
    // and journal do not. If those changes reached the file, CheckAccounts would find a stamp past
    // the counter.
    if (dieInside) raise(SIGKILL);
  }
  rc = Change(db, SlotKey(slot), {slotData[0] + 1, number});
  if (rc != VRN_OK) return rc;
  rc = Change(db, kCounterKey, {number, slot});
  if (rc != VRN_OK) return rc;
  const Data entry = {slot, transfers};
  rc = VrnAddRecord(db, JournalKey(number).data(), entry.data());
  if (rc != VRN_OK) return rc;
  // Each commit past the limit removes one entry as it adds one. With a length of 100, commit 101
  // deletes entry 1 and leaves 2 to 101, the range CheckJournal expects.
  if (number > kJournalLength) {
    rc = VrnDeleteRecord(db, JournalKey(number - kJournalLength).data());
    if (rc != VRN_OK) return rc;
  }
  *commit = {slotData[0] + 1, number};
  return VRN_OK;
}

std::string WalkAll(VrnDatabase* db, bool ascending, Walk* walk) {
  walk->clear();
  // More than any ledger holds: a walk past it goes round in circles.
  const size_t limit = size_t(kAccounts) + 2 * size_t(kJournalLength) + 1024;
  Record record{};
  for (int first = 1;; first = 0) {
    int rc = ascending ? VrnGetNextMinRecord(db, record.key.data(),
                                             record.data.data(), first)
                       : VrnGetPrevMaxRecord(db, record.key.data(),
                                             record.data.data(), first);
    if (rc == VRN_NO_MORE) return "";
    if (rc != VRN_OK) {
      return std::string("a step of the walk returned ") +
             std::to_string(rc) + " (" + VrnStatusText(rc) + ")";
    }
    if (!walk->empty()) {
      int sign = 0;
      // The order is judged by the database's own comparison, not by comparing the arrays. An
      // equal key counts as out of order too, so a repeated record ends the walk.
      rc = VrnCompareKeys(db, &sign, record.key.data(),
                          walk->back().key.data());
      if (rc != VRN_OK || (ascending ? sign <= 0 : sign >= 0)) {
        return "the walk returned " + KeyText(record.key) + " after " +
               KeyText(walk->back().key) + ", out of order";
      }
    }
    walk->push_back(record);
    if (walk->size() > limit) return "the walk did not end";
  }
}

std::string CheckLedger(const Walk& walk, int64_t slots, Data* counter) {
  Sorted sorted;
  std::string broken = SortWalk(walk, &sorted);
  if (!broken.empty()) return broken;
  const auto& counters = sorted.kinds[kCounterKind];
  // `counter` is set only once the single counter record is found, and it stays set even if a
  // later check fails.
  if (counters.size() != 1 || counters.begin()->first != kCounterKey[1]) {
    return "the walk returned no counter";
  }
  *counter = counters.begin()->second;
  broken = CheckAccounts(sorted.kinds[kAccountKind], (*counter)[0]);
  if (broken.empty()) {
    broken = CheckSlots(sorted.kinds[kSlotKind], slots, *counter);
  }
  if (broken.empty()) broken = CheckJournal(sorted.kinds[kJournalKind], *counter);
  if (broken.empty()) return "";
  return broken + " (at commit " + std::to_string((*counter)[0]) + ")";
}

std::string CheckLogged(const Walk& walk, int64_t slot,
                        const std::vector<Commit>& logged, Unknown* unknown) {
  Sorted sorted;
  std::string broken = SortWalk(walk, &sorted);
  if (!broken.empty()) return broken;
  auto slotRecord = sorted.kinds[kSlotKind].find(int32_t(slot));
  if (slotRecord == sorted.kinds[kSlotKind].end()) return "its slot is gone";
  SlotHistory history(sorted.kinds[kJournalKind], slot, unknown);
  for (const Commit& attempt : logged) {
    broken = history.Follow(attempt);
    if (!broken.empty()) return broken;
  }
  // The last attempt may still be pending, and only the slot's record can settle it. An empty log
  // passes only if the slot's count is still 0.
  return history.End(slotRecord->second);
}

}  // namespace varnel_stress
