// Traversals: on an empty database, from the first record to the last and
// one step past it, restarted with `first` set, turned around on a record;
// under --strict also from any key in the buffer, and with adds, changes and
// deletes between the steps.

#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/counted.h"
#include "records.h"

namespace conformance {

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

constexpr Direction kDirections[] = {Direction::kAscending,
                                     Direction::kDescending};

Direction Reverse(Direction direction) {
  return direction == Direction::kAscending ? Direction::kDescending
                                            : Direction::kAscending;
}

// One step that must land on `expected`.
Verdict StepTo(Session& session, Direction direction, Key from, int first,
               const std::pair<Key, Data>& expected) {
  Data data = kUntouchedData;
  Verdict verdict =
      session.ExpectOk(session.Step(direction, &from, &data, first));
  if (!verdict.passed()) return verdict;
  if (from != expected.first || data != expected.second) {
    return session.Failure(
        "0, key " + Text(from) + ", data " + Text(data),
        "key " + Text(expected.first) + ", data " + Text(expected.second));
  }
  return Verdict::Pass();
}

// One step that must fail: past an end, or on an empty database.
Verdict StepFails(Session& session, Direction direction, Key from, int first) {
  Data data = kUntouchedData;
  return session.ExpectFailure(session.Step(direction, &from, &data, first),
                               VRN_NO_MORE);
}

// Opens `records`, written by a T session, read-only, with the ascending
// order the store gives them.
Verdict OpenWalked(const CaseContext& context, Session& session,
                   const Records& records, Walked* ascending) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, records);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Open(path, VRN_MODE_READ));
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, records);
  if (!verdict.passed()) return verdict;
  return Walk(session, Direction::kAscending, records.size(), ascending);
}

Verdict EmptyDatabase(const CaseContext& context) {
  Session session(context.strict);
  Verdict verdict =
      session.ExpectOk(session.Open(context.DatabasePath(), VRN_MODE_TRUNCATE));
  if (!verdict.passed()) return verdict;
  for (Direction direction : kDirections) {
    verdict = StepFails(session, direction, {3, 4}, 1);
    if (!verdict.passed()) return verdict;
  }
  // Emptied by a delete, and then as the file left it.
  verdict = session.ExpectOk(session.Add({3, 4}, {5, 6}));
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Delete({3, 4}));
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, {});
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  return FileHolds(context, context.DatabasePath(), {});
}

// One record, two, and many: the walk from `first` to one step past the end,
// both ways.
Verdict FirstToLastAndPast(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  for (size_t count : {1, 2, 500}) {
    Records records = RandomRecords(count, rng);
    Verdict verdict = WriteDatabase(context, context.DatabasePath(), records);
    if (verdict.passed()) {
      verdict = FileHolds(context, context.DatabasePath(), records);
    }
    if (!verdict.passed()) {
      return verdict.In("with " +
                        varnel_tools::Counted(count, "record", "records"));
    }
  }
  return Verdict::Pass();
}

// Part way through a walk, `first` set starts over, whatever the buffer
// holds.
Verdict RestartWithFirst(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  Session session(context.strict);
  Walked ascending;
  Verdict verdict =
      OpenWalked(context, session, RandomRecords(100, rng), &ascending);
  if (!verdict.passed()) return verdict;
  for (Direction direction : kDirections) {
    const auto& start = direction == Direction::kAscending ? ascending.front()
                                                           : ascending.back();
    for (const Key& buffer :
         {ascending[37].first, ascending[62].first, Key{-77, 77}}) {
      verdict = StepTo(session, direction, buffer, 1, start);
      if (!verdict.passed()) return verdict;
    }
  }
  session.Close();
  return Verdict::Pass();
}

// From each record of an ascending walk, a descending step returns the one
// before it, and the other way round; past the ends it fails.
Verdict TurnAround(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  Session session(context.strict);
  Walked ascending;
  Verdict verdict =
      OpenWalked(context, session, RandomRecords(60, rng), &ascending);
  if (!verdict.passed()) return verdict;
  for (size_t n = 0; n < ascending.size(); ++n) {
    for (Direction direction : kDirections) {
      bool up = direction == Direction::kAscending;
      // Reach record n in one direction, then turn.
      const size_t start = up ? 0 : ascending.size() - 1;
      verdict = StepTo(session, direction, {0, 0}, 1, ascending[start]);
      if (!verdict.passed()) return verdict;
      for (size_t at = start; at != n; up ? ++at : --at) {
        verdict = StepTo(session, direction, ascending[at].first, 0,
                         ascending[up ? at + 1 : at - 1]);
        if (!verdict.passed()) return verdict;
      }
      bool atEnd = up ? n == 0 : n + 1 == ascending.size();
      verdict =
          atEnd ? StepFails(session, Reverse(direction), ascending[n].first, 0)
                : StepTo(session, Reverse(direction), ascending[n].first, 0,
                         ascending[up ? n - 1 : n + 1]);
      if (!verdict.passed()) return verdict;
    }
  }
  session.Close();
  return Verdict::Pass();
}

