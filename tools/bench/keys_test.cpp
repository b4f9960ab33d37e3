// The bijections under the benchmark: a shuffle that repeated or skipped a
// position would read some records twice and others never, and still report
// no mismatch.

#include "keys.h"

#include <vector>

#include "gtest/gtest.h"

namespace varnel_bench {
namespace {

TEST(Shuffle, VisitsEveryPositionOnceAtSizesAroundPowersOfTwo) {
  for (uint64_t size : {1, 2, 3, 5, 63, 64, 65, 1000, 4097}) {
    for (uint64_t seed : {0, 1, 99}) {
      Shuffle order(size, seed);
      std::vector<int> seen(size);
      for (uint64_t position = 0; position < size; ++position) {
        uint64_t value = order.At(position);
        ASSERT_LT(value, size) << "size " << size << " seed " << seed;
        ++seen[value];
      }
      for (uint64_t value = 0; value < size; ++value)
        ASSERT_EQ(seen[value], 1) << "size " << size << " value " << value;
    }
  }
}

TEST(KeySpace, LeadsEveryKeyBackToItsIndexInBothLayouts) {
  const uint64_t indices[] = {0,
                              1,
                              2,
                              999,
                              1000,
                              123456789,
                              kFirstMissingIndex - 1,
                              kFirstMissingIndex,
                              kFirstMissingIndex + 7,
                              ~uint64_t{0}};
  for (Layout layout : {Layout::kAscending, Layout::kScattered}) {
    KeySpace keys(layout, 1000, 5);
    for (uint64_t index : indices)
      EXPECT_EQ(keys.IndexOf(keys.KeyOf(index)), index) << index;
  }
}

// Ascending keys must rise in the stores' order and reach both ends of each
// signed half.
TEST(KeySpace, AscendingKeysRiseAcrossTheWholeRange) {
  const uint64_t span = 1000;
  KeySpace keys(Layout::kAscending, span, 0);
  for (uint64_t index = 1; index < span; ++index) {
    ASSERT_LT(OrdinalOf(keys.KeyOf(index - 1)), OrdinalOf(keys.KeyOf(index)))
        << index;
  }
  EXPECT_EQ(keys.KeyOf(0)[0], INT32_MIN);
  EXPECT_GT(keys.KeyOf(span - 1)[0], INT32_MAX - INT32_MAX / 256);
}

TEST(Data, AreRecognisedOnlyForTheirKeyAndGeneration) {
  Key key{-3, 4};
  Data data = DataOf(key, 6);
  EXPECT_EQ(GenerationOf(key, data), 6);
  EXPECT_EQ(GenerationOf(Key{-3, 5}, data), -1);
  EXPECT_EQ(GenerationOf(key, Data{data[0], 5}), -1);
  EXPECT_EQ(GenerationOf(key, Data{data[0] ^ 1, 6}), -1);
}

}  // namespace
}  // namespace varnel_bench
