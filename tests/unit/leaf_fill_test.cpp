// How full splits leave the pages, read from the verifier's statistics
// after inserts in the orders that matter: runs in either direction, the
// driver's two runs that grow apart from each key[0]'s middle, runs that
// end against a neighbour's full page, and random order.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "database.h"
#include "gtest/gtest.h"
#include "varnel.h"

namespace {

using Key = std::array<int32_t, 2>;

constexpr int32_t kLayout[varnel::kLayoutCount] = {6, 2, 0, 7, 4, 0, 0};
constexpr int kRunLength = 20000;  // over a hundred leaves, two levels
// Enough key[0] values for the leaves' parents to split a few times.
constexpr int32_t kGroups = 60;

std::vector<Key> Ascending() {
  std::vector<Key> keys;
  for (int32_t i = 0; i < kRunLength; ++i) keys.push_back({i / 1000, i % 1000});
  return keys;
}

std::vector<Key> Descending() {
  std::vector<Key> keys = Ascending();
  std::reverse(keys.begin(), keys.end());
  return keys;
}

// The driver's order at a smaller scale: key[0] = ±i, and key[1] = ±j with
// the sign flipping at every step, so that under each key[0] one run climbs
// from the middle and one descends from it, their inserts interleaved.
std::vector<Key> DriverOrder() {
  std::vector<Key> keys;
  int sign = 1;
  for (int32_t i = 1; i <= kGroups; ++i) {
    sign = -sign;
    int32_t high = i * sign;
    for (int32_t j = 1; j <= 1000; ++j) {
      sign = -sign;
      keys.push_back({high, j * sign});
    }
  }
  return keys;
}

// Runs of 1 to 500 neighbouring keys, each ascending or descending, in
// random order: most runs end against a neighbour's page, many at its
// first or last record.
std::vector<Key> ShuffledRuns() {
  std::mt19937_64 rng(11);
  std::vector<std::vector<Key>> runs;
  for (int32_t start = 0; start < 4 * kRunLength;) {
    int32_t length = int32_t(1 + rng() % 500);
    std::vector<Key> run;
    for (int32_t i = start; i < start + length; ++i) run.push_back({i, -i});
    if (rng() % 2) std::reverse(run.begin(), run.end());
    runs.push_back(run);
    start += length;
  }
  std::shuffle(runs.begin(), runs.end(), rng);
  std::vector<Key> keys;
  for (const auto& run : runs) keys.insert(keys.end(), run.begin(), run.end());
  return keys;
}

std::vector<Key> RandomOrder() {
  std::vector<Key> keys = Ascending();
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(5));
  return keys;
}

struct FillCase {
  const char* name;
  std::function<std::vector<Key>()> keys;
  double minimumFill;
};

// Runs leave full pages behind them. The driver's order leaves a part
// page only where a key[0]'s records meet the next one's; a split at one
// run's insert point used to leave such part pages under every key[0]
// (fill 0.845), and their parents split off part pages of new leaves
// (6 branches where 4 do). Runs ending at a full page's first or last
// record each took a page of their own (fill 0.07). Random order fills
// about ln 2.
const FillCase kCases[] = {
    {"Ascending", Ascending, 0.99},
    {"Descending", Descending, 0.99},
    {"DriverOrder", DriverOrder, 0.95},
    {"ShuffledRuns", ShuffledRuns, 0.75},
    {"RandomOrder", RandomOrder, 0.65},
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

class LeafFillTest : public testing::TestWithParam<FillCase> {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/varnel-fill-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/test.dbf";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(folder_.c_str());
  }

  std::string folder_;
  std::string path_;
};

TEST_P(LeafFillTest, LeavesStayFull) {
  const FillCase& c = GetParam();
  std::vector<Key> keys = c.keys();
  std::unique_ptr<varnel::Database> db;
  ASSERT_EQ(varnel::Database::Open(varnel::PosixFileSystem(), path_.c_str(),
                                   VRN_MODE_TRUNCATE, kLayout, &db),
            VRN_OK);
  const int64_t data[2] = {1, 2};
  for (const Key& key : keys) ASSERT_EQ(db->Add(key.data(), data), VRN_OK);
  varnel::TreeStats stats;
  ASSERT_EQ(db->Verify(&stats), VRN_OK) << db->problem();
  EXPECT_EQ(stats.records, keys.size());
  EXPECT_GE(stats.leafFill, c.minimumFill) << stats.leaves << " leaves";
  // Branches, the root aside, hold at least half their capacity on average.
  uint32_t half = varnel::kBranchCapacity / 2;
  EXPECT_LE(stats.branches, 1 + (stats.leaves + half - 1) / half)
      << stats.leaves << " leaves";
  EXPECT_EQ(db->Close(), VRN_OK);
}

std::string CaseName(const testing::TestParamInfo<FillCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(InsertOrders, LeafFillTest, testing::ValuesIn(kCases),
                         CaseName);

}  // namespace
