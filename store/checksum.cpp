#include "checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
#endif

namespace varnel {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78;  // Castagnoli, reflected

// The register holds a polynomial reflected: bit 31 is x^0, bit 0 is x^31.
// Multiplying by x moves every term one bit down, and x^32 folds back as P.
constexpr uint32_t MultiplyByX(uint32_t crc) {
  return (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
}

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = MultiplyByX(crc);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Portable(uint32_t crc, const unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    crc = kTable[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// Three streams of crc32 hide its latency of three cycles. A chunk of three
// long blocks covers a page's checksummed 4092 bytes but for 12; the short
// blocks serve what is left of longer inputs and inputs of a few hundred.
constexpr size_t kLongBlock = 1360;
constexpr size_t kShortBlock = 128;

// x^exponent mod P, reflected as the register holds it.
constexpr uint32_t PowerOfX(size_t exponent) {
  uint32_t power = 0x80000000;  // x^0
  for (; exponent > 0; --exponent) power = MultiplyByX(power);
  return power;
}

// The carry-less product of two reflected 32-bit values is their product
// times x as a reflected 64-bit word, and crc32 of a word multiplies it by
// x^32 mod P: so shifting over n bytes multiplies by x^(8n - 33) first.
template <size_t kBytes>
constexpr uint32_t kShiftFactor = PowerOfX(8 * kBytes - 33);

uint64_t Load64(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

__attribute__((target("sse4.2"))) uint32_t OneStream(uint32_t crc,
                                                     const unsigned char* bytes,
                                                     size_t length) {
  uint64_t wide = crc;
  for (; length >= 8; bytes += 8, length -= 8)
    wide = _mm_crc32_u64(wide, Load64(bytes));
  crc = uint32_t(wide);
  for (; length > 0; ++bytes, --length) crc = _mm_crc32_u8(crc, *bytes);
  return crc;
}

// The register as kBytes zero bytes more would leave it: crc * x^(8 kBytes).
template <size_t kBytes>
__attribute__((target("sse4.2,pclmul"))) uint32_t ShiftOverZeros(uint32_t crc) {
  const __m128i product = _mm_clmulepi64_si128(
      _mm_cvtsi32_si128(static_cast<int>(crc)),
      _mm_cvtsi32_si128(static_cast<int>(kShiftFactor<kBytes>)), 0);
  return uint32_t(_mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(product))));
}

// The register after three adjacent kBlock-byte blocks. The register is
// linear, so the blocks after the first start from zero and the first two
// are shifted over the bytes that follow them.
template <size_t kBlock>
__attribute__((target("sse4.2,pclmul"))) uint32_t Chunk(
    uint32_t crc, const unsigned char* bytes) {
  static_assert(kBlock % 8 == 0, "blocks are whole 8-byte steps");
  uint64_t first = crc, second = 0, third = 0;
  for (size_t i = 0; i < kBlock; i += 8) {
    first = _mm_crc32_u64(first, Load64(bytes + i));
    second = _mm_crc32_u64(second, Load64(bytes + kBlock + i));
    third = _mm_crc32_u64(third, Load64(bytes + 2 * kBlock + i));
  }
  return ShiftOverZeros<2 * kBlock>(uint32_t(first)) ^
         ShiftOverZeros<kBlock>(uint32_t(second)) ^ uint32_t(third);
}

// Runs as many whole chunks as fit and returns the bytes they consumed.
template <size_t kBlock>
__attribute__((target("sse4.2,pclmul"))) size_t Chunks(
    uint32_t& crc, const unsigned char* bytes, size_t length) {
  size_t done = 0;
  for (; length - done >= 3 * kBlock; done += 3 * kBlock)
    crc = Chunk<kBlock>(crc, bytes + done);
  return done;
}

__attribute__((target("sse4.2,pclmul"))) uint32_t ThreeStreams(
    uint32_t crc, const unsigned char* bytes, size_t length) {
  size_t done = Chunks<kLongBlock>(crc, bytes, length);
  done += Chunks<kShortBlock>(crc, bytes + done, length - done);
  return OneStream(crc, bytes + done, length - done);
}

bool HasCrcInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul");
  return has;
}
#endif

}  // namespace

uint32_t Crc32c(const void* data, size_t length) {
  return Crc32cExtend(0, data, length);
}

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (HasCrcInstruction()) {
    // Below one short chunk the split cannot pay, so short inputs skip it.
    if (length >= 3 * kShortBlock && HasCarrylessMultiply())
      return ~ThreeStreams(~crc, bytes, length);
    return ~OneStream(~crc, bytes, length);
  }
#endif
  return ~Portable(~crc, bytes, length);
}

uint32_t Crc32cPortable(const void* data, size_t length) {
  return ~Portable(~0u, static_cast<const unsigned char*>(data), length);
}

}  // namespace varnel
