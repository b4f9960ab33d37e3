// keys.cpp: bijections built from steps that are each invertible (adding a
// constant, multiplying by an odd number, xor with a right shift), so that
// no two indices ever share a key and every key leads back to its index.

#include "keys.h"

#include <algorithm>
#include <bit>

namespace varnel_bench {

namespace {

constexpr uint64_t kSignBits = 0x8000000080000000u;
constexpr uint64_t kMultiplierA = 0xbf58476d1ce4e5b9u;
constexpr uint64_t kMultiplierB = 0x94d049bb133111ebu;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15u;

// Each Newton step doubles the correct low bits; an odd number is its own
// inverse to three bits, and five steps reach 96.
uint64_t InverseOf(uint64_t odd) {
  uint64_t inverse = odd;
  for (int step = 0; step < 5; ++step) inverse *= 2 - odd * inverse;
  return inverse;
}

uint64_t UndoShiftXor(uint64_t value, int shift) {
  uint64_t original = value;
  for (int bits = shift; bits < 64; bits += shift) {
    original = value ^ (original >> shift);
  }
  return original;
}

uint64_t Scatter(uint64_t value, uint64_t seed) {
  value ^= seed;
  value ^= value >> 31;
  value *= kMultiplierA;
  value ^= value >> 27;
  value *= kMultiplierB;
  value ^= value >> 33;
  return value;
}

uint64_t Gather(uint64_t value, uint64_t seed) {
  value = UndoShiftXor(value, 33);
  value *= InverseOf(kMultiplierB);
  value = UndoShiftXor(value, 27);
  value *= InverseOf(kMultiplierA);
  value = UndoShiftXor(value, 31);
  return value ^ seed;
}

}  // namespace

Shuffle::Shuffle(uint64_t size, uint64_t seed) : size_(size), seed_(seed) {
  int bits = size <= 1 ? 0 : 64 - std::countl_zero(size - 1);
  mask_ = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  shift_ = std::max(1, (bits + 1) / 2);
}

uint64_t Shuffle::Scramble(uint64_t value) const {
  value = (value + seed_) & mask_;
  value = (value * kMultiplierA) & mask_;
  value ^= value >> shift_;
  value = (value * kMultiplierB) & mask_;
  value ^= value >> shift_;
  return value;
}

// Cycle walking: Scramble permutes the enclosing power of two, and following
// it until the walk comes back under `size` permutes [0, size). The power is
// below twice the size, so a walk takes two steps on average.
uint64_t Shuffle::At(uint64_t position) const {
  uint64_t value = position;
  do {
    value = Scramble(value);
  } while (value >= size_);
  return value;
}

KeySpace::KeySpace(Layout layout, uint64_t span, uint64_t seed)
    : layout_(layout),
      stride_((~uint64_t{0} / std::max<uint64_t>(span, 1)) | 1),
      inverseStride_(InverseOf(stride_)),
      seed_(seed) {}

Key KeySpace::KeyOf(uint64_t index) const {
  uint64_t ordinal =
      layout_ == Layout::kAscending ? index * stride_ : Scatter(index, seed_);
  return KeyOfOrdinal(ordinal);
}

uint64_t KeySpace::IndexOf(const Key& key) const {
  uint64_t ordinal = OrdinalOf(key);
  return layout_ == Layout::kAscending ? ordinal * inverseStride_
                                       : Gather(ordinal, seed_);
}

Data DataOf(const Key& key, int64_t generation) {
  uint64_t mixed =
      Scatter(OrdinalOf(key) + uint64_t(generation) * kGolden, kGolden);
  return {int64_t(mixed), generation};
}

int64_t GenerationOf(const Key& key, const Data& data) {
  int64_t generation = data[1];
  if (generation < 0 || DataOf(key, generation) != data) return -1;
  return generation;
}

uint64_t OrdinalOf(const Key& key) {
  uint64_t joined = uint64_t(uint32_t(key[0])) << 32 | uint32_t(key[1]);
  return joined ^ kSignBits;
}

Key KeyOfOrdinal(uint64_t ordinal) {
  uint64_t joined = ordinal ^ kSignBits;
  return {int32_t(uint32_t(joined >> 32)), int32_t(uint32_t(joined))};
}

uint64_t Random::Next() {
  state_ += kGolden;
  return Scatter(state_, 0);
}

}  // namespace varnel_bench
