// Reads a database file left behind by a killed driver, through the linked
// store, and says which state it holds.
#ifndef VARNEL_CRASHTEST_STATE_CHECK_H
#define VARNEL_CRASHTEST_STATE_CHECK_H

#include <cstdint>
#include <filesystem>
#include <string>

namespace crashtest {

enum class StateKind {
  kMissing,     // no file at all
  kUnopenable,  // VrnOpen in mode R failed; openStatus says how
  kEmpty,       // opens, verifies, holds no record
  kComplete,    // opens, verifies, holds every workload record with its final
                // data
  kDamaged  // anything else: a failed verify or step, a partial or wrong set
};

struct FileState {
  StateKind kind;
  int openStatus;   // VrnOpen's result, VRN_OK unless kUnopenable
  int64_t records;  // records walked before the walk ended or went wrong
  std::string detail;
};

FileState CheckFileState(const std::filesystem::path& file);

std::string Describe(const FileState& state);

}  // namespace crashtest

#endif  // VARNEL_CRASHTEST_STATE_CHECK_H
