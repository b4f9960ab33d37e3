// The resealing libFuzzer target: its mutator (reseal_mutator.h) changes
// fields behind the checksums and seals the pages again, and each input runs
// in every mode, R, W and T, each on a fresh copy of the file, with the same
// operations. What counts as a finding is as for the plain target.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_session.h"
#include "reseal_mutator.h"
#include "varnel.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size,
                                          size_t maxSize, unsigned seed) {
  return fuzz::MutateAndReseal(data, size, maxSize, seed, LLVMFuzzerMutate);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::Input input = fuzz::SplitInput(bytes, size);
  std::vector<uint8_t> file = fuzz::FileBytes(input);
  for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE, VRN_MODE_TRUNCATE})
    fuzz::RunSession(fuzz::WriteDatabaseFile(file), mode, input);
  return 0;
}
