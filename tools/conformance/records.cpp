/*
 * Checks a store's records against the set that must be there, and builds the databases and random
 * changes that such checks run on. Walk collects one traversal, Compared sets it against the
 * expected records, and Holds joins both directions, the lookups and the verify call on one open
 * session. FileHoldsCommit and HoldsOr look again only after a failure, to put a named fault
 * before it. A session's Failure and ExpectOk speak of the last call made, so their verdicts are
 * taken before the next call.
 */
#include "records.h"

#include <algorithm>
#include <filesystem>
#include <limits>

namespace conformance {

const Records kFewRecords = {
    {{-7, 3}, {1, 2}},
    {{0, 0}, {3, 4}},
    {{0, 9}, {5, 6}},
    {{4, -1}, {7, 8}},
};
const Key kFewStored = {0, 9};
// Shares key[0] with the stored {0, 0} and {0, 9}, so only key[1] tells it from them.
const Key kFewMissing = {0, 5};

namespace {

// What a store that keeps each data half in 32 bits gives back for `asked`.
bool CutTo32Bits(const Data& found, const Data& asked) {
  // The cast keeps the low 32 bits and the comparison widens them again with their sign:
  // 4294967301 becomes 5, and 2147483648 becomes -2147483648. Data that fits in 32 bits is
  // unchanged by the cut, so `found != asked` has to hold too, or a correct answer would count as
  // cut.
  return found != asked && found[0] == static_cast<int32_t>(asked[0]) &&
         found[1] == static_cast<int32_t>(asked[1]);
}

// `shown`, a failure, with the fault named when `found` is `asked` cut to
// 32 bits.
Verdict NamedDataFault(const Verdict& shown, const Data& found,
                       const Data& asked) {
  if (!CutTo32Bits(found, asked)) return shown;
  return Verdict::Fault("the store keeps each data half in 32 bits", shown);
}

const char* NameOf(Direction direction) {
  return direction == Direction::kAscending ? "ascending" : "descending";
}

// The end of a walk: any failure, or under --strict VRN_NO_MORE with the
// buffers as the last record left them.
Verdict WalkEnd(const Session& session, int status, const Key& key,
                const Key& sent, const Data& data, const Data& sentData) {
  // Without --strict any status but VRN_OK ends the walk and passes; a walk that stopped too early
  // is then caught by Compared, as records left out.
  if (!session.strict()) return Verdict::Pass();
  if (status != VRN_NO_MORE) {
    return session.Failure(StatusText(status), StatusText(VRN_NO_MORE));
  }
  if (key != sent || data != sentData) {
    return session.Failure(
        StatusText(status) + " and key " + Text(key) + ", data " + Text(data),
        "both buffers left alone");
  }
  return Verdict::Pass();
}

// Names the first difference between what a walk found and `expected`.
Verdict Compared(const Walked& walked, const Records& expected,
                 Direction direction) {
  Records found(walked.begin(), walked.end());
  std::string prefix = std::string("the ") + NameOf(direction) +
                       " traversal returned " + std::to_string(found.size()) +
                       " records; ";
  for (const auto& [key, data] : expected) {
    auto it = found.find(key);
    if (it == found.end()) {
      return Verdict::Fail(prefix + "it left out " + Text(key) +
                           ", which the contract asks to be stored");
    }
    if (it->second != data) {
      Verdict shown = Verdict::Fail(prefix + "it gave " + Text(key) +
                                    " the data " + Text(it->second) +
                                    "; the contract asks for " + Text(data));
      return NamedDataFault(shown, it->second, data);
    }
  }
  for (const auto& record : found) {
    if (!expected.contains(record.first)) {
      return Verdict::Fail(prefix + "it returned " + Text(record.first) +
                           ", which the contract asks not to be stored");
    }
  }
  return Verdict::Pass();
}

}  // namespace

Verdict Walk(Session& session, Direction direction, size_t limit,
             Walked* walked) {
  walked->clear();
  Key key = {0, 0};
  Data data = kUntouchedData;
  // With `<=`, one record beyond `limit` is taken before the walk is given up: with a limit of 2,
  // a third record ends the loop. A store that never reports an end thus cannot keep the walk
  // going, and a limit of 0 still makes one step. It also means back() after the loop has a record
  // to return.
  for (int first = 1; walked->size() <= limit; first = 0) {
    const Key sent = key;
    const Data sentData = data;
    int rc = session.Step(direction, &key, &data, first);
    if (rc != VRN_OK) return WalkEnd(session, rc, key, sent, data, sentData);
    if (!first) {
      int sign = 0;
      Verdict verdict = SignOf(session, key, walked->back().first, &sign);
      if (!verdict.passed()) return verdict;
      // A sign of 0 fails in either direction, so a store that keeps returning the same record is
      // stopped at its second step.
      int asked = direction == Direction::kAscending ? 1 : -1;
      if (sign != asked) {
        return Verdict::Fail(
            std::string("the ") + NameOf(direction) + " traversal returned " +
            Text(key) + " after " + Text(walked->back().first) +
            ", and VrnCompareKeys gives their sign as " + std::to_string(sign) +
            "; the contract asks for " + std::to_string(asked));
      }
    }
    walked->emplace_back(key, data);
  }
  return Verdict::Fail(std::string("the ") + NameOf(direction) +
                       " traversal went on past " + std::to_string(limit) +
                       " records, the most that may be stored, to " +
                       Text(walked->back().first));
}

Verdict Lookups(Session& session, const Records& expected) {
  for (const auto& [key, data] : expected) {
    // Set afresh for each record, so that a call that returns 0 without writing its result can't
    // pass on the data of the record before.
    Data found = kUntouchedData;
    int rc = session.Get(key, &found);
    Verdict verdict = session.ExpectOk(rc);
    if (!verdict.passed()) return verdict;
    if (found != data) return DataFailure(session, found, data);
  }
  return Verdict::Pass();
}

Verdict DataFailure(const Session& session, const Data& found,
                    const Data& asked) {
  return NamedDataFault(
      session.Failure("0, data " + Text(found), "data " + Text(asked)), found,
      asked);
}

Verdict Holds(Session& session, const Records& expected) {
  Walked ascending;
  Walked descending;
  Verdict verdict =
      Walk(session, Direction::kAscending, expected.size(), &ascending);
  if (!verdict.passed()) return verdict;
  verdict = Compared(ascending, expected, Direction::kAscending);
  if (!verdict.passed()) return verdict;
  verdict = Walk(session, Direction::kDescending, expected.size(), &descending);
  if (!verdict.passed()) return verdict;
  verdict = Compared(descending, expected, Direction::kDescending);
  if (!verdict.passed()) return verdict;
  // Each walk has matched `expected` by now, so only the order can differ here. Walk compares
  // neighbours alone; this also holds the two directions to one shared order.
  std::reverse(descending.begin(), descending.end());
  if (descending != ascending) {
    return Verdict::Fail(
        "the descending traversal did not return the records in the reverse "
        "order of the ascending one");
  }
  verdict = Lookups(session, expected);
  if (!verdict.passed()) return verdict;
  int rc = session.Verify();
  return session.strict() ? session.ExpectOk(rc) : Verdict::Pass();
}

Verdict FileHolds(const CaseContext& context, const std::string& path,
                  const Records& expected) {
  Session session(context.strict);
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_READ));
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, expected);
  if (!verdict.passed()) return verdict;
  int rc = session.Close();
  return context.strict ? session.ExpectOk(rc) : Verdict::Pass();
}

