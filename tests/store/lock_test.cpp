// Locks: T and W exclude every other open of the file, R excludes T and W,
// both between processes and between two descriptors of one process. A
// refused open fails at once with VRN_LOCKED and leaves the holder's session
// and the file as they were.

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "store_harness.h"

namespace varnel_test {
namespace {

const Oracle kRecords = {
    {{-2, 5}, {1, 1}}, {{0, 0}, {2, 2}}, {{3, -9}, {3, 3}}};
const Key kHolderKey = {7, 7};
const Data kHolderData = {70, 70};

struct Conflict {
  const char* name;
  int holder;
  int second;
  int expected;
};

const Conflict kConflicts[] = {
    {"TruncateThenRead", 'T', 'R', VRN_LOCKED},
    {"TruncateThenWrite", 'T', 'W', VRN_LOCKED},
    {"TruncateThenTruncate", 'T', 'T', VRN_LOCKED},
    {"WriteThenRead", 'W', 'R', VRN_LOCKED},
    {"WriteThenWrite", 'W', 'W', VRN_LOCKED},
    {"WriteThenTruncate", 'W', 'T', VRN_LOCKED},
    {"ReadThenWrite", 'R', 'W', VRN_LOCKED},
    {"ReadThenTruncate", 'R', 'T', VRN_LOCKED},
    {"ReadThenRead", 'R', 'R', VRN_OK},
};

// The second open, and when it is let in, a read of what the last commit
// left. Returns the open's status, or -1 when the records were wrong.
int SecondOpen(const std::string& path, int mode) {
  VrnDatabase db{};
  int rc = OpenStore(&db, path, mode);
  if (rc != VRN_OK) return rc;
  bool right = bool(Holds(&db, kRecords));
  VrnClose(&db);
  return right ? VRN_OK : -1;
}

class LockTest : public StoreTest,
                 public testing::WithParamInterface<Conflict> {
 protected:
  // Opens the holder and, in T or W, changes something that only its own
  // close may commit.
  void OpenHolder() {
    ASSERT_TRUE(WriteDatabase(dbPath(), kRecords));
    ASSERT_EQ(OpenStore(&holder_, dbPath(), GetParam().holder), VRN_OK);
    expected_ = GetParam().holder == VRN_MODE_TRUNCATE ? Oracle{} : kRecords;
    if (GetParam().holder == VRN_MODE_READ) return;
    ASSERT_EQ(VrnAddRecord(&holder_, kHolderKey.data(), kHolderData.data()),
              VRN_OK);
    expected_.emplace(kHolderKey, kHolderData);
  }

  // The holder saw nothing of the refused open; once it closes, its file
  // holds its own changes and the second open gets in.
  void CloseHolderAndRetry() {
    EXPECT_TRUE(Holds(&holder_, expected_));
    ASSERT_EQ(VrnClose(&holder_), VRN_OK);
    EXPECT_TRUE(FileHolds(dbPath(), expected_));
    VrnDatabase later{};
    EXPECT_EQ(OpenStore(&later, dbPath(), GetParam().second), VRN_OK);
    EXPECT_EQ(VrnClose(&later), VRN_OK);
  }

  VrnDatabase holder_{};
  Oracle expected_;
};

// The second open names the file by another path, so that only the file
// itself ties the two opens together.
TEST_P(LockTest, SecondDescriptorInThisProcess) {
  ASSERT_NO_FATAL_FAILURE(OpenHolder());
  EXPECT_EQ(SecondOpen(PathOf("./test.dbf"), GetParam().second),
            GetParam().expected);
  CloseHolderAndRetry();
}

// The child is forked before the holder opens, so that it inherits nothing
// of the holder's open: only the lock on the file can stop it.
TEST_P(LockTest, OpenInAnotherProcess) {
  Pipe go;
  const std::string path = dbPath();
  const int mode = GetParam().second;
  pid_t child = StartChild([&go, &path, mode]() {
    go.CloseWrite();
    int ignored = 0;
    if (!ReadInt(go.readEnd(), &ignored)) return 100;
    return SecondOpen(path, mode) & 0xff;
  });
  ASSERT_GT(child, 0);
  go.CloseRead();
  OpenHolder();
  WriteInt(go.writeEnd(), 1);
  const int status = WaitChild(child);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal "
                                 << WTERMSIG(status) << " (SIGALRM: it waited)";
  EXPECT_EQ(WEXITSTATUS(status), GetParam().expected & 0xff);
  CloseHolderAndRetry();
}

std::string ConflictName(const testing::TestParamInfo<Conflict>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, LockTest, testing::ValuesIn(kConflicts),
                         ConflictName);

}  // namespace
}  // namespace varnel_test
