// Random sequences of all ten operations, each result checked at once against
// a std::map of the records the store must hold, across closes and reopens in
// every mode. The large runs grow the tree past depth 3 and shrink it again,
// so that pages split and merge at every level; the narrow run keeps few
// enough keys that adds meet stored keys and deletes meet missing ones.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store_harness.h"

namespace varnel_test {
namespace {

struct KeyRange {
  int32_t low0, high0, low1, high1;
};

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr KeyRange kWideRange = {kMin, kMax, kMin, kMax};
constexpr KeyRange kNarrowRange = {-3, 3, -400, 400};

enum Op {
  kGet,
  kAdd,
  kChange,
  kDelete,
  kNext,
  kPrev,
  kFirstNext,
  kFirstPrev,
  kSeekNext,
  kSeekPrev,
  kCompare,
  kVerify,
  // Changes where a traversal stands, which a store that keeps its
  // position between steps must notice.
  kDeleteAtCursor,
  kChangeAtCursor,
  kAddBesideCursor,
  kBesideLast,  // see StepBesideLast
};

// How often RandomStep takes each kind, in the order of Op; the weight of
// the verifier, which reads the whole file, is the run's own.
std::discrete_distribution<int> StepKinds(double verifyWeight) {
  return {20, 20, 10, 10, 14, 10, 2, 2, 6, 6, 5, verifyWeight, 3, 3, 3, 12};
}

// Drives one database and its oracle. Every check is fatal, so that a run
// stops at the first wrong result and names the session and step.
class OracleRun {
 public:
  OracleRun(std::string path, uint64_t seed, KeyRange range,
            double verifyWeight)
      : path_(std::move(path)),
        rng_(seed),
        range_(range),
        steps_(StepKinds(verifyWeight)) {}

  std::mt19937_64& rng() { return rng_; }
  const Oracle& oracle() const { return oracle_; }

  std::vector<Key> StoredKeys() const {
    std::vector<Key> keys;
    keys.reserve(oracle_.size());
    for (const auto& record : oracle_) keys.push_back(record.first);
    return keys;
  }

  // Every reopen checks the whole database, verifier included.
  void Open(int mode) {
    ++session_;
    step_ = 0;
    ASSERT_EQ(OpenStore(&db_, path_, mode), VRN_OK) << Where();
    mode_ = mode;
    if (mode == VRN_MODE_TRUNCATE) oracle_.clear();
    ASSERT_TRUE(Holds(&db_, oracle_)) << Where();
  }

  void Close() {
    ASSERT_EQ(VrnClose(&db_), VRN_OK) << Where();
    mode_ = 0;
  }

  void Add(const Key& key) {
    ++step_;
    last_ = key;
    Data data = RandomData(rng_);
    int rc = VrnAddRecord(&db_, key.data(), data.data());
    if (ReadOnly()) {
      ASSERT_EQ(rc, VRN_READ_ONLY) << Where(key);
    } else if (oracle_.contains(key)) {
      ASSERT_EQ(rc, VRN_EXISTS) << Where(key);
    } else {
      ASSERT_EQ(rc, VRN_OK) << Where(key);
      oracle_.emplace(key, data);
      pool_.push_back(key);
    }
  }

  void Change(const Key& key) {
    ++step_;
    last_ = key;
    Data data = RandomData(rng_);
    int rc = VrnChangeData(&db_, key.data(), data.data());
    auto it = oracle_.find(key);
    if (ReadOnly()) {
      ASSERT_EQ(rc, VRN_READ_ONLY) << Where(key);
    } else if (it == oracle_.end()) {
      ASSERT_EQ(rc, VRN_NOT_FOUND) << Where(key);
    } else {
      ASSERT_EQ(rc, VRN_OK) << Where(key);
      it->second = data;
    }
  }

  void Delete(const Key& key) {
    ++step_;
    last_ = key;
    int rc = VrnDeleteRecord(&db_, key.data());
    if (ReadOnly()) {
      ASSERT_EQ(rc, VRN_READ_ONLY) << Where(key);
    } else if (!oracle_.contains(key)) {
      ASSERT_EQ(rc, VRN_NOT_FOUND) << Where(key);
    } else {
      ASSERT_EQ(rc, VRN_OK) << Where(key);
      oracle_.erase(key);
    }
  }

