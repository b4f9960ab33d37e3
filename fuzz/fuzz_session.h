// What the fuzz targets do with one input: write its file, open it, run its
// operations, close, and after a committing close read the file back.
#ifndef VARNEL_FUZZ_SESSION_H
#define VARNEL_FUZZ_SESSION_H

#include <cstdint>
#include <filesystem>
#include <vector>

#include "fuzz_input.h"

namespace fuzz {

// The input's file bytes, sealed when the input asks.
std::vector<uint8_t> FileBytes(const Input& input);
// Writes `bytes` as the only file of this process's scratch folder, and
// returns its path.
std::filesystem::path WriteDatabaseFile(const std::vector<uint8_t>& bytes);

// Opens `file` in `mode` ('T', 'R' or 'W') and runs the input's operations
// on it. Every status is acceptable, but a close that reported a commit must
// leave a file that opens at a newer commit than the session began from and,
// when the session's tree verified sound, finds each changed key as the
// session did before its close; otherwise the session aborts, which
// libFuzzer keeps as a finding.
void RunSession(const std::filesystem::path& file, int mode,
                const Input& input);

}  // namespace fuzz

#endif  // VARNEL_FUZZ_SESSION_H
