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

// A reader-schedule input (reader_schedule.h) is a file followed by a
// schedule and a trailer:
//
//   | file bytes ... | schedule bytes | length, 2 bytes LE | control byte |
//
// The control byte's bit 6 seals the file as above; bit 0 opens every
// handle with a page cache of kSmallCache instead of the default one. An
// input too short for its schedule is all file bytes.
constexpr uint8_t kSmallCacheBit = 0x01;
constexpr const char* kSmallCache = "16K";
constexpr size_t kReaderTrailer = 3;

// Each schedule byte is a step (its low four bits) and an argument (the
// high four); some steps take the next byte too, for a key.
enum ReaderStep : uint8_t {
  kOpenWriter = 0,     // W, or T when the argument is odd
  kCloseWriter = 1,    // the commit
  kAdd = 2,            // key byte
  kChange = 3,         // key byte
  kDelete = 4,         // key byte
  kChangeMany = 5,     // 4 * (argument + 1) keys spread from the key byte
  kOpenReader = 6,     // R handle argument % 4
  kCloseReader = 7,    // R handle argument % 4
  kReaderGet = 8,      // R handle argument % 4, key byte
  kReaderFirst = 9,    // R handle argument % 4, descending when bit 2
  kReaderWalk = 10,    // as kReaderFirst, steps byte: 1 + byte % 64 steps
  kReaderVerify = 11,  // R handle argument % 4
  kCommitCycle = 12,   // W open, argument + 1 changes from the key byte, close
  kRenewReader = 13,   // handles 1 to 3 in relay: see RenewReader
  kWriterRead = 14,    // next byte: a get of that key on the writer, or
                       // when the argument is odd, steps from its first record
  kRepeat = 15         // next byte: the steps in the next 1 + byte % 64
                       // bytes, run 1 + 4 * argument times
};

struct ReaderInput {
  const uint8_t* file;
  size_t fileSize;
  const uint8_t* schedule;
  size_t scheduleSize;
  bool seal;
  bool smallCache;
};

inline ReaderInput SplitReaderInput(const uint8_t* bytes, size_t size) {
  ReaderInput whole{bytes, size, bytes + size, 0, false, false};
  if (size < kReaderTrailer) return whole;
  size_t length = bytes[size - 3] | size_t(bytes[size - 2]) << 8;
  uint8_t control = bytes[size - 1];
  if (length + kReaderTrailer > size) return whole;
  size_t fileSize = size - kReaderTrailer - length;
  return {bytes,
          fileSize,
          bytes + fileSize,
          length,
          (control & kSealBit) != 0,
          (control & kSmallCacheBit) != 0};
}

// The layout integers the seeds are made with, the driver's.
constexpr int kLayout[7] = {6, 2, 0, 7, 4, 0, 0};

}  // namespace fuzz

#endif  // VARNEL_FUZZ_INPUT_H