  void Get(const Key& key) {
    ++step_;
    last_ = key;
    Data data = kUntouchedData;
    int rc = VrnGetData(&db_, key.data(), data.data());
    auto it = oracle_.find(key);
    if (it == oracle_.end()) {
      ASSERT_EQ(rc, VRN_NOT_FOUND) << Where(key);
      ASSERT_EQ(data, kUntouchedData) << Where(key);
    } else {
      ASSERT_EQ(rc, VRN_OK) << Where(key);
      ASSERT_EQ(data, it->second) << Where(key);
    }
  }

  // One traversal step from the buffer the previous step left, so that
  // directions mix and changes in between move the ground under it.
  void Traverse(bool ascending, bool first) {
    ++step_;
    Key key = first ? RandomKey() : cursor_;
    const Key sent = key;
    Data data = kUntouchedData;
    int rc =
        ascending
            ? VrnGetNextMinRecord(&db_, key.data(), data.data(), first ? 1 : 0)
            : VrnGetPrevMaxRecord(&db_, key.data(), data.data(), first ? 1 : 0);
    auto expected = Expected(sent, ascending, first);
    if (expected == oracle_.end()) {
      ASSERT_EQ(rc, VRN_NO_MORE) << Where(sent);
      ASSERT_EQ(key, sent) << Where(sent);
      ASSERT_EQ(data, kUntouchedData) << Where(sent);
    } else {
      ASSERT_EQ(rc, VRN_OK) << Where(sent);
      ASSERT_EQ(key, expected->first) << Where(sent);
      ASSERT_EQ(data, expected->second) << Where(sent);
    }
    cursor_ = key;
  }

  // A step from a key the store did not just return, stored or not.
  void Seek(bool ascending) {
    cursor_ = PickKey();
    Traverse(ascending, false);
  }

  void Compare() {
    ++step_;
    Key a = PickKey();
    Key b = rng_() % 4 == 0 ? a : PickKey();
    int result = 12345;
    ASSERT_EQ(VrnCompareKeys(&db_, &result, a.data(), b.data()), VRN_OK)
        << Where(a);
    int expected = a < b ? -1 : b < a ? 1 : 0;
    ASSERT_EQ((result > 0) - (result < 0), expected) << Where(a) << Where(b);
  }

  void Verify() {
    ++step_;
    ASSERT_EQ(VrnVerifyContents(&db_, 1), VRN_OK) << Where();
  }

  // A read where the last change was made: a split, merge or new root it
  // caused must already be in place for the very next call.
  void StepBesideLast() {
    switch (rng_() % 3) {
      case 0:
        return Get(last_);
      case 1:
        return Get(StoredBeside(last_));
      default:
        cursor_ = last_;
        return Traverse(rng_() % 2 == 0, false);
    }
  }

  void RandomStep() {
    switch (steps_(rng_)) {
      case kGet:
        return Get(PickKey());
      // New keys mostly, so that the narrow range stays about half full.
      case kAdd:
        return Add(rng_() % 4 ? RandomKey() : StoredKey());
      case kChange:
        return Change(PickKey());
      case kDelete:
        return Delete(PickKey());
      case kNext:
        return Traverse(true, false);
      case kPrev:
        return Traverse(false, false);
      case kFirstNext:
        return Traverse(true, true);
      case kFirstPrev:
        return Traverse(false, true);
      case kSeekNext:
        return Seek(true);
      case kSeekPrev:
        return Seek(false);
      case kCompare:
        return Compare();
      case kVerify:
        return Verify();
      case kDeleteAtCursor:
        return Delete(cursor_);
      case kChangeAtCursor:
        return Change(cursor_);
      case kAddBesideCursor:
        return Add(Beside(cursor_));
      default:
        return StepBesideLast();
    }
  }

 private:
  bool ReadOnly() const { return mode_ == VRN_MODE_READ; }

