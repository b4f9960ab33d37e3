// The edges of the value range, and lookups of keys that are not stored:
// keys with either half at -2^31, -1, 0 and 2^31 - 1, data at -2^63 and
// 2^63 - 1, through every kind of call and across reopens.

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "records.h"

namespace conformance {

namespace {

// Runs three conformance cases against a store, each driven through a Session and stopped at the
// first verdict that does not pass. EdgeKeys and EdgeRecords build the extreme inputs; the small
// helpers pair one kind of call with an immediate lookup, and the cases chain them between opens
// and closes. Each case also keeps its own picture of what the store should contain and compares
// the two, both in the open session and after closing and reopening. ValueCases hands the cases to
// the caller.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kMinData = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxData = std::numeric_limits<int64_t>::max();

// Crosses the four edge values with themselves, giving 16 distinct keys, mixed ones such as {kMin,
// kMax} included.
std::vector<Key> EdgeKeys() {
  std::vector<Key> keys;
  for (int32_t high : {kMin, -1, 0, kMax}) {
    for (int32_t low : {kMin, -1, 0, kMax}) keys.push_back({high, low});
  }
  return keys;
}

// Each key gets one of the four pairs of data edges; `turn` shifts which.
Records EdgeRecords(size_t turn) {
  const Data pairs[4] = {{kMinData, kMaxData},
                         {kMaxData, kMinData},
                         {kMinData, kMinData},
                         {kMaxData, kMaxData}};
  Records records;
  // EdgeKeys returns a fixed order, so key i gets pairs[(turn + i) % 4]. Two turns that differ by
  // 1 thus give every key different data: key 3 has {kMaxData, kMaxData} for turn 0 and {kMinData,
  // kMaxData} for turn 1.
  size_t n = turn;
  for (const Key& key : EdgeKeys()) records.emplace(key, pairs[n++ % 4]);
  return records;
}

Verdict ReadBack(Session& session, const Key& key, const Data& expected) {
  // Filled beforehand, so that a Get that reports success without writing the buffer leaves this
  // value to be compared with the expected data.
  Data found = kUntouchedData;
  Verdict verdict = session.ExpectOk(session.Get(key, &found));
  if (!verdict.passed()) return verdict;
  if (found != expected) return DataFailure(session, found, expected);
  return Verdict::Pass();
}

// Looks up only the key just added. Whether a later add disturbed an earlier record is left to the
// caller's Holds over the whole set.
Verdict AddEachAndReadBack(Session& session, const Records& records) {
  for (const auto& [key, data] : records) {
    Verdict verdict = session.ExpectOk(session.Add(key, data));
    if (!verdict.passed()) return verdict;
    verdict = ReadBack(session, key, data);
    if (!verdict.passed()) return verdict;
  }
  return Verdict::Pass();
}

// The keys must already be stored, since Change is expected to succeed for each one.
Verdict ChangeEachAndReadBack(Session& session, const Records& records) {
  for (const auto& [key, data] : records) {
    Verdict verdict = session.ExpectOk(session.Change(key, data));
    if (!verdict.passed()) return verdict;
    verdict = ReadBack(session, key, data);
    if (!verdict.passed()) return verdict;
  }
  return Verdict::Pass();
}

// Uses only the keys of `records`; the data is ignored. The lookup follows each delete at once,
// while the session is still open.
Verdict DeleteEachAndMiss(Session& session, const Records& records) {
  for (const auto& record : records) {
    Verdict verdict = session.ExpectOk(session.Delete(record.first));
    if (!verdict.passed()) return verdict;
    Data found = kUntouchedData;
    verdict =
        session.ExpectFailure(session.Get(record.first, &found), VRN_NOT_FOUND);
    if (!verdict.passed()) return verdict;
  }
  return Verdict::Pass();
}

Verdict EdgesThroughEveryCall(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  const Records added = EdgeRecords(0);
  // Same keys as `added` but different data for each, so a Change that did nothing would show up
  // in the read back.
  const Records changed = EdgeRecords(1);
  Session session(context.strict);
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_TRUNCATE));
  if (!verdict.passed()) return verdict;
  verdict = AddEachAndReadBack(session, added);
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, added);
  if (!verdict.passed()) return verdict;
  // Closing and reopening makes the changes below work on records that come from the database, not
  // on ones added in the same session.
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Open(path, VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  verdict = ChangeEachAndReadBack(session, changed);
  if (!verdict.passed()) return verdict;
  // The session is closed before FileHolds, which gets the path and not this session, looks at the
  // result.
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  verdict = FileHolds(context, path, changed);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Open(path, VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  verdict = DeleteEachAndMiss(session, changed);
  if (!verdict.passed()) return verdict;
  // The empty set is the expectation here: once all 16 keys are deleted, no record may remain.
  verdict = Holds(session, {});
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  return FileHolds(context, path, {});
}

// Irreflexive, antisymmetric and transitive over every pair and triple of
// the edge keys, where a comparison by subtraction overflows.
Verdict EdgeKeysInAStrictTotalOrder(const CaseContext& context) {
  const std::vector<Key> keys = EdgeKeys();
  Session session(context.strict);
  Verdict verdict =
      session.ExpectOk(session.Open(context.DatabasePath(), VRN_MODE_TRUNCATE));
  if (!verdict.passed()) return verdict;
  const size_t n = keys.size();
  // An n by n table in one vector: sign[a * n + b] holds the result for keys a and b, 256 entries
  // for 16 keys. It is filled completely first, because the checks below read entries in both
  // directions.
  std::vector<int> sign(n * n);
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = 0; b < n; ++b) {
      verdict = SignOf(session, keys[a], keys[b], &sign[a * n + b]);
      if (!verdict.passed()) return verdict;
      // Zero is right only on the diagonal. Subtraction would go wrong here: kMax - (-1) is 2^31,
      // which does not fit in an int32_t.
      bool right = a == b ? sign[a * n + b] == 0 : sign[a * n + b] != 0;
      if (!right) {
        return session.Failure("the sign " + std::to_string(sign[a * n + b]),
                               a == b ? "0 for a key against itself"
                                      : "a nonzero sign for distinct keys");
      }
    }
  }
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = 0; b < n; ++b) {
      // Asks for exact negation, so 1 must meet -1. On the diagonal 0 equals -0 and passes.
      if (sign[a * n + b] != -sign[b * n + a]) {
        return Verdict::Fail("VrnCompareKeys puts " + Text(keys[a]) + " and " +
                             Text(keys[b]) +
                             " on the same side of each other; the contract "
                             "asks for opposite signs");
      }
      // Testing only chains of positive signs is enough. A rising chain a, b, c is the falling
      // chain c, b, a, which the loops also reach, and the check above ties the two directions
      // together. Triples with a equal to b, or b to c, drop out because their sign is 0.
      for (size_t c = 0; c < n; ++c) {
        if (sign[a * n + b] > 0 && sign[b * n + c] > 0 &&
            sign[a * n + c] <= 0) {
          return Verdict::Fail(
              "VrnCompareKeys sorts " + Text(keys[a]) + " after " +
              Text(keys[b]) + " and " + Text(keys[b]) + " after " +
              Text(keys[c]) + ", but not " + Text(keys[a]) + " after " +
              Text(keys[c]) + "; the contract asks for a transitive order");
        }
      }
    }
  }
  return session.ExpectOk(session.Close());
}

