// CRC-32C (Castagnoli), the page checksum. It runs on the processor's crc32
// instruction where there is one: the checksum of every page read and
// written was the largest single cost of a read phase with zlib's crc32.
#ifndef VARNEL_STORE_CHECKSUM_H_
#define VARNEL_STORE_CHECKSUM_H_

#include <cstddef>
#include <cstdint>

namespace varnel {

uint32_t Crc32c(const void* data, size_t length);
// The checksum of the bytes whose checksum is `crc` followed by `data`, so
// that a stream can be summed in pieces: Crc32c(a + b) is
// Crc32cExtend(Crc32c(a), b), and Crc32c(x) is Crc32cExtend(0, x).
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t length);
// The same without the crc32 instruction: what processors without it run.
uint32_t Crc32cPortable(const void* data, size_t length);

}  // namespace varnel

#endif  // VARNEL_STORE_CHECKSUM_H_
