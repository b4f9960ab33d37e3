// keys.h: the records a benchmark run stores, derived rather than remembered.
//
// Every record is named by an index. A KeySpace maps indices one to one onto
// the 2^64 keys, so a run of 10^9 records needs no table of them, and maps a
// key back to its index, so a traversal can tell a stored key from a stray
// one. A record's data derive from its key and a generation number that the
// workload which last wrote it chose: a reader checks them against the key
// alone.
#ifndef VARNEL_TOOLS_BENCH_KEYS_H
#define VARNEL_TOOLS_BENCH_KEYS_H

#include <array>
#include <cstdint>

namespace varnel_bench {

using Key = std::array<int32_t, 2>;
using Data = std::array<int64_t, 2>;

// Indices at or above this are never stored: they name the missing keys.
constexpr uint64_t kFirstMissingIndex = uint64_t{1} << 63;

// A shuffled order of the positions [0, size): At is a bijection of that
// range, the same for the same size and seed.
class Shuffle {
 public:
  Shuffle(uint64_t size, uint64_t seed);
  uint64_t At(uint64_t position) const;

 private:
  uint64_t Scramble(uint64_t value) const;

  uint64_t size_;
  uint64_t mask_;
  int shift_;
  uint64_t seed_;
};

enum class Layout {
  kAscending,  // index order is key order, spread over the whole key range
  kScattered,  // keys in no order, spread over the whole key range
};

class KeySpace {
 public:
  // `span` is the number of records the fill stores: ascending keys are
  // spaced so that indices [0, span) cover the whole range.
  KeySpace(Layout layout, uint64_t span, uint64_t seed);

  Key KeyOf(uint64_t index) const;
  uint64_t IndexOf(const Key& key) const;

 private:
  Layout layout_;
  uint64_t stride_;  // odd, so that multiplying by it is a bijection
  uint64_t inverseStride_;
  uint64_t seed_;
};

Data DataOf(const Key& key, int64_t generation);

// The generation that `data` claim, if they are the data of `key` in some
// generation; -1 otherwise.
int64_t GenerationOf(const Key& key, const Data& data);

// The key order that the interface's stores share: (key[0], key[1]), each
// signed, as one unsigned number.
uint64_t OrdinalOf(const Key& key);
Key KeyOfOrdinal(uint64_t ordinal);

// A small fast generator for the random choices of the mixed workload.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  uint64_t Below(uint64_t bound) { return bound ? Next() % bound : 0; }

 private:
  uint64_t state_;
};

}  // namespace varnel_bench

#endif  // VARNEL_TOOLS_BENCH_KEYS_H