namespace {

// The records an R open of `path` walks ascending, at most `limit`, in
// *found; false when the open or the walk fails.
bool ReadRecords(const std::string& path, size_t limit, Records* found) {
  // Not strict, whatever the run is: this reads what is there, so how the walk's end is reported
  // must not turn a full read into a failure.
  Session session(false);
  if (session.Open(path, VRN_MODE_READ) != VRN_OK) return false;
  Walked walked;
  bool walkedAll =
      Walk(session, Direction::kAscending, limit, &walked).passed();
  session.Close();
  found->insert(walked.begin(), walked.end());
  return walkedAll;
}

// The keys of `from` that `keep` keeps, as `found` holds them.
struct Tally {
  size_t count = 0;
  size_t hits = 0;
  Key first{};
  void Count(const Key& key, bool hit) {
    ++count;
    if (hit && hits++ == 0) first = key;
  }
};

std::string Of(size_t hits, size_t count, const char* what) {
  return std::to_string(hits) + " of its " + std::to_string(count) + " " + what;
}

// What the commit that turned `before` into `after` lost, as `found` shows
// it, or "" when it shows none of these faults.
std::string CommitFault(const Records& before, const Records& after,
                        const Records& found, const std::string& session) {
  if (found == before && !before.empty()) {
    return session + " kept the " + std::to_string(before.size()) +
           " records from before it";
  }
  if (found.empty() && !after.empty()) {
    return session + " left no record: nothing of its commit is in the file";
  }
  // A key with the same data in `before` and `after` enters no tally. If two keys were deleted and
  // one is still found, the message says "1 of its 2 deletes came back".
  Tally deleted, added, changed;
  for (const auto& [key, data] : before) {
    auto now = after.find(key);
    auto there = found.find(key);
    if (now == after.end()) {
      deleted.Count(key, there != found.end());
    } else if (now->second != data) {
      // Only the old data counts as a lost change; a key that is missing or holds some third value
      // is left to the plain verdict.
      changed.Count(key, there != found.end() && there->second == data);
    }
  }
  for (const auto& [key, data] : after) {
    if (!before.contains(key)) added.Count(key, !found.contains(key));
  }
  if (deleted.hits) {
    return Text(deleted.first) + ", deleted by " + session +
           ", is found again after the reopen (" +
           Of(deleted.hits, deleted.count, "deletes came back") + ")";
  }
  if (added.hits) {
    return Text(added.first) + ", added by " + session +
           ", is missing after the reopen (" +
           Of(added.hits, added.count, "adds are missing") + ")";
  }
  if (changed.hits) {
    return Text(changed.first) + "'s change by " + session +
           " is lost after the reopen: it holds its data from before (" +
           Of(changed.hits, changed.count, "changes are lost") + ")";
  }
  return "";
}

}  // namespace