// Keys beside stored ones, far from them, and keys just deleted.
Verdict MissingKeysAreNotFound(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  // The records depend on the seed alone, so the same seed repeats the same keys.
  std::mt19937_64 rng(context.seed);
  Records stored = RandomRecords(200, rng);
  Verdict verdict = WriteDatabase(context, path, stored);
  if (!verdict.passed()) return verdict;
  Session session(context.strict);
  verdict = session.ExpectOk(session.Open(path, VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  std::vector<Key> missing;
  for (const auto& record : stored) {
    Key key = record.first;
    // Flipping the lowest bit gives a direct neighbour without overflow, where adding 1 would
    // overflow at 2^31 - 1: 6 becomes 7, 7 becomes 6. The third key swaps the halves, {3, 9} to
    // {9, 3}, to catch a store that mixes them up.
    for (Key near : {Key{key[0], key[1] ^ 1}, Key{key[0] ^ 1, key[1]},
                     Key{key[1], key[0]}}) {
      // A neighbour may itself be stored, and a key with equal halves swaps to itself; both are
      // left out. Duplicates may remain, as {2, 4} and {3, 5} both lead to {3, 4}, and merely
      // repeat a lookup.
      if (!stored.contains(near)) missing.push_back(near);
    }
  }
  for (const Key& key : missing) {
    Data found = kUntouchedData;
    verdict = session.ExpectFailure(session.Get(key, &found), VRN_NOT_FOUND);
    if (!verdict.passed()) return verdict;
    // Only strict runs also require a failed lookup to leave the caller's buffer as it was.
    if (context.strict && found != kUntouchedData) {
      return session.Failure("data " + Text(found),
                             "the data buffer untouched");
    }
  }
  Records deleted;
  for (const auto& record : stored) {
    // Takes the first half in iteration order, 100 of 200 records. They are copied, not moved out,
    // so `stored` keeps its size and stays valid to iterate.
    if (deleted.size() == stored.size() / 2) break;
    deleted.insert(record);
  }
  verdict = DeleteEachAndMiss(session, deleted);
  if (!verdict.passed()) return verdict;
  // Brings the expected set in line with the deletes, so that Holds checks that exactly the other
  // records survived.
  for (const auto& record : deleted) stored.erase(record.first);
  verdict = Holds(session, stored);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  // Repeats the lookups after a reopen, so that a delete that held only within its session is
  // noticed.
  verdict = session.ExpectOk(session.Open(path, VRN_MODE_READ));
  if (!verdict.passed()) return verdict;
  for (const auto& record : deleted) {
    Data found = kUntouchedData;
    verdict =
        session.ExpectFailure(session.Get(record.first, &found), VRN_NOT_FOUND);
    if (!verdict.passed()) return verdict;
  }
  session.Close();
  return Verdict::Pass();
}

}  // namespace

// The case functions are local to this source, so a new one runs only once it has a row here.
std::vector<Case> ValueCases() {
  return {
      {"values.range-edges", false,
       "keys with halves at -2^31, -1, 0, 2^31-1 and data at -2^63, 2^63-1: "
       "added, read, changed, traversed, deleted, across reopens",
       EdgesThroughEveryCall},
      {"order.range-edges", false,
       "VrnCompareKeys is irreflexive, antisymmetric and transitive over all "
       "pairs and triples of the edge keys",
       EdgeKeysInAStrictTotalOrder},
      {"lookup.missing-fails", false,
       "a lookup of a key never stored fails, and so does one of a key just "
       "deleted, in the session and after a reopen",
       MissingKeysAreNotFound},
  };
}

}  // namespace conformance
