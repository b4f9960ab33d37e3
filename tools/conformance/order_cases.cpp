// The key order over keys drawn from the whole range: whatever order the
// store keeps, VrnCompareKeys must make it a strict total order, and both
// traversals must follow it.

#include <random>
#include <string>

#include "records.h"

namespace conformance {

namespace {

constexpr size_t kKeyCount = 3000;
constexpr int kSamples = 20000;

// The sign that `a` against `b` must have, given their ranks in the
// ascending walk.
int RankSign(size_t a, size_t b) { return (a > b) - (a < b); }

Verdict CompareAgreesWithWalk(Session& session, const Walked& ascending,
                              std::mt19937_64& rng) {
  std::uniform_int_distribution<size_t> pick(0, ascending.size() - 1);
  for (int sample = 0; sample < kSamples; ++sample) {
    size_t a = pick(rng);
    size_t b = sample % 8 == 0 ? a : pick(rng);
    int sign = 0;
    Verdict verdict =
        SignOf(session, ascending[a].first, ascending[b].first, &sign);
    if (!verdict.passed()) return verdict;
    if (sign != RankSign(a, b)) {
      return session.Failure(
          "the sign " + std::to_string(sign),
          "the sign " + std::to_string(RankSign(a, b)) + ", as the keys' " +
              "places " + std::to_string(a) + " and " + std::to_string(b) +
              " in the ascending traversal give");
    }
  }
  return Verdict::Pass();
}

// Ranks come from the ascending walk, whose neighbours VrnCompareKeys has
// already ordered; sampled pairs far apart then test transitivity, pairs of
// a key with itself irreflexivity, and both orders of a pair antisymmetry.
Verdict StrictTotalOrder(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  std::mt19937_64 rng(context.seed);
  const Records records = RandomRecords(kKeyCount, rng);
  Verdict verdict = WriteDatabase(context, path, records);
  if (!verdict.passed()) return verdict;
  Session session(context.strict);
  verdict = session.ExpectOk(session.Open(path, VRN_MODE_READ));
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, records);
  if (!verdict.passed()) return verdict;
  Walked ascending;
  verdict = Walk(session, Direction::kAscending, records.size(), &ascending);
  if (!verdict.passed()) return verdict;
  verdict = CompareAgreesWithWalk(session, ascending, rng);
  if (!verdict.passed()) return verdict;
  session.Close();
  return Verdict::Pass();
}

}  // namespace

std::vector<Case> OrderCases() {
  return {
      {"order.strict-total", false,
       "over 3000 keys from the whole range, VrnCompareKeys is a strict total "
       "order and both traversals follow it",
       StrictTotalOrder},
  };
}

}  // namespace conformance
