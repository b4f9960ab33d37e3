// One transaction far larger than the page cache, in a process whose private
// memory is capped a little above the cache's budget: the store must write
// its changed pages out and read them back instead of holding them all.
// RLIMIT_DATA counts the heap and private mappings but not the shared
// mapping of the file, so the committed pages the store reads through it
// are free, as they are meant to be.

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "store_harness.h"

namespace varnel_test {
namespace {

constexpr uint32_t kRecords = 1000000;
constexpr const char* kBudget = "8M";
constexpr uint64_t kBudgetBytes = uint64_t(8) << 20;
// Room for the cache's bookkeeping, and for the pages one call holds above
// the budget before they are written out.
constexpr uint64_t kSlack = uint64_t(6) << 20;

// The child's exit statuses, so that the parent can say what went wrong.
enum ChildResult { kDone, kNoLimit, kAddFailed, kCloseFailed, kBadContents };

// Record i: keys in an order unrelated to i (an odd multiplier permutes the
// 32-bit integers), data derived from the key.
Key KeyOf(uint32_t i) { return {int32_t(i * 2654435761u), int32_t(i)}; }
Data DataOf(const Key& key) { return {key[0], -int64_t(key[1])}; }

uint64_t PrivateBytesInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0)
      return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  return 0;
}

bool LimitPrivateMemory(uint64_t bytes) {
  rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_DATA, &limit) == 0;
}

int AddAllInOneTransaction(const std::string& path) {
  setenv("VARNEL_CACHE_SIZE", kBudget, 1);
  uint64_t inUse = PrivateBytesInUse();
  if (inUse == 0 || !LimitPrivateMemory(inUse + kBudgetBytes + kSlack))
    return kNoLimit;
  VrnDatabase db{};
  if (OpenStore(&db, path, VRN_MODE_TRUNCATE) != VRN_OK) return kAddFailed;
  for (uint32_t i = 0; i < kRecords; ++i) {
    Key key = KeyOf(i);
    Data data = DataOf(key);
    if (VrnAddRecord(&db, key.data(), data.data()) != VRN_OK) {
      VrnClose(&db);
      return kAddFailed;
    }
  }
  if (VrnClose(&db) != VRN_OK) return kCloseFailed;
  // Read back under the same limit: every record, in order, with its data.
  if (OpenStore(&db, path, VRN_MODE_READ) != VRN_OK) return kBadContents;
  int rc = VrnVerifyContents(&db, 1);
  Key key{};
  Data data{};
  uint32_t found = 0;
  for (int first = 1; rc == VRN_OK; first = 0) {
    Key previous = key;
    rc = VrnGetNextMinRecord(&db, key.data(), data.data(), first);
    if (rc != VRN_OK) break;
    if ((!first && !(previous < key)) || data != DataOf(key)) rc = -1;
    ++found;
  }
  VrnClose(&db);
  return rc == VRN_NO_MORE && found == kRecords ? kDone : kBadContents;
}

class MemoryLimitTest : public StoreTest {};

TEST_F(MemoryLimitTest, HugeTransactionStaysInsideTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory and maps its own";
#endif
  pid_t child = StartChild([this] { return AddAllInOneTransaction(dbPath()); });
  ASSERT_GT(child, 0);
  int status = WaitChild(child);
  ASSERT_TRUE(WIFEXITED(status))
      << "the child died, signal "
      << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), kDone)
      << "1 no limit could be set, 2 an add failed, 3 the close failed, "
         "4 the records read back are wrong";
}

}  // namespace
}  // namespace varnel_test
