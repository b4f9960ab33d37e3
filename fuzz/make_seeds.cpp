// varnel-fuzz-seeds DIR [--large] [--readers]: writes the fuzz targets' seed
// corpus into DIR, real database files made by the linked store, each
// followed by each trailer (see fuzz_input.h). --large adds a file of more
// than 1024 pages, which a transaction reads through the store's mapping of
// the file. --readers writes the reader-schedule mode's seeds instead: each
// file followed by each schedule.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "varnel.h"

namespace fs = std::filesystem;
using fuzz::OperationByte;

namespace {

struct SeedDatabase {
  const char* name;
  int records;
  bool deleteTwoInThree;  // leaves pages part-empty and the free space in use
};

// Empty, one leaf, several pages, and several pages after many deletes.
constexpr SeedDatabase kSeedDatabases[] = {
    {"empty", 0, false},
    {"few", 5, false},
    {"pages", 600, false},
    {"deleted", 600, true},
};

// Past the 1024 pages a transaction reads before it maps the file.
constexpr SeedDatabase kLargeDatabase = {"large", 125000, false};

struct Trailer {
  const char* name;
  bool writeMode;
  std::vector<uint8_t> operations;
};

const std::vector<Trailer>& Trailers() {
  static const std::vector<Trailer> trailers = {
      {"read",
       false,
       {OperationByte(fuzz::kFirstAscending, 0),
        OperationByte(fuzz::kWalkAscending, 10),
        OperationByte(fuzz::kFirstDescending, 0),
        OperationByte(fuzz::kWalkDescending, 3), OperationByte(fuzz::kGet, 0),
        OperationByte(fuzz::kShiftAndGet, 17),
        OperationByte(fuzz::kAddOrChange, 0),
        OperationByte(fuzz::kDeleteOrVerify, 0)}},
      {"write",
       true,
       {OperationByte(fuzz::kFirstAscending, 0),
        OperationByte(fuzz::kWalkAscending, 4),
        OperationByte(fuzz::kDeleteOrVerify, 0),
        OperationByte(fuzz::kShiftAndGet, 20),
        OperationByte(fuzz::kAddOrChange, 2),
        OperationByte(fuzz::kFirstDescending, 0),
        OperationByte(fuzz::kDeleteOrVerify, 0)}},
      // Reads every page first, then changes, adds and deletes.
      {"verify-change",
       true,
       {OperationByte(fuzz::kFirstAscending, 0),
        OperationByte(fuzz::kDeleteOrVerify, 1),
        OperationByte(fuzz::kAddOrChange, 1),
        OperationByte(fuzz::kShiftAndGet, 17),
        OperationByte(fuzz::kAddOrChange, 4),
        OperationByte(fuzz::kFirstDescending, 0),
        OperationByte(fuzz::kDeleteOrVerify, 0)}},
  };
  return trailers;
}

using fuzz::ReaderStep;

constexpr uint8_t Step(ReaderStep step, uint8_t argument = 0) {
  return uint8_t(step | argument << 4);
}

struct Schedule {
  const char* name;
  std::vector<uint8_t> steps;
};

// A reader opened before, during and after commits, a T among them, readers
// closed out of the order they opened in; and readers in relay beside one
// that stays open, over five commits.
const std::vector<Schedule>& Schedules() {
  static const std::vector<Schedule> schedules = {
      {"interleave",
       {Step(fuzz::kOpenReader, 0),
        Step(fuzz::kOpenWriter),
        Step(fuzz::kChange),
        10,
        Step(fuzz::kAdd),
        200,
        Step(fuzz::kOpenReader, 1),
        Step(fuzz::kReaderWalk, 1),
        20,
        Step(fuzz::kCloseWriter),
        Step(fuzz::kOpenReader, 2),
        Step(fuzz::kReaderGet, 2),
        10,
        Step(fuzz::kOpenWriter, 1),
        Step(fuzz::kAdd),
        201,
        Step(fuzz::kReaderFirst, 4),
        Step(fuzz::kCloseWriter),
        Step(fuzz::kCloseReader, 0),
        Step(fuzz::kCommitCycle, 2),
        30,
        Step(fuzz::kOpenReader, 3),
        Step(fuzz::kCommitCycle, 0),
        90,
        Step(fuzz::kCloseReader, 2),
        Step(fuzz::kReaderWalk, 5),
        40,
        Step(fuzz::kChangeMany),
        0,
        Step(fuzz::kCommitCycle, 1),
        60,
        Step(fuzz::kCloseReader, 1),
        Step(fuzz::kReaderVerify, 3),
        Step(fuzz::kWriterRead, 1),
        9}},
      {"relay",
       {Step(fuzz::kOpenReader, 0), Step(fuzz::kRepeat, 1), 2,
        Step(fuzz::kCommitCycle), 5, Step(fuzz::kRenewReader, 1),
        Step(fuzz::kReaderGet), 3}},
  };
  return schedules;
}

void Require(int status, const char* call) {
  if (status == VRN_OK) return;
  std::fprintf(stderr, "varnel-fuzz-seeds: %s: %s\n", call,
               VrnStatusText(status));
  std::exit(1);
}

// The driver's key shape on a small grid: signs alternate as in its walk.
void RecordKey(int record, int32_t key[2], int64_t data[2]) {
  int i = record / 25 + 1;
  int j = record % 25 + 1;
  key[0] = i % 2 == 1 ? -i : i;
  key[1] = (i + j) % 2 == 1 ? -j : j;
  data[0] = i;
  data[1] = j;
}

int Open(VrnDatabase& db, const fs::path& file, int mode) {
  return VrnOpen(&db, file.c_str(), mode, fuzz::kLayout[0], fuzz::kLayout[1],
                 fuzz::kLayout[2], fuzz::kLayout[3], fuzz::kLayout[4],
                 fuzz::kLayout[5], fuzz::kLayout[6]);
}

// Adds the records in one transaction and deletes in a second, so the deleted
// seed holds a file that a W open has rewritten.
void MakeDatabase(const SeedDatabase& seed, const fs::path& file) {
  VrnDatabase db{};
  int32_t key[2];
  int64_t data[2];
  Require(Open(db, file, VRN_MODE_TRUNCATE), "open T");
  for (int record = 0; record < seed.records; ++record) {
    RecordKey(record, key, data);
    Require(VrnAddRecord(&db, key, data), "add");
  }
  Require(VrnClose(&db), "close");
  if (!seed.deleteTwoInThree) return;
  Require(Open(db, file, VRN_MODE_WRITE), "open W");
  for (int record = 0; record < seed.records; ++record) {
    if (record % 3 == 0) continue;
    RecordKey(record, key, data);
    Require(VrnDeleteRecord(&db, key), "delete");
  }
  Require(VrnClose(&db), "close");
}

std::vector<char> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteReaderSeed(const fs::path& path, const std::vector<char>& file,
                     const Schedule& schedule) {
  std::vector<char> seed = file;
  seed.insert(seed.end(), schedule.steps.begin(), schedule.steps.end());
  seed.push_back(static_cast<char>(schedule.steps.size() & 0xff));
  seed.push_back(static_cast<char>(schedule.steps.size() >> 8));
  seed.push_back(static_cast<char>(fuzz::kSealBit));
  std::ofstream(path, std::ios::binary)
      .write(seed.data(), static_cast<std::streamsize>(seed.size()));
}

void WriteSeed(const fs::path& path, const std::vector<char>& file,
               const Trailer& trailer) {
  std::vector<char> seed = file;
  seed.insert(seed.end(), trailer.operations.begin(), trailer.operations.end());
  // Sealing a real file changes nothing, but the seal bit passes on to the
  // seeds' mutations.
  uint8_t control =
      static_cast<uint8_t>(trailer.operations.size()) | fuzz::kSealBit;
  if (trailer.writeMode) control |= fuzz::kWriteModeBit;
  seed.push_back(static_cast<char>(control));
  std::ofstream(path, std::ios::binary)
      .write(seed.data(), static_cast<std::streamsize>(seed.size()));
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  bool readers = false;
  bool known = true;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    large |= option == "--large";
    readers |= option == "--readers";
    known &= option == "--large" || option == "--readers";
  }
  if (argc < 2 || !known) {
    std::fprintf(stderr,
                 "usage: varnel-fuzz-seeds DIR [--large] [--readers]\n");
    return 2;
  }
  fs::path seeds = argv[1];
  fs::create_directories(seeds);
  // The databases are made elsewhere, so that no file a store keeps beside one
  // becomes a seed.
  fs::path scratch = fs::temp_directory_path() /
                     ("varnel-fuzz-seeds-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::vector<SeedDatabase> databases(std::begin(kSeedDatabases),
                                      std::end(kSeedDatabases));
  if (large) databases.push_back(kLargeDatabase);
  for (const SeedDatabase& seed : databases) {
    fs::path file = scratch / (std::string(seed.name) + ".dbf");
    MakeDatabase(seed, file);
    std::vector<char> bytes = ReadFile(file);
    std::string prefix = std::string(seed.name) + "-";
    if (readers) {
      for (const Schedule& schedule : Schedules())
        WriteReaderSeed(seeds / (prefix + schedule.name), bytes, schedule);
    } else {
      for (const Trailer& trailer : Trailers())
        WriteSeed(seeds / (prefix + trailer.name), bytes, trailer);
    }
    std::printf("%-8s %5zu bytes\n", seed.name, bytes.size());
  }
  fs::remove_all(scratch);
  return 0;
}