  Oracle::const_iterator Expected(const Key& from, bool ascending,
                                  bool first) const {
    if (ascending) return first ? oracle_.begin() : oracle_.upper_bound(from);
    auto it = first ? oracle_.end() : oracle_.lower_bound(from);
    return it == oracle_.begin() ? oracle_.end() : std::prev(it);
  }

  Key RandomKey() {
    std::uniform_int_distribution<int32_t> high(range_.low0, range_.high0);
    std::uniform_int_distribution<int32_t> low(range_.low1, range_.high1);
    return {high(rng_), low(rng_)};
  }

  // The stored key next above or below `key`, else a key beside it.
  Key StoredBeside(const Key& key) {
    auto above = oracle_.upper_bound(key);
    if (rng_() % 2 && above != oracle_.end()) return above->first;
    auto atOrAbove = oracle_.lower_bound(key);
    return atOrAbove == oracle_.begin() ? Beside(key)
                                        : std::prev(atOrAbove)->first;
  }

  // The next key up, or one below when there is none.
  static Key Beside(Key key) {
    key[1] = key[1] == kMax ? key[1] - 1 : key[1] + 1;
    return key;
  }

  // Mostly stored keys; the rest random ones and near misses of stored keys,
  // which land between neighbours.
  Key PickKey() {
    uint64_t kind = rng_() % 10;
    if (kind >= 6 && kind < 9) return RandomKey();
    return kind == 9 ? Beside(StoredKey()) : StoredKey();
  }

  // The pool holds every key ever added; keys deleted since are dropped
  // when drawn.
  Key StoredKey() {
    while (!pool_.empty()) {
      size_t index = size_t(rng_() % pool_.size());
      if (oracle_.contains(pool_[index])) return pool_[index];
      pool_[index] = pool_.back();
      pool_.pop_back();
    }
    return RandomKey();
  }

  std::string Where(const Key& key) const {
    std::ostringstream text;
    text << Where() << ", key {" << key[0] << "," << key[1] << "}";
    return text.str();
  }

  std::string Where() const {
    std::ostringstream text;
    text << "session " << session_ << " (mode " << (mode_ ? char(mode_) : '-')
         << "), step " << step_ << ", " << oracle_.size() << " records";
    return text.str();
  }

  std::string path_;
  std::mt19937_64 rng_;
  KeyRange range_;
  std::discrete_distribution<int> steps_;
  VrnDatabase db_{};
  int mode_ = 0;
  Oracle oracle_;
  std::vector<Key> pool_;
  Key cursor_{};
  Key last_{};
  int session_ = 0;
  int step_ = 0;
};

enum class Order { kRandom, kAscending, kDescending, kRuns };

// `keys` arrive sorted; runs are stretches of neighbours, each kept in
// order or reversed, the stretches shuffled.
void Arrange(std::vector<Key>& keys, Order order, std::mt19937_64& rng) {
  switch (order) {
    case Order::kAscending:
      return;
    case Order::kDescending:
      return std::reverse(keys.begin(), keys.end());
    case Order::kRandom:
      return std::shuffle(keys.begin(), keys.end(), rng);
    case Order::kRuns:
      break;
  }
  std::vector<std::vector<Key>> runs;
  for (size_t start = 0; start < keys.size();) {
    size_t length = std::min(keys.size() - start, size_t(1 + rng() % 500));
    runs.emplace_back(keys.begin() + ptrdiff_t(start),
                      keys.begin() + ptrdiff_t(start + length));
    if (rng() % 2) std::reverse(runs.back().begin(), runs.back().end());
    start += length;
  }
  std::shuffle(runs.begin(), runs.end(), rng);
  keys.clear();
  for (const auto& run : runs) keys.insert(keys.end(), run.begin(), run.end());
}

// One main change per key, each followed by a read beside it and about one
// in four by a random step of any kind.
template <typename Change>
void ChangeEach(OracleRun& run, const std::vector<Key>& keys, Change change) {
  for (const Key& key : keys) {
    change(key);
    if (testing::Test::HasFatalFailure()) return;
    run.StepBesideLast();
    if (testing::Test::HasFatalFailure()) return;
    if (run.rng()() % 4 == 0) run.RandomStep();
    if (testing::Test::HasFatalFailure()) return;
  }
}

void RandomSteps(OracleRun& run, int count) {
  for (int i = 0; i < count && !testing::Test::HasFatalFailure(); ++i) {
    run.RandomStep();
  }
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
  OracleRun run(dbPath(), seed, kWideRange, 0);
  auto add = [&run](const Key& key) { run.Add(key); };
  auto remove = [&run](const Key& key) { run.Delete(key); };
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
  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_TRUNCATE));
  ASSERT_NO_FATAL_FAILURE(ChangeEach(run, arranged(keys), add));
  ASSERT_NO_FATAL_FAILURE(run.Close());

