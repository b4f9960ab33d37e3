// The driver's workload as the crash tool needs it: where the driver keeps its
// database, the layout it opens it with, how many records a complete run
// leaves behind, and where its commits lie.
#ifndef VARNEL_CRASHTEST_WORKLOAD_H
#define VARNEL_CRASHTEST_WORKLOAD_H

#include <cstdint>

namespace crashtest {

constexpr const char* kDatabaseFile = "test.dbf";
constexpr int kLayout[7] = {6, 2, 0, 7, 4, 0, 0};

constexpr int kOuterCount = 1000;
constexpr int kInnerCount = 1000;
constexpr int64_t kRecordCount = int64_t{kOuterCount} * kInnerCount;

// The driver prints one progress counter per outer step of its six walks.
constexpr int kCounterCount = 6 * kOuterCount;

// The counters after which a close commits: the first phase's (mode T) once
// the create walk is done, and the last phase's (mode W) after the recreate
// walk. Each of them is followed only by the rest of its walk's last outer
// step, a verify and the close.
constexpr int kCommitCounters[] = {kOuterCount, kCounterCount};

}  // namespace crashtest

#endif  // VARNEL_CRASHTEST_WORKLOAD_H
