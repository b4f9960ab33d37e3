// The shape of a fuzz input, shared by the fuzz targets, the resealing
// mutator and the seed maker.
//
// An input is the bytes of a database file followed by a short trailer:
//
//   | file bytes ... | operation bytes (0 .. 15) | control byte |
//
// The control byte's low four bits count the operation bytes before it; bit 6
// seals the file first, giving every whole page the checksum it needs, so a
// mutation inside a page reaches the code behind the checksum test; bit 7
// opens the file in mode W (changes, then a committing close) rather than
// mode R. The resealing target ignores bit 7 and runs every mode. An input
// too short for its trailer is all file bytes.
// Each operation byte is a kind (its low three bits) and an argument (the
// other five).
#ifndef VARNEL_FUZZ_INPUT_H
#define VARNEL_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

constexpr uint8_t kWriteModeBit = 0x80;
constexpr uint8_t kSealBit = 0x40;
constexpr uint8_t kOperationCountMask = 0x0f;

// In the modes that change, the lowest bit of the argument picks between the
// two changes of kAddOrChange and kDeleteOrVerify.
enum Operation : uint8_t {
  kFirstAscending = 0,   // VrnGetNextMinRecord with first = 1
  kWalkAscending = 1,    // 2^(argument % 11) steps on from the current key
  kFirstDescending = 2,  // VrnGetPrevMaxRecord with first = 1
  kWalkDescending = 3,   // 2^(argument % 11) steps back from the current key
  kGet = 4,              // VrnGetData of the current key
  kShiftAndGet = 5,      // current key[1] += argument - 16, then VrnGetData
  kAddOrChange = 6,      // T, W: add or change the current key; R: compare
  kDeleteOrVerify = 7    // T, W: delete the current key or verify; R: verify
};

constexpr uint8_t OperationByte(Operation kind, uint8_t argument) {
  return static_cast<uint8_t>(kind | (argument << 3));
}

struct Input {
  const uint8_t* file;
  size_t fileSize;
  const uint8_t* operations;
  size_t operationCount;
  bool writeMode;
  bool seal;
};

inline Input SplitInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return {bytes, 0, bytes, 0, false, false};
  uint8_t control = bytes[size - 1];
  size_t count = control & kOperationCountMask;
  if (count + 1 > size) return {bytes, size, bytes + size, 0, false, false};
  size_t fileSize = size - 1 - count;
  return {bytes,
          fileSize,
          bytes + fileSize,
          count,
          (control & kWriteModeBit) != 0,
          (control & kSealBit) != 0};
}

// The layout integers the seeds are made with, the driver's.
constexpr int kLayout[7] = {6, 2, 0, 7, 4, 0, 0};

}  // namespace fuzz

#endif  // VARNEL_FUZZ_INPUT_H
