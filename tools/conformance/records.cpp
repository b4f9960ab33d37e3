#include "records.h"

#include <algorithm>
#include <limits>

namespace conformance {

const Records kFewRecords = {
    {{-7, 3}, {1, 2}},
    {{0, 0}, {3, 4}},
    {{0, 9}, {5, 6}},
    {{4, -1}, {7, 8}},
};
const Key kFewStored = {0, 9};
const Key kFewMissing = {0, 5};

namespace {

const char* NameOf(Direction direction) {
  return direction == Direction::kAscending ? "ascending" : "descending";
}

// The end of a walk: any failure, or under --strict VRN_NO_MORE with the
// buffers as the last record left them.
Verdict WalkEnd(const Session& session, int status, const Key& key,
                const Key& sent, const Data& data, const Data& sentData) {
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
      return Verdict::Fail(prefix + "it gave " + Text(key) + " the data " +
                           Text(it->second) + "; the contract asks for " +
                           Text(data));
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
  for (int first = 1; walked->size() <= limit; first = 0) {
    const Key sent = key;
    const Data sentData = data;
    int rc = session.Step(direction, &key, &data, first);
    if (rc != VRN_OK) return WalkEnd(session, rc, key, sent, data, sentData);
    if (!first) {
      int sign = 0;
      Verdict verdict = SignOf(session, key, walked->back().first, &sign);
      if (!verdict.passed()) return verdict;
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
    Data found = kUntouchedData;
    int rc = session.Get(key, &found);
    Verdict verdict = session.ExpectOk(rc);
    if (!verdict.passed()) return verdict;
    if (found != data) {
      return session.Failure("0, data " + Text(found), "data " + Text(data));
    }
  }
  return Verdict::Pass();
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

Verdict WriteDatabase(const CaseContext& context, const std::string& path,
                      const Records& records) {
  Session session(context.strict);
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_TRUNCATE));
  for (auto it = records.begin(); verdict.passed() && it != records.end();
       ++it) {
    verdict = session.ExpectOk(session.Add(it->first, it->second));
  }
  if (!verdict.passed()) return verdict;
  return session.ExpectOk(session.Close());
}

Verdict TruncateAlone(const CaseContext& context, const std::string& path) {
  Session session(context.strict);
  Verdict verdict = session.ExpectOk(session.Open(path, VRN_MODE_TRUNCATE));
  if (!verdict.passed()) return verdict;
  return session.ExpectOk(session.Close());
}

Data RandomData(std::mt19937_64& rng) {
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
  for (auto it = kept.begin(); deleteEvery && it != kept.end(); ++it, ++index) {
    if (index % deleteEvery == 0) changes.deleted.push_back(it->first);
    if (index % deleteEvery == 1) changes.changed[it->first] = RandomData(rng);
  }
  for (const auto& [key, data] : RandomRecords(adds, rng)) {
    if (!kept.contains(key)) changes.added.emplace(key, data);
  }
  return changes;
}

Verdict MakeChanges(Session& session, const Changes& changes) {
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
