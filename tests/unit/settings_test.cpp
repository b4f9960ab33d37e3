// The cache budget that VARNEL_CACHE_SIZE sets: what is taken, what is
// refused, and that an open refuses to start under a refused value.

#include "settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "varnel.h"

namespace {

// Tests the cache budget setting at two levels. A table of texts goes straight to ParseCacheSize,
// which must report whether it took the text and write the byte count only when it did. Then whole
// opens run with the environment variable set, first to a refused value and then to an accepted
// one. The environment belongs to the process, so the second test clears the variable before it
// ends.
TEST(CacheSize, ParsesBytesWithBinarySuffixes) {
  struct Case {
    const char* text;
    bool taken;
    size_t bytes;
  };
  const Case cases[] = {
      {"4096", true, 4096},
      {"32K", true, 32 << 10},
      {"32k", true, 32 << 10},
      {"64M", true, size_t(64) << 20},
      {"2G", true, size_t(2) << 30},
      {"1024G", true, size_t(1) << 40},
      {"4095", false, 0},  // less than a page
      {"0", false, 0},
      {"", false, 0},
      {"M", false, 0},
      {"-1M", false, 0},
      {" 64M", false, 0},
      {"64M ", false, 0},
      {"64MB", false, 0},
      {"64T", false, 0},
      {"1.5G", false, 0},
      {"1025G", false, 0},  // past the largest budget
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // A count that no case expects, so that a refused text which still wrote its output shows up.
    size_t bytes = 12345;
    EXPECT_EQ(varnel::ParseCacheSize(c.text, &bytes), c.taken)
        << '"' << c.text << '"';
    EXPECT_EQ(bytes, c.taken ? c.bytes : 12345) << '"' << c.text << '"';
  }
}

TEST(CacheSize, OpenRefusesABadSettingAndCreatesNothing) {
  char folder[] = "/tmp/varnel-settings-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/test.dbf";
  setenv(varnel::kCacheSizeVariable, "lots", 1);
  VrnDatabase db{};
  EXPECT_EQ(VrnOpen(&db, path.c_str(), VRN_MODE_TRUNCATE, 1, 2, 3, 4, 5, 6, 7),
            VRN_BAD_ARGUMENT);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the open created the file";
  // The same call succeeds once the value is good, so the refusal above came from the setting.
  setenv(varnel::kCacheSizeVariable, "1M", 1);
  EXPECT_EQ(VrnOpen(&db, path.c_str(), VRN_MODE_TRUNCATE, 1, 2, 3, 4, 5, 6, 7),
            VRN_OK);
  EXPECT_EQ(VrnClose(&db), VRN_OK);
  unsetenv(varnel::kCacheSizeVariable);
  std::remove(path.c_str());
  rmdir(folder);
}

}  // namespace
