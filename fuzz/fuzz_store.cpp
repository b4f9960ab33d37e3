// A libFuzzer target: hands the bundled store an arbitrary database file (see
// fuzz_input.h for the input's shape) and runs a short sequence of operations
// on it. Every status is acceptable; a crash, a hang, a leak or a sanitizer
// report is a finding.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "page.h"
#include "varnel.h"

namespace fs = std::filesystem;

namespace {

// Caps a traversal: on a damaged file a store may lead a walk in a circle
// without any call failing, and the walk is not what is under test then.
constexpr int kMaxWalkSteps = 1 << 16;

struct Input {
  const uint8_t* file;
  size_t fileSize;
  const uint8_t* operations;
  size_t operationCount;
  bool writeMode;
  bool seal;
};

Input SplitInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return {bytes, 0, bytes, 0, false, false};
  uint8_t control = bytes[size - 1];
  size_t count = control & fuzz::kOperationCountMask;
  if (count + 1 > size) return {bytes, size, bytes + size, 0, false, false};
  size_t fileSize = size - 1 - count;
  return {bytes,
          fileSize,
          bytes + fileSize,
          count,
          (control & fuzz::kWriteModeBit) != 0,
          (control & fuzz::kSealBit) != 0};
}

// One directory per process, emptied before every input, so that a file a
// store keeps beside its database cannot carry one input's state into the
// next. It lies under $VARNEL_FUZZ_SCRATCH (fuzz/run makes one and removes it
// afterwards, as libFuzzer may end the process without running exit
// handlers), or /dev/shm: a tmpfs keeps the file writes cheap.
const fs::path& WorkDirectory() {
  static const fs::path directory = [] {
    const char* scratch = std::getenv("VARNEL_FUZZ_SCRATCH");
    fs::path made = fs::path(scratch ? scratch : "/dev/shm") /
                    ("varnel-fuzz-" + std::to_string(getpid()));
    fs::create_directories(made);
    return made;
  }();
  return directory;
}

// Gives every whole page the checksum the store computes for it; a partial
// last page keeps its bytes.
void SealPages(std::vector<uint8_t>& file) {
  varnel::Page page;
  for (size_t offset = 0; offset + varnel::kPageSize <= file.size();
       offset += varnel::kPageSize) {
    std::memcpy(&page, file.data() + offset, varnel::kPageSize);
    varnel::SealPage(page);
    std::memcpy(file.data() + offset, &page.header.checksum,
                sizeof page.header.checksum);
  }
}

fs::path WriteDatabaseFile(const Input& input) {
  for (const fs::directory_entry& entry :
       fs::directory_iterator(WorkDirectory())) {
    fs::remove_all(entry.path());
  }
  std::vector<uint8_t> bytes(input.file, input.file + input.fileSize);
  if (input.seal) SealPages(bytes);
  fs::path file = WorkDirectory() / "fuzz.dbf";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return file;
}

struct Session {
  VrnDatabase db{};
  int32_t key[2] = {0, 0};
  int64_t data[2] = {0, 0};
};

int Open(Session& session, const fs::path& file, int mode) {
  return VrnOpen(&session.db, file.c_str(), mode, fuzz::kLayout[0],
                 fuzz::kLayout[1], fuzz::kLayout[2], fuzz::kLayout[3],
                 fuzz::kLayout[4], fuzz::kLayout[5], fuzz::kLayout[6]);
}

using TraversalCall = int (*)(VrnDatabase*, int32_t*, int64_t*, int);

void Walk(Session& session, TraversalCall step, int steps) {
  for (int n = 0; n < steps; ++n) {
    if (step(&session.db, session.key, session.data, 0) != VRN_OK) return;
  }
}

int WalkSteps(uint8_t argument) { return 1 << (argument % 11); }

// The changes only run in mode W; in mode R the same bytes read instead, so
// a mutation of the control byte alone keeps the sequence meaningful.
void RunOperation(Session& session, uint8_t byte, bool writeMode) {
  uint8_t argument = static_cast<uint8_t>(byte >> 3);
  switch (static_cast<fuzz::Operation>(byte & 7)) {
    case fuzz::kFirstAscending:
      VrnGetNextMinRecord(&session.db, session.key, session.data, 1);
      break;
    case fuzz::kWalkAscending:
      Walk(session, VrnGetNextMinRecord, WalkSteps(argument));
      break;
    case fuzz::kFirstDescending:
      VrnGetPrevMaxRecord(&session.db, session.key, session.data, 1);
      break;
    case fuzz::kWalkDescending:
      Walk(session, VrnGetPrevMaxRecord, WalkSteps(argument));
      break;
    case fuzz::kGet:
      VrnGetData(&session.db, session.key, session.data);
      break;
    case fuzz::kShiftAndGet:
      session.key[1] =
          static_cast<int32_t>(int64_t{session.key[1]} + argument - 16);
      VrnGetData(&session.db, session.key, session.data);
      break;
    case fuzz::kAddOrCompare:
      if (writeMode) {
        session.data[0] = argument;
        VrnAddRecord(&session.db, session.key, session.data);
      } else {
        int order = 0;
        const int32_t other[2] = {argument - 16, 16 - argument};
        VrnCompareKeys(&session.db, &order, session.key, other);
      }
      break;
    case fuzz::kDeleteOrVerify:
      if (writeMode) {
        VrnDeleteRecord(&session.db, session.key);
      } else {
        VrnVerifyContents(&session.db, 1);
      }
      break;
  }
}

// After a committing close, reads back everything the store wrote.
void ReadBack(const fs::path& file) {
  Session session;
  if (Open(session, file, VRN_MODE_READ) != VRN_OK) return;
  VrnVerifyContents(&session.db, 1);
  if (VrnGetNextMinRecord(&session.db, session.key, session.data, 1) ==
      VRN_OK) {
    Walk(session, VrnGetNextMinRecord, kMaxWalkSteps);
  }
  if (VrnGetPrevMaxRecord(&session.db, session.key, session.data, 1) ==
      VRN_OK) {
    Walk(session, VrnGetPrevMaxRecord, kMaxWalkSteps);
  }
  VrnClose(&session.db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Input input = SplitInput(bytes, size);
  fs::path file = WriteDatabaseFile(input);
  Session session;
  int mode = input.writeMode ? VRN_MODE_WRITE : VRN_MODE_READ;
  if (Open(session, file, mode) != VRN_OK) return 0;
  for (size_t n = 0; n < input.operationCount; ++n) {
    RunOperation(session, input.operations[n], input.writeMode);
  }
  VrnVerifyContents(&session.db, 1);
  int closed = VrnClose(&session.db);
  if (input.writeMode && closed == VRN_OK) ReadBack(file);
  return 0;
}
