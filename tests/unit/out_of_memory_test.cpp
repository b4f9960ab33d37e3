// Running out of memory in the middle of a change: the change reports
// VRN_NO_MEMORY, nothing after it commits, and the file keeps its last
// commit. The heap fails on purpose, at every allocation a change makes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "gtest/gtest.h"
#include "varnel.h"

namespace {

// Allocations left before the heap fails; negative when it never fails.
long allocationsLeft = -1;
// Allocations made, failed or not.
long allocationsMade = 0;

}  // namespace

// Out of line, all of them, so that the compiler does not pair the malloc
// and free inside them with the new and delete it sees inlined, and warn.
[[gnu::noinline]] void* operator new(size_t size) {
  ++allocationsMade;
  if (allocationsLeft == 0) throw std::bad_alloc();
  if (allocationsLeft > 0) --allocationsLeft;
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// The store's `new (std::nothrow)` fails on the same schedule, and its memory
// comes from malloc too, as the delete below frees it.
[[gnu::noinline]] void* operator new(size_t size,
                                     const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Arrays too (the cache's buffers, the page sets' blocks): a sanitizer
// replaces the library's array forms, which would then neither fail nor
// take their memory from malloc.
[[gnu::noinline]] void* operator new[](size_t size) {
  return operator new(size);
}

[[gnu::noinline]] void operator delete(void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, size_t) noexcept {
  std::free(memory);
}

namespace {

constexpr int kRecords = 3000;  // two levels, so changes copy a path

int Open(VrnDatabase* db, const std::string& path, int mode) {
  return VrnOpen(db, path.c_str(), mode, 1, 2, 3, 4, 5, 6, 7);
}

class OutOfMemory : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/varnel-oom-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/test.dbf";
  }
  void TearDown() override {
    allocationsLeft = -1;
    std::remove(path_.c_str());
    rmdir(folder_.c_str());
  }

  void Fill() {
    VrnDatabase db{};
    ASSERT_EQ(Open(&db, path_, 'T'), VRN_OK);
    for (int i = 0; i < kRecords; ++i) {
      int32_t key[2] = {i, -i};
      int64_t data[2] = {i, i};
      ASSERT_EQ(VrnAddRecord(&db, key, data), VRN_OK);
    }
    ASSERT_EQ(VrnClose(&db), VRN_OK);
  }

  // The file must verify and hold the records that Fill left.
  void ExpectFilled() {
    VrnDatabase db{};
    ASSERT_EQ(Open(&db, path_, 'R'), VRN_OK);
    EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_OK);
    int count = 0;
    int32_t key[2];
    int64_t data[2];
    for (int first = 1; VrnGetNextMinRecord(&db, key, data, first) == VRN_OK;
         first = 0)
      ++count;
    EXPECT_EQ(count, kRecords);
    EXPECT_EQ(VrnClose(&db), VRN_OK);
  }

  std::string folder_;
  std::string path_;
};

// Deleting the first record copies the path and merges; adding past the end
// of a fresh tree allocates new pages. Either fails at the n-th allocation.
TEST_F(OutOfMemory, AFailedChangeIsNeverCommitted) {
  int failures = 0;
  long made = 0;
  for (long n = 0; n < 400; ++n) {
    Fill();
    VrnDatabase db{};
    ASSERT_EQ(Open(&db, path_, 'W'), VRN_OK);
    int rc = VRN_OK;
    allocationsMade = 0;
    allocationsLeft = n;
    for (int i = 0; i < 200 && rc == VRN_OK; ++i) {
      int32_t key[2] = {i, -i};
      rc = VrnDeleteRecord(&db, key);
    }
    for (int i = 0; i < 400 && rc == VRN_OK; ++i) {
      int32_t key[2] = {kRecords + i, 0};
      int64_t data[2] = {i, i};
      rc = VrnAddRecord(&db, key, data);
    }
    allocationsLeft = -1;
    made = allocationsMade;
    if (rc == VRN_OK) {
      EXPECT_EQ(VrnClose(&db), VRN_OK);
      break;  // every allocation of the changes is past
    }
    ++failures;
    ASSERT_EQ(rc, VRN_NO_MEMORY) << "allocation " << n;
    int32_t key[2] = {kRecords - 1, 1 - kRecords};
    EXPECT_EQ(VrnDeleteRecord(&db, key), VRN_NO_MEMORY) << "allocation " << n;
    EXPECT_EQ(VrnClose(&db), VRN_NO_MEMORY) << "allocation " << n;
    ExpectFilled();
    if (HasFailure()) break;
  }
  // The run that no failure stopped made `made` allocations, and the sweep
  // failed at least as many: the changes meet several (the cache takes its
  // buffers and its index in steps), and fewer means the sweep missed them.
  EXPECT_GE(made, 5);
  EXPECT_GE(failures, made);
}

// An open that runs out of memory at any allocation reports VRN_NO_MEMORY
// and keeps no descriptor: the file stays unlocked, and nothing leaks.
TEST_F(OutOfMemory, AFailedOpenKeepsNoDescriptor) {
  Fill();
  auto descriptors = [] {
    int count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  int failures = 0;
  for (long n = 0; n < 100; ++n) {
    int before = descriptors();
    VrnDatabase db{};
    allocationsLeft = n;
    int rc = Open(&db, path_, 'W');
    allocationsLeft = -1;
    if (rc == VRN_OK) {
      EXPECT_EQ(VrnClose(&db), VRN_OK);
      break;  // every allocation of the open is past
    }
    ++failures;
    ASSERT_EQ(rc, VRN_NO_MEMORY) << "allocation " << n;
    EXPECT_EQ(descriptors(), before) << "allocation " << n;
  }
  EXPECT_GE(failures, 3);
  ExpectFilled();
}

}  // namespace
