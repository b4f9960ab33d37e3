// The reader-schedule libFuzzer target: a file and a schedule of one writer
// and up to four R handles (reader_schedule.h). Its mutator mostly changes
// the schedule, and at times the file, as the resealing mutator does, so
// that the schedules run on plain and resealed files alike.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_session.h"
#include "reader_schedule.h"
#include "reseal_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// Long enough for a few hundred commits and reader renewals.
constexpr size_t kMostSchedule = 4096;

// The file part, changed behind its checksums and sealed again.
std::vector<uint8_t> ResealedFile(const fuzz::ReaderInput& input,
                                  size_t maxSize, unsigned seed) {
  std::vector<uint8_t> bytes(input.file, input.file + input.fileSize);
  bytes.push_back(fuzz::kSealBit);  // a trailer of no operations
  bytes.resize(std::max(maxSize, bytes.size()));
  size_t size = fuzz::MutateAndReseal(bytes.data(), input.fileSize + 1,
                                      bytes.size(), seed, LLVMFuzzerMutate);
  bytes.resize(fuzz::SplitInput(bytes.data(), size).fileSize);
  return bytes;
}

std::vector<uint8_t> MutatedSchedule(const fuzz::ReaderInput& input) {
  std::vector<uint8_t> schedule(input.schedule,
                                input.schedule + input.scheduleSize);
  schedule.resize(kMostSchedule);
  schedule.resize(
      LLVMFuzzerMutate(schedule.data(), input.scheduleSize, kMostSchedule));
  return schedule;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size,
                                          size_t maxSize, unsigned seed) {
  fuzz::ReaderInput input = fuzz::SplitReaderInput(data, size);
  std::minstd_rand rng(seed);
  uint8_t control = input.seal ? fuzz::kSealBit : 0;
  if (input.smallCache) control |= fuzz::kSmallCacheBit;
  std::vector<uint8_t> file(input.file, input.file + input.fileSize);
  std::vector<uint8_t> schedule(input.schedule,
                                input.schedule + input.scheduleSize);
  switch (rng() % 8) {
    case 0:
      file = ResealedFile(input, maxSize, seed);
      break;
    case 1:
      control ^= fuzz::kSmallCacheBit;
      break;
    default:
      schedule = MutatedSchedule(input);
      break;
  }
  size_t total = file.size() + schedule.size() + fuzz::kReaderTrailer;
  if (total > maxSize) return size;
  std::memcpy(data, file.data(), file.size());
  std::memcpy(data + file.size(), schedule.data(), schedule.size());
  uint8_t* trailer = data + file.size() + schedule.size();
  trailer[0] = uint8_t(schedule.size());
  trailer[1] = uint8_t(schedule.size() >> 8);
  trailer[2] = control;
  return total;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::ReaderInput input = fuzz::SplitReaderInput(bytes, size);
  fuzz::Input file{input.file, input.fileSize, nullptr, 0, false, input.seal};
  fuzz::RunReaderSchedule(fuzz::WriteDatabaseFile(fuzz::FileBytes(file)),
                          input);
  return 0;
}
