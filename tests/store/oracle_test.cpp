// The conformance kit's oracle run (every result checked at once against a
// std::map of the records the store must hold), driven so that the tree
// grows past depth 3 and shrinks again: pages split and merge at every
// level, in four orders of keys. The kit's own case runs the narrow churn.

#include "oracle.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "store_harness.h"

namespace varnel_test {
namespace {

using conformance::KeyRange;
using conformance::OracleRun;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr KeyRange kWideRange = {kMin, kMax, kMin, kMax};

enum class Order { kRandom, kAscending, kDescending, kRuns, kInterleavedRuns };

// Cuts sorted `keys` into stretches of 1 to `longest` neighbours, puts each
// in the order that `arrange` gives it and shuffles the stretches.
template <typename Arrange>
void ShuffleStretches(std::vector<Key>& keys, size_t longest,
                      std::mt19937_64& rng, Arrange arrange) {
  std::vector<std::vector<Key>> stretches;
  for (size_t start = 0; start < keys.size();) {
    size_t length = std::min(keys.size() - start, size_t(1 + rng() % longest));
    stretches.push_back(arrange(std::vector<Key>(
        keys.begin() + ptrdiff_t(start),
        keys.begin() + ptrdiff_t(start + length))));
    start += length;
  }
  std::shuffle(stretches.begin(), stretches.end(), rng);
  keys.clear();
  for (const auto& stretch : stretches)
    keys.insert(keys.end(), stretch.begin(), stretch.end());
}

// From the middle outwards, one key above and one below in turn: two runs
// that grow apart from a common start, as the driver's under each key[0].
std::vector<Key> MiddleOutwards(const std::vector<Key>& stretch) {
  std::vector<Key> order;
  size_t up = stretch.size() / 2;
  size_t down = up;
  while (order.size() < stretch.size()) {
    if (up < stretch.size()) order.push_back(stretch[up++]);
    if (down > 0) order.push_back(stretch[--down]);
  }
  return order;
}

// `keys` arrive sorted. Runs are stretches of neighbours, each kept in order
// or reversed; interleaved runs are stretches taken from the middle out.
void Arrange(std::vector<Key>& keys, Order order, std::mt19937_64& rng) {
  switch (order) {
    case Order::kAscending:
      return;
    case Order::kDescending:
      return std::reverse(keys.begin(), keys.end());
    case Order::kRandom:
      return std::shuffle(keys.begin(), keys.end(), rng);
    case Order::kRuns:
      return ShuffleStretches(keys, 500, rng, [&rng](std::vector<Key> run) {
        if (rng() % 2) std::reverse(run.begin(), run.end());
        return run;
      });
    case Order::kInterleavedRuns:
      return ShuffleStretches(keys, 2000, rng, MiddleOutwards);
  }
}

// One main change per key, each followed by a read beside it and about one
// in four by a random step of any kind.
template <typename Change>
testing::AssertionResult ChangeEach(OracleRun& run,
                                    const std::vector<Key>& keys,
                                    Change change) {
  for (const Key& key : keys) {
    conformance::Verdict verdict = change(key);
    if (verdict.passed()) verdict = run.StepBesideLast();
    if (verdict.passed() && run.rng()() % 4 == 0) verdict = run.RandomStep();
    if (!verdict.passed()) return Passed(verdict);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult RandomSteps(OracleRun& run, int count) {
  for (int i = 0; i < count; ++i) {
    conformance::Verdict verdict = run.RandomStep();
    if (!verdict.passed()) return Passed(verdict);
  }
  return testing::AssertionSuccess();
}

struct Scenario {
  const char* name;
  Order order;  // of the adds, of the deletes and of the adds again
  const char* cacheSize;  // VARNEL_CACHE_SIZE, or null for the default
};

// A few pages: every call writes changed pages out and reads them back.
constexpr const char* kTinyCache = "32K";

// Sets the cache budget of every open in the test, and takes it back.
class CacheSizeSetting {
 public:
  explicit CacheSizeSetting(const char* size) {
    if (size != nullptr) setenv(kVariable, size, 1);
  }
  ~CacheSizeSetting() { unsetenv(kVariable); }
  CacheSizeSetting(const CacheSizeSetting&) = delete;
  CacheSizeSetting& operator=(const CacheSizeSetting&) = delete;

 private:
  static constexpr const char* kVariable = "VARNEL_CACHE_SIZE";
};

// Enough records for a tree of depth 3 however full splits leave the
// leaves: 340 leaves of 169 records already need a third level.
constexpr size_t kLargeCount = 120000;

const Scenario kScenarios[] = {
    {"Random", Order::kRandom, nullptr},
    {"Ascending", Order::kAscending, nullptr},
    {"Descending", Order::kDescending, nullptr},
    {"ClusteredRuns", Order::kRuns, nullptr},
    {"RandomTinyCache", Order::kRandom, kTinyCache},
    // Inserts and deletes at both ends of leaves, which move their first
    // slot, while every page leaves the cache and is read back.
    {"ClusteredRunsTinyCache", Order::kRuns, kTinyCache},
    // The calls go back and forth between two leaves, which the tree keeps
    // while pages leave the cache at every call.
    {"InterleavedRunsTinyCache", Order::kInterleavedRuns, kTinyCache},
};

class OracleScenarioTest : public StoreTest,
                           public testing::WithParamInterface<Scenario> {};

// Grows the tree past depth 3, reads it back read-only, deletes nine in ten
// records and adds them back, deletes every record, and empties the file
// again with a T open; each session checked whole by the next open.
TEST_P(OracleScenarioTest, GrowShrinkRefillEmpty) {
  const Scenario& scenario = GetParam();
  CacheSizeSetting cache(scenario.cacheSize);
  uint64_t seed = TestSeed() + uint64_t(scenario.order);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  OracleRun run(dbPath(), true, seed, kWideRange, 0);
  auto add = [&run](const Key& key) { return run.Add(key); };
  auto remove = [&run](const Key& key) { return run.Delete(key); };
  auto arranged = [&run, &scenario](std::vector<Key> keys) {
    std::sort(keys.begin(), keys.end());
    Arrange(keys, scenario.order, run.rng());
    return keys;
  };

  // The corners of the key range go in too: the first and last leaves are
  // where separators and key bounds meet the ends of the range.
  Oracle records = RandomRecords(kLargeCount, run.rng());
  for (const Key& corner : {Key{kMin, kMin}, Key{kMin, kMax}, Key{-1, -1},
                            Key{0, 0}, Key{kMax, kMin}, Key{kMax, kMax}}) {
    records.emplace(corner, Data{});
  }
  std::vector<Key> keys;
  for (const auto& record : records) keys.push_back(record.first);
  ASSERT_TRUE(Passed(run.Open(VRN_MODE_TRUNCATE)));
  ASSERT_TRUE(ChangeEach(run, arranged(keys), add));
  ASSERT_TRUE(Passed(run.Close()));

  // Read-only: every change is refused and nothing moves.
  ASSERT_TRUE(Passed(run.Open(VRN_MODE_READ)));
  ASSERT_TRUE(RandomSteps(run, 5000));
  ASSERT_TRUE(Passed(run.Close()));

  keys = arranged(run.StoredKeys());
  keys.resize(keys.size() * 9 / 10);
  ASSERT_TRUE(Passed(run.Open(VRN_MODE_WRITE)));
  ASSERT_TRUE(ChangeEach(run, keys, remove));
  ASSERT_TRUE(Passed(run.Close()));

  ASSERT_TRUE(Passed(run.Open(VRN_MODE_WRITE)));
  ASSERT_TRUE(ChangeEach(run, arranged(keys), add));
  ASSERT_TRUE(Passed(run.Close()));

  // Down to nothing by deletes alone, the last ones with no step between,
  // so that the root collapses level by level to an empty tree.
  ASSERT_TRUE(Passed(run.Open(VRN_MODE_WRITE)));
  ASSERT_TRUE(ChangeEach(run, arranged(run.StoredKeys()), remove));
  for (const Key& key : run.StoredKeys()) ASSERT_TRUE(Passed(remove(key)));
  ASSERT_TRUE(RandomSteps(run, 2000));
  ASSERT_TRUE(Passed(run.Close()));

  ASSERT_TRUE(Passed(run.Open(VRN_MODE_WRITE)));
  ASSERT_TRUE(ChangeEach(run, arranged(keys), add));
  ASSERT_TRUE(Passed(run.Close()));
  ASSERT_TRUE(Passed(run.Open(VRN_MODE_TRUNCATE)));
  ASSERT_TRUE(RandomSteps(run, 2000));
  ASSERT_TRUE(Passed(run.Close()));
  ASSERT_TRUE(Passed(run.Open(VRN_MODE_READ)));
  ASSERT_TRUE(Passed(run.Close()));
}

// Names a parameterised case after its `name` field.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(KeyOrders, OracleScenarioTest,
                         testing::ValuesIn(kScenarios), CaseName<Scenario>);

}  // namespace
}  // namespace varnel_test
