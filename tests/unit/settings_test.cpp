// The settings read from the environment at every open, VARNEL_CACHE_SIZE
// and VARNEL_LOCK_WAIT: what is taken, what is refused, and that an open
// refuses to start under a refused value.

#include "settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "varnel.h"

namespace {

constexpr const char* kRefused = "refused";

// What the parser of `variable` makes of `text`, in words: the bytes or
// the milliseconds taken, "forever", or kRefused with the output untouched.
std::string Parsed(const char* variable, const char* text) {
  if (std::strcmp(variable, varnel::kCacheSizeVariable) == 0) {
    size_t bytes = 12345;
    bool taken = varnel::ParseCacheSize(text, &bytes);
    if (!taken) return bytes == 12345 ? kRefused : "refused, but changed";
    return std::to_string(bytes);
  }
  varnel::LockWait wait{12345, false};
  bool taken = varnel::ParseLockWait(text, &wait);
  if (!taken) {
    bool untouched = wait.milliseconds == 12345 && !wait.forever;
    return untouched ? kRefused : "refused, but changed";
  }
  if (wait.forever) return wait.milliseconds == 0 ? "forever" : "forever?";
  return std::to_string(wait.milliseconds) + " ms";
}

TEST(Settings, ParseTheirValuesAndNothingElse) {
  struct Case {
    const char* variable;
    const char* text;
    const char* parsed;
  };
  const char* cache = varnel::kCacheSizeVariable;
  const char* wait = varnel::kLockWaitVariable;
  const Case cases[] = {
      {cache, "4096", "4096"},
      {cache, "32K", "32768"},
      {cache, "32k", "32768"},
      {cache, "64M", "67108864"},
      {cache, "2G", "2147483648"},
      {cache, "1024G", "1099511627776"},
      {cache, "4095", kRefused},  // less than a page
      {cache, "0", kRefused},
      {cache, "", kRefused},
      {cache, "M", kRefused},
      {cache, "-1M", kRefused},
      {cache, " 64M", kRefused},
      {cache, "64M ", kRefused},
      {cache, "64MB", kRefused},
      {cache, "64T", kRefused},
      {cache, "1.5G", kRefused},
      {cache, "1025G", kRefused},  // past the largest budget
      {cache, "99999999999999999999999", kRefused},
      {wait, "0", "0 ms"},
      {wait, "1", "1 ms"},
      {wait, "2500", "2500 ms"},
      {wait, "007", "7 ms"},
      {wait, "31536000000", "31536000000 ms"},  // a year
      {wait, "forever", "forever"},
      {wait, "31536000001", kRefused},  // past a year
      {wait, "99999999999999999999999", kRefused},
      {wait, "", kRefused},
      {wait, "-1", kRefused},
      {wait, " 10", kRefused},
      {wait, "10 ", kRefused},
      {wait, "10ms", kRefused},
      {wait, "1s", kRefused},
      {wait, "1.5", kRefused},
      {wait, "Forever", kRefused},
      {wait, "forever ", kRefused},
      {wait, "infinite", kRefused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Parsed(c.variable, c.text), c.parsed)
        << c.variable << "=\"" << c.text << '"';
}

// Each setting refused makes every mode's open fail before it touches the
// file: T creates nothing, and R and W leave an existing file alone.
TEST(Settings, OpenRefusesABadSettingAndCreatesNothing) {
  char folder[] = "/tmp/varnel-settings-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/test.dbf";
  const std::string other = std::string(folder) + "/other.dbf";
  VrnDatabase db{};
  ASSERT_EQ(VrnOpen(&db, other.c_str(), VRN_MODE_TRUNCATE, 1, 2, 3, 4, 5, 6, 7),
            VRN_OK);
  ASSERT_EQ(VrnClose(&db), VRN_OK);
  struct Case {
    const char* variable;
    const char* bad;
    const char* good;
  };
  const Case cases[] = {
      {varnel::kCacheSizeVariable, "lots", "1M"},
      {varnel::kLockWaitVariable, "a while", "forever"},
  };
  for (const Case& c : cases) {
    setenv(c.variable, c.bad, 1);
    EXPECT_EQ(
        VrnOpen(&db, path.c_str(), VRN_MODE_TRUNCATE, 1, 2, 3, 4, 5, 6, 7),
        VRN_BAD_ARGUMENT)
        << c.variable;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the open created the file";
    for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE})
      EXPECT_EQ(VrnOpen(&db, other.c_str(), mode, 1, 2, 3, 4, 5, 6, 7),
                VRN_BAD_ARGUMENT)
          << c.variable << " in mode " << char(mode);
    setenv(c.variable, c.good, 1);
    EXPECT_EQ(
        VrnOpen(&db, path.c_str(), VRN_MODE_TRUNCATE, 1, 2, 3, 4, 5, 6, 7),
        VRN_OK)
        << c.variable;
    EXPECT_EQ(VrnClose(&db), VRN_OK);
    unsetenv(c.variable);
    std::remove(path.c_str());
  }
  std::remove(other.c_str());
  rmdir(folder);
}

}  // namespace
