// The file as the only state: what a close returned 0 for is there when
// another process opens the file; and one descriptor, never cleared, through
// the driver's cycle of opens and closes.

#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "records.h"

namespace conformance {

namespace {

// `before` with every third record deleted, the one after it changed, and
// new records added.
Records Changed(const Records& before, uint64_t seed) {
  // Seeding from the argument alone lets a run with the same seed be repeated.
  std::mt19937_64 rng(seed);
  Records after;
  // The position in key order decides what happens to a record: 0 is left out, 1 gets new data, 2
  // is copied, 3 is left out again. Of 2000 records, 667 go, 667 get new data and 666 stay.
  size_t index = 0;
  for (const auto& [key, data] : before) {
    if (index % 3 == 1) after.emplace(key, RandomData(rng));
    if (index % 3 == 2) after.emplace(key, data);
    ++index;
  }
  for (const auto& record : RandomRecords(before.size() / 2, rng)) {
    // insert never overwrites, so a random key that is already in `after` keeps its data there.
    // One that equals a deleted key brings that key back, and ChangeInWrite then sees a key in
    // both maps and makes a change, not a delete and an add.
    after.insert(record);
  }
  return after;
}

// Turns `before` into `after` in a W session of its own.
Verdict ChangeInWrite(const CaseContext& context, const std::string& path,
                      const Records& before, const Records& after) {
  Session session(context.strict);
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_WRITE));
  // The verdict is part of both loop conditions, so the first failed call ends this loop and skips
  // the next one, and its discrepancy is the one returned.
  for (auto it = before.begin(); verdict.passed() && it != before.end(); ++it) {
    if (!after.contains(it->first)) {
      verdict = session.ExpectOk(session.Delete(it->first));
    }
  }
  // A record whose data is the same in both maps gets no call at all, so it also tests that the
  // session leaves alone what it was not asked to touch.
  for (auto it = after.begin(); verdict.passed() && it != after.end(); ++it) {
    auto old = before.find(it->first);
    if (old == before.end()) {
      verdict = session.ExpectOk(session.Add(it->first, it->second));
    } else if (old->second != it->second) {
      verdict = session.ExpectOk(session.Change(it->first, it->second));
    }
  }
  if (!verdict.passed()) return verdict;
  return session.ExpectOk(session.Close());
}

// Each session writes in a child process, whose memory dies with it, and
// this process reads the file afterwards.
Verdict ReopenedByAnotherProcess(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  std::mt19937_64 rng(context.seed);
  Records records = RandomRecords(2000, rng);
  // The child works on its forked copy of `records`, and InChild returns only after waiting for it
  // to exit. The checks below therefore never overlap with the writing session.
  Verdict verdict =
      InChild([&]() { return WriteDatabase(context, path, records); });
  if (!verdict.passed()) return verdict;
  verdict = FileHoldsCommit(context, path, {}, records,
                            "a T session of a child process");
  if (!verdict.passed()) return verdict;
  for (uint64_t round = 1; round <= 2; ++round) {
    // `changed` is computed before the fork, so the child that writes it and the parent that
    // checks it hold the same records. Adding the round to the seed gives each round its own
    // changes: with seed 1 the rounds use 2 and 3.
    Records changed = Changed(records, context.seed + round);
    verdict = InChild(
        [&]() { return ChangeInWrite(context, path, records, changed); });
    if (!verdict.passed()) return verdict;
    verdict = FileHoldsCommit(context, path, records, changed,
                              "a W session of a child process");
    if (!verdict.passed()) return verdict;
    // The next round starts from what the file now holds; with the old records as its base, it
    // would delete keys that are already gone.
    records = changed;
  }
  verdict = InChild([&]() { return TruncateAlone(context, path); });
  if (!verdict.passed()) return verdict;
  return FileHoldsCommit(context, path, records, {},
                         "a T open of a child process closed with no change");
}

// The driver's key sequence on a small square: (i, j) with signs alternating
// as the driver's walk gives them.
struct Counted {
  // The key carries the signs of the walk; `i` and `j` stay positive and supply the data.
  Key key;
  int32_t i, j;
};

