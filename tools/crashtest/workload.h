// The driver's workload as the crash tool needs it: where the driver keeps its
// database, the layout it opens it with, and how many records a complete run
// leaves behind.
#ifndef VARNEL_CRASHTEST_WORKLOAD_H
#define VARNEL_CRASHTEST_WORKLOAD_H

#include <cstdint>

namespace crashtest {

constexpr const char* kDatabaseFile = "test.dbf";
constexpr int kLayout[7] = {6, 2, 0, 7, 4, 0, 0};

constexpr int kOuterCount = 1000;
constexpr int kInnerCount = 1000;
constexpr int64_t kRecordCount = int64_t{kOuterCount} * kInnerCount;

}  // namespace crashtest

#endif  // VARNEL_CRASHTEST_WORKLOAD_H