Verdict FileHoldsCommit(const CaseContext& context, const std::string& path,
                        const Records& before, const Records& expected,
                        const std::string& session) {
  Verdict verdict = FileHolds(context, path, expected);
  if (verdict.passed()) return verdict;
  Records found;
  std::string fault;
  // The limit leaves room for old and new records side by side: with 100 before and 110 expected,
  // up to 210 are read. With the expected size alone, a file that kept its deleted records could
  // run past the limit and show no fault.
  if (ReadRecords(path, before.size() + expected.size(), &found)) {
    fault = CommitFault(before, expected, found, session);
  } else if (std::error_code error; !std::filesystem::exists(path, error)) {
    fault = session + " left no file at its path";
  }
  if (fault.empty()) return verdict;
  return Verdict::Fault(fault, verdict);
}

Verdict HoldsOr(Session& session, const Records& expected,
                const Records& instead, const std::string& fault) {
  Verdict verdict = Holds(session, expected);
  // The second check runs only after the first has failed, and the first verdict is kept, so the
  // report still shows what went wrong against `expected`.
  if (verdict.passed() || !Holds(session, instead).passed()) return verdict;
  return Verdict::Fault(fault, verdict);
}

Verdict WriteDatabase(const CaseContext& context, const std::string& path,
                      const Records& records) {
  Session session(context.strict);
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_TRUNCATE));
  for (auto it = records.begin(); verdict.passed() && it != records.end();
       ++it) {
    verdict = session.ExpectOk(session.Add(it->first, it->second));
  }
  if (!verdict.passed()) return verdict;
  // The close commits, so its status counts here in either mode, unlike the close in FileHolds.
  return session.ExpectOk(session.Close());
}

Verdict TruncateAlone(const CaseContext& context, const std::string& path) {
  Session session(context.strict);
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_TRUNCATE));
  if (!verdict.passed()) return verdict;
  return session.ExpectOk(session.Close());
}

Data RandomData(std::mt19937_64& rng) {
  // Each half spans all 64 bits, so nearly every one is changed by a cut to 32 bits.
  return {int64_t(rng()), int64_t(rng())};
}

Records RandomRecords(size_t count, std::mt19937_64& rng) {
  std::uniform_int_distribution<int32_t> any(
      std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  std::uniform_int_distribution<int32_t> few(-8, 8);
  Records records;
  while (records.size() < count) {
    int32_t high = rng() % 2 ? few(rng) : any(rng);
    records.emplace(Key{high, any(rng)}, RandomData(rng));
  }
  return records;
}

Records Changes::Apply(const Records& before) const {
  Records after = mode == VRN_MODE_TRUNCATE ? Records{} : before;
  // The order is that of MakeChanges: deletes, changes, adds. A key both deleted and added would
  // therefore end up stored, with the added data.
  for (const Key& key : deleted) after.erase(key);
  for (const auto& [key, data] : changed) after[key] = data;
  after.insert(added.begin(), added.end());
  return after;
}

Changes DrawChanges(int mode, const Records& before, size_t adds,
                    size_t deleteEvery, std::mt19937_64& rng) {
  Changes changes;
  changes.mode = mode;
  const Records kept = mode == VRN_MODE_TRUNCATE ? Records{} : before;
  size_t index = 0;
  // Testing `deleteEvery` first keeps the remainders below from dividing by 0. With 3 and seven
  // records, indexes 0, 3 and 6 are deleted and 1 and 4 changed; with 1, each record is deleted
  // and none changed.
  for (auto it = kept.begin(); deleteEvery && it != kept.end(); ++it, ++index) {
    if (index % deleteEvery == 0) changes.deleted.push_back(it->first);
    if (index % deleteEvery == 1) changes.changed[it->first] = RandomData(rng);
  }
  for (const auto& [key, data] : RandomRecords(adds, rng)) {
    // A drawn key that is already stored is dropped, as it would not be new, so `added` can hold
    // fewer than `adds` records.
    if (!kept.contains(key)) changes.added.emplace(key, data);
  }
  return changes;
}

Verdict MakeChanges(Session& session, const Changes& changes) {
  // The first call that does not return 0 ends the work, with the changes after it left unmade.
  for (const Key& key : changes.deleted) {
    Verdict verdict = session.ExpectOk(session.Delete(key));
    if (!verdict.passed()) return verdict;
  }
  for (const auto& [key, data] : changes.changed) {
    Verdict verdict = session.ExpectOk(session.Change(key, data));
    if (!verdict.passed()) return verdict;
  }
  for (const auto& [key, data] : changes.added) {
    Verdict verdict = session.ExpectOk(session.Add(key, data));
    if (!verdict.passed()) return verdict;
  }
  return Verdict::Pass();
}

}  // namespace conformance