  // Read-only: every change is refused and nothing moves.
  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_READ));
  ASSERT_NO_FATAL_FAILURE(RandomSteps(run, 5000));
  ASSERT_NO_FATAL_FAILURE(run.Close());

  keys = arranged(run.StoredKeys());
  keys.resize(keys.size() * 9 / 10);
  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_WRITE));
  ASSERT_NO_FATAL_FAILURE(ChangeEach(run, keys, remove));
  ASSERT_NO_FATAL_FAILURE(run.Close());

  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_WRITE));
  ASSERT_NO_FATAL_FAILURE(ChangeEach(run, arranged(keys), add));
  ASSERT_NO_FATAL_FAILURE(run.Close());

  // Down to nothing by deletes alone, the last ones with no step between,
  // so that the root collapses level by level to an empty tree.
  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_WRITE));
  ASSERT_NO_FATAL_FAILURE(ChangeEach(run, arranged(run.StoredKeys()), remove));
  for (const Key& key : run.StoredKeys()) ASSERT_NO_FATAL_FAILURE(remove(key));
  ASSERT_NO_FATAL_FAILURE(RandomSteps(run, 2000));
  ASSERT_NO_FATAL_FAILURE(run.Close());

  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_WRITE));
  ASSERT_NO_FATAL_FAILURE(ChangeEach(run, arranged(keys), add));
  ASSERT_NO_FATAL_FAILURE(run.Close());
  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_TRUNCATE));
  ASSERT_NO_FATAL_FAILURE(RandomSteps(run, 2000));
  ASSERT_NO_FATAL_FAILURE(run.Close());
  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_READ));
  ASSERT_NO_FATAL_FAILURE(run.Close());
}

// Names a parameterised case after its `name` field.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(KeyOrders, OracleScenarioTest,
                         testing::ValuesIn(kScenarios), CaseName<Scenario>);

struct ChurnCase {
  const char* name;
  const char* cacheSize;
};

class OracleChurnTest : public StoreTest,
                        public testing::WithParamInterface<ChurnCase> {};

// Many short sessions in random modes over a few thousand possible keys: the
// tree keeps splitting and merging near its edges, and every kind of step
// meets both stored and missing keys.
TEST_P(OracleChurnTest, ShortSessionsInEveryMode) {
  CacheSizeSetting cache(GetParam().cacheSize);
  uint64_t seed = TestSeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  OracleRun run(dbPath(), seed, kNarrowRange, 1);
  constexpr int kSessions = 100;
  constexpr int kStepsPerSession = 3000;
  const int modes[10] = {'T', 'R', 'R', 'R', 'W', 'W', 'W', 'W', 'W', 'W'};
  for (int session = 0; session < kSessions; ++session) {
    int mode = session == 0 ? 'T' : modes[run.rng()() % 10];
    ASSERT_NO_FATAL_FAILURE(run.Open(mode));
    ASSERT_NO_FATAL_FAILURE(RandomSteps(run, kStepsPerSession));
    ASSERT_NO_FATAL_FAILURE(run.Close());
  }
  ASSERT_NO_FATAL_FAILURE(run.Open(VRN_MODE_READ));
  ASSERT_NO_FATAL_FAILURE(run.Close());
}

const ChurnCase kChurnCases[] = {{"DefaultCache", nullptr},
                                 {"TinyCache", kTinyCache}};

INSTANTIATE_TEST_SUITE_P(Caches, OracleChurnTest,
                         testing::ValuesIn(kChurnCases), CaseName<ChurnCase>);

}  // namespace
}  // namespace varnel_test