std::vector<Counted> DriverKeys(int32_t side) {
  std::vector<Counted> keys;
  int32_t sign = 1;
  for (int32_t i = 1; i <= side; ++i) {
    // The sign flips once per row and once per column. For side 2 the keys are (-1,1), (-1,-2),
    // (2,-1), (2,2). An even side brings the sign back after each row, so the rows alternate; an
    // odd side would make the first half of every key negative.
    sign = -sign;
    int32_t high = i * sign;
    for (int32_t j = 1; j <= side; ++j) {
      sign = -sign;
      keys.push_back({{high, j * sign}, i, j});
    }
  }
  return keys;
}

// One phase of the cycle on `session`'s descriptor, as the driver makes it.
Verdict Create(Session& session, const std::string& path,
               const std::vector<Counted>& keys) {
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_TRUNCATE));
  if (!verdict.passed()) return verdict;
  for (const Counted& counted : keys) {
    // The data goes in swapped and is then changed to {i, j}: key (-1,-2) is added with {2, 1} and
    // ends with {1, 2}. On the diagonal, where i equals j, the change writes the same data again.
    const Data added = {counted.j, counted.i};
    verdict = session.ExpectOk(session.Add(counted.key, added));
    if (!verdict.passed()) return verdict;
    // Filled with the marker first, so a Get that reports success without writing a result shows
    // up as wrong data.
    Data found = kUntouchedData;
    verdict = session.ExpectOk(session.Get(counted.key, &found));
    if (!verdict.passed()) return verdict;
    if (found != added) return DataFailure(session, found, added);
    verdict =
        session.ExpectOk(session.Change(counted.key, {counted.i, counted.j}));
    if (!verdict.passed()) return verdict;
  }
  session.Verify();
  return session.ExpectOk(session.Close());
}

Verdict DeleteAndRecreate(Session& session, const std::string& path,
                          const std::vector<Counted>& keys) {
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  for (const Counted& counted : keys) {
    verdict = session.ExpectOk(session.Delete(counted.key));
    if (!verdict.passed()) return verdict;
    Data found = kUntouchedData;
    verdict =
        session.ExpectFailure(session.Get(counted.key, &found), VRN_NOT_FOUND);
    if (!verdict.passed()) return verdict;
  }
  session.Verify();
  // Adding starts only after the last key is deleted, so the records are rebuilt from an emptied
  // database. They get {i, j} directly, which is what Create left, so the same expected records
  // fit both phases.
  for (const Counted& counted : keys) {
    verdict =
        session.ExpectOk(session.Add(counted.key, {counted.i, counted.j}));
    if (!verdict.passed()) return verdict;
  }
  session.Verify();
  return session.ExpectOk(session.Close());
}

Verdict ReadAll(Session& session, const std::string& path,
                const Records& expected) {
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_READ));
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, expected);
  if (!verdict.passed()) return verdict;
  session.Close();
  return Verdict::Pass();
}

Verdict DescriptorReusedUncleared(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  // 40 rows of 40 columns make the 1600 keys. No two are equal, since the absolute values of a key
  // are its own i and j, so neither the map below nor the adds meet a duplicate.
  const std::vector<Counted> keys = DriverKeys(40);
  Records expected;
  for (const Counted& counted : keys) {
    expected.emplace(counted.key, Data{counted.i, counted.j});
  }
  // This one Session has to live through all five opens; a new one per phase would no longer test
  // a reused descriptor.
  Session session(context.strict);
  Verdict verdict = Create(session, path, keys);
  if (!verdict.passed()) return verdict;
  for (int reads = 0; reads < 2; ++reads) {
    verdict = ReadAll(session, path, expected);
    if (!verdict.passed()) return verdict;
  }
  verdict = DeleteAndRecreate(session, path, keys);
  if (!verdict.passed()) return verdict;
  return ReadAll(session, path, expected);
}

}  // namespace

std::vector<Case> FileCases() {
  return {
      {"file.reopened-by-another-process", false,
       "what T and W sessions of a child process committed is what this "
       "process then reads",
       ReopenedByAnotherProcess},
      {"descriptor.reused-uncleared", false,
       "one descriptor, never cleared, through the driver's cycle T, R, R, "
       "W, R on 1600 of its keys",
       DescriptorReusedUncleared},
  };
}

}  // namespace conformance
