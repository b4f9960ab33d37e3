// The workloads whose files a power cut may interrupt, and what the store
// must hold after each of their closes.
#ifndef VARNEL_TOOLS_POWERCUT_WORKLOADS_H
#define VARNEL_TOOLS_POWERCUT_WORKLOADS_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace powercut {

constexpr const char* kDatabaseFile = "test.dbf";
constexpr int kLayout[7] = {6, 2, 0, 7, 4, 0, 0};

using Key = std::array<int32_t, 2>;
using Data = std::array<int64_t, 2>;
struct Record {
  Key key;
  Data data;
  friend bool operator==(const Record&, const Record&) = default;
};
using Contents = std::vector<Record>;  // ascending by key as std::array orders

struct Workload {
  std::string name;
  // Runs in the recorded child, in its folder; returns 0 when every call of
  // the workload returned what it should.
  std::function<int()> run;
  // The records held after close k returned 0, at [k - 1]. Before the first
  // close no file need exist.
  std::vector<std::shared_ptr<const Contents>> afterClose;
};

// The driver's four phases, run by the driver's own code, on side x side
// records (1000 x 1000 is the driver's own size).
Workload DriverWorkload(int side);

// A T transaction that adds `records` random records, then `records` W
// transactions of one to eight random adds, changes and deletes each.
Workload SmallTransactions(int records, uint64_t seed);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_WORKLOADS_H
