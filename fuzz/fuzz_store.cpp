// The plain libFuzzer target: hands the bundled store an arbitrary database
// file (see fuzz_input.h for the input's shape) and runs a short sequence of
// operations on it, in the mode the control byte names. Every status is
// acceptable; a crash, a hang, a leak, a sanitizer report or a commit that
// the file does not keep is a finding.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "fuzz_session.h"
#include "varnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::Input input = fuzz::SplitInput(bytes, size);
  fuzz::RunSession(fuzz::WriteDatabaseFile(fuzz::FileBytes(input)),
                   input.writeMode ? VRN_MODE_WRITE : VRN_MODE_READ, input);
  return 0;
}
