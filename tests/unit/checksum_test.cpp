// The page checksum: CRC-32C, the same on the crc32 instruction and without.

#include "checksum.h"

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

// Every length and alignment around the 8-byte steps of the fast path.
TEST(Crc32c, FastPathAgreesWithPortableAtEveryLengthAndOffset) {
  std::mt19937 random(7);
  std::vector<unsigned char> bytes(4096 + 16);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 72; ++length)
      ASSERT_EQ(varnel::Crc32c(bytes.data() + offset, length),
                varnel::Crc32cPortable(bytes.data() + offset, length))
          << "offset " << offset << ", length " << length;
  }
  EXPECT_EQ(varnel::Crc32c(bytes.data() + 4, 4092),
            varnel::Crc32cPortable(bytes.data() + 4, 4092));
}

}  // namespace
