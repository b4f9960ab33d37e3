// The page checksum: CRC-32C, the same on the crc32 instruction and without.

#include "checksum.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(Crc32c, MatchesPublishedCheckValues) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"a", 0xc1d04330},
      {"123456789", 0xe3069283},
      {std::string(32, '\0'), 0x8a9136aa},
      {std::string(32, '\xff'), 0x62a8ab43},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varnel::Crc32c(c.input.data(), c.input.size()), c.crc)
        << '"' << c.input << '"';
    EXPECT_EQ(varnel::Crc32cPortable(c.input.data(), c.input.size()), c.crc)
        << '"' << c.input << '"';
  }
}

// The fast path's chunks: three blocks of 128 or of 1360 bytes.
constexpr size_t kShortChunk = 3 * 128, kLongChunk = 3 * 1360;
constexpr size_t kLongest = 20000;

// Every length up to a few short chunks; one byte short of, at and one byte
// past each end of chunks, short and long, alone and in sequence; the page
// checksum's 4092; and a few long lengths at random.

std::vector<size_t> LengthsToCheck(std::mt19937& random) {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 1200; ++length) lengths.push_back(length);
  for (size_t longChunks = 0; longChunks <= 3; ++longChunks) {
    for (size_t shortChunks = 0; shortChunks <= 3; ++shortChunks) {
      const size_t boundary =
          longChunks * kLongChunk + shortChunks * kShortChunk;
      if (boundary > 0)
        lengths.insert(lengths.end(), {boundary - 1, boundary, boundary + 1});
    }
  }
  lengths.insert(lengths.end(), {4092, 4096});
  std::uniform_int_distribution<size_t> longLength(1201, kLongest);
  for (int i = 0; i < 5; ++i) lengths.push_back(longLength(random));
  return lengths;
}

// Random bytes, and all-zero and all-0xff buffers, in which the three blocks
// of a chunk read alike and only the shifts that join them set them apart.
TEST(Crc32c, FastPathAgreesWithPortableAtEveryLengthAndOffset) {
  std::mt19937 random(7);
  const std::vector<size_t> lengths = LengthsToCheck(random);
  const size_t size = kLongest + 8;
  std::vector<unsigned char> randomBytes(size);
  for (unsigned char& byte : randomBytes)
    byte = static_cast<unsigned char>(random());
  const std::vector<unsigned char> buffers[] = {
      randomBytes, std::vector<unsigned char>(size, 0x00),
      std::vector<unsigned char>(size, 0xff)};
  for (const std::vector<unsigned char>& bytes : buffers) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t length : lengths)
        ASSERT_EQ(varnel::Crc32c(bytes.data() + offset, length),
                  varnel::Crc32cPortable(bytes.data() + offset, length))
            << "first byte " << int(bytes[0]) << ", offset " << offset
            << ", length " << length;
    }
  }
}

// A stream summed in pieces of any size, short and long, on either path,
// comes to the checksum of the whole.
TEST(Crc32c, ExtendingPieceByPieceGivesTheWholeChecksum) {
  std::mt19937 random(9);
  std::vector<unsigned char> bytes(3 * kLongest);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  const uint32_t whole = varnel::Crc32c(bytes.data(), bytes.size());
  for (size_t piece : {size_t{1}, size_t{7}, kShortChunk + 5, kLongest}) {
    uint32_t crc = 0;
    for (size_t at = 0; at < bytes.size(); at += piece)
      crc = varnel::Crc32cExtend(crc, bytes.data() + at,
                                 std::min(piece, bytes.size() - at));
    EXPECT_EQ(crc, whole) << "pieces of " << piece;
  }
}

}  // namespace
