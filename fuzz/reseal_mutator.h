// The resealing fuzz mode's mutator: it changes what the checksums guard.
// A byte-level mutation of a page breaks its checksum, so the store refuses
// the page before it reads a field; this one changes whole fields of meta,
// branch, leaf and list pages to values at the edges of what the format
// allows (page numbers just past the end, counts just past a capacity,
// commit ids at their extremes, a key next to its neighbour) and seals every
// page again, so the store reads each field as it would a real file's.
#ifndef VARNEL_FUZZ_RESEAL_MUTATOR_H
#define VARNEL_FUZZ_RESEAL_MUTATOR_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

// libFuzzer's own byte mutation, for the parts of an input that have no
// structure: (bytes, size, maxSize) -> new size.
using ByteMutator = size_t (*)(uint8_t*, size_t, size_t);

// Mutates the input of `size` bytes (a file and its trailer, fuzz_input.h)
// in place, staying within `maxSize`; returns its new size. Every whole page
// of the result carries its right checksum, and the control byte asks the
// target to seal too, so a finding reproduces on either target.
size_t MutateAndReseal(uint8_t* data, size_t size, size_t maxSize,
                       unsigned seed, ByteMutator mutateBytes);

}  // namespace fuzz

#endif  // VARNEL_FUZZ_RESEAL_MUTATOR_H