// The stored record first in `direction` among those past `from` (among all
// of them when there is no `from`), in the store's order.
Verdict FirstPast(Session& session, const Records& stored,
                  const std::optional<Key>& from, Direction direction,
                  std::optional<std::pair<Key, Data>>* found) {
  const int past = direction == Direction::kAscending ? 1 : -1;
  found->reset();
  for (const auto& record : stored) {
    int sign = past;
    Verdict verdict =
        from ? SignOf(session, record.first, *from, &sign) : Verdict::Pass();
    if (!verdict.passed()) return verdict;
    if (sign != past) continue;
    if (*found) {
      verdict = SignOf(session, record.first, (*found)->first, &sign);
      if (!verdict.passed()) return verdict;
      if (sign != -past) continue;
    }
    *found = record;
  }
  return Verdict::Pass();
}

// One step that must land on the first record past `from`, or on the first
// of all with no `from`; `*landed` is left empty when the step must fail.
Verdict StepPast(Session& session, const Records& stored,
                 const std::optional<Key> from, Direction direction,
                 std::optional<Key>* landed) {
  std::optional<std::pair<Key, Data>> expected;
  Verdict verdict = FirstPast(session, stored, from, direction, &expected);
  if (!verdict.passed()) return verdict;
  landed->reset();
  if (expected) *landed = expected->first;
  const Key buffer = from.value_or(Key{0, 0});
  const int first = from ? 0 : 1;
  return expected ? StepTo(session, direction, buffer, first, *expected)
                  : StepFails(session, direction, buffer, first);
}

// Keys stored, between stored ones, and beyond both ends, in the buffer of
// a step with `first` 0.
Verdict FromAnyKey(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  const Records records = RandomRecords(40, rng);
  Session session(context.strict);
  Walked ascending;
  Verdict verdict = OpenWalked(context, session, records, &ascending);
  if (!verdict.passed()) return verdict;
  std::vector<Key> probes = {
      {kMin, kMin}, {kMax, kMax}, {0, 0}, {-1, kMax}, {1, kMin}};
  for (const auto& record : records) {
    probes.push_back(record.first);
    probes.push_back({record.first[0], record.first[1] ^ 1});
  }
  for (const Key& probe : probes) {
    for (Direction direction : kDirections) {
      std::optional<Key> landed;
      verdict = StepPast(session, records, probe, direction, &landed);
      if (!verdict.passed()) return verdict;
    }
  }
  session.Close();
  return Verdict::Pass();
}

// What happens between two steps of a walk.
Verdict ChangeBetweenSteps(Session& session, Records& stored, const Key& at,
                           std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {  // the record just returned: the next step starts from a key
               // no longer stored
      stored.erase(at);
      return session.ExpectOk(session.Delete(at));
    }
    case 1: {
      Records one = RandomRecords(1, rng);
      if (stored.contains(one.begin()->first)) return Verdict::Pass();
      stored.insert(*one.begin());
      return session.ExpectOk(
          session.Add(one.begin()->first, one.begin()->second));
    }
    case 2: {
      if (stored.empty()) return Verdict::Pass();
      auto victim = std::next(stored.begin(), long(rng() % stored.size()));
      Key key = victim->first;
      stored.erase(victim);
      return session.ExpectOk(session.Delete(key));
    }
    default: {
      if (!stored.contains(at)) return Verdict::Pass();
      stored[at] = RandomData(rng);
      return session.ExpectOk(session.Change(at, stored[at]));
    }
  }
}

Verdict ChangesBetweenSteps(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  Records stored = RandomRecords(150, rng);
  Verdict verdict = WriteDatabase(context, context.DatabasePath(), stored);
  if (!verdict.passed()) return verdict;
  Session session(context.strict);
  verdict =
      session.ExpectOk(session.Open(context.DatabasePath(), VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  // Walks from `first` to past the end, with a change before every step.
  for (int walk = 0; walk < 6; ++walk) {
    const Direction direction = kDirections[walk % 2];
    std::optional<Key> at;
    verdict = StepPast(session, stored, at, direction, &at);
    while (verdict.passed() && at) {
      verdict = ChangeBetweenSteps(session, stored, *at, rng);
      if (verdict.passed()) {
        verdict = StepPast(session, stored, at, direction, &at);
      }
    }
    if (!verdict.passed()) return verdict;
  }
  verdict = Holds(session, stored);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  return FileHolds(context, context.DatabasePath(), stored);
}

}  // namespace

std::vector<Case> TraversalCases() {
  return {
      {"traversal.empty", false,
       "both traversals fail at once on an empty database, new or emptied",
       EmptyDatabase},
      {"traversal.first-to-last", false,
       "with 1, 2 and 500 records, both traversals return every record in "
       "order from `first` and fail one step past the last",
       FirstToLastAndPast},
      {"traversal.restart", false,
       "`first` set part way through a walk starts it again, whatever the "
       "key buffer holds",
       RestartWithFirst},
      {"traversal.turn-around", false,
       "from each record one traversal returns, the other returns its "
       "neighbour, or fails at an end",
       TurnAround},
      {"strict.traversal-from-any-key", true,
       "with `first` 0 a step starts from any key in the buffer, stored or "
       "not, beyond both ends too",
       FromAnyKey},
      {"strict.traversal-with-changes", true,
       "adds, changes and deletes between the steps of a walk, the record "
       "just returned deleted too, each step still lands right",
       ChangesBetweenSteps},
  };
}

}  // namespace conformance
