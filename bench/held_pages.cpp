// varnel-held-pages [RECORDS COMMITS CHANGES]: how far a long reader makes
// the bundled store's file grow. A child process holds one R open over
// COMMITS commits of CHANGES random changes each on a file of RECORDS
// records, and checks at the end that it still reads what it read first;
// then as many commits again run with no reader. Prints the file's growth
// under the reader against the bytes those commits wrote (the process's
// write calls, from /proc/self/io), and its growth after the reader closed.
//
// varnel-held-pages --overlap [SECONDS [--short-only]]: the long reader
// beside short ones. About 150 commits a second of 1 to 5 random changes on
// 2,001 records run for SECONDS (30) beside one R open for the whole run
// (none with --short-only) and 3 short ones that each live 150 ms, one
// renewed every 50 ms; then every reader closes and as many seconds of
// commits follow. Prints the file's size every 5 s and the held pages at the
// end of each half.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "database.h"
#include "varnel.h"

namespace {

const char* kPath = "held-pages.dbf";
constexpr int32_t kLayout[varnel::kLayoutCount] = {6, 2, 0, 7, 4, 0, 0};
using Records = std::map<std::pair<int32_t, int32_t>, int64_t>;

int Open(VrnDatabase* db, int mode) {
  return VrnOpen(db, kPath, mode, kLayout[0], kLayout[1], kLayout[2],
                 kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
}

uint64_t FileSize() {
  struct stat info;
  return stat(kPath, &info) == 0 ? uint64_t(info.st_size) : 0;
}

uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string field;
  uint64_t value = 0;
  while (io >> field >> value)
    if (field == "wchar:") return value;
  return 0;
}

bool Change(VrnDatabase* db, uint32_t records, std::mt19937_64& rng) {
  const int32_t key[2] = {int32_t(rng() % records), 0};
  const int64_t data[2] = {int64_t(rng()), 0};
  return VrnChangeData(db, key, data) == VRN_OK;
}

bool Commit(uint32_t records, int changes, std::mt19937_64& rng) {
  VrnDatabase db{};
  if (Open(&db, VRN_MODE_WRITE) != VRN_OK) return false;
  for (int j = 0; j < changes; ++j)
    if (!Change(&db, records, rng)) return false;
  return VrnClose(&db) == VRN_OK;
}

bool Commits(uint32_t records, int commits, int changes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < commits; ++i)
    if (!Commit(records, changes, rng)) return false;
  return true;
}

bool Fill(uint32_t records) {
  VrnDatabase db{};
  if (Open(&db, VRN_MODE_TRUNCATE) != VRN_OK) return false;
  for (uint32_t i = 0; i < records; ++i) {
    const int32_t key[2] = {int32_t(i), 0};
    const int64_t data[2] = {0, 0};
    if (VrnAddRecord(&db, key, data) != VRN_OK) return false;
  }
  return VrnClose(&db) == VRN_OK;
}

bool Walk(VrnDatabase* db, Records* records) {
  int32_t key[2];
  int64_t data[2];
  int rc = VrnGetNextMinRecord(db, key, data, 1);
  for (; rc == VRN_OK; rc = VrnGetNextMinRecord(db, key, data, 0))
    (*records)[{key[0], key[1]}] = data[0];
  return rc == VRN_NO_MORE;
}

// The reader: reads every record, says so on `ready`, waits for `go`, and
// exits 0 when it reads the same records again.
int Reader(int ready, int go) {
  VrnDatabase db{};
  Records first, again;
  if (Open(&db, VRN_MODE_READ) != VRN_OK || !Walk(&db, &first)) return 1;
  char byte = 1;
  if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) return 1;
  if (!Walk(&db, &again) || again != first) return 2;
  return VrnClose(&db) == VRN_OK ? 0 : 1;
}

// The held pages of the last commit, as `varnel stat` counts them.
bool HeldPages(uint32_t* held) {
  std::unique_ptr<varnel::Database> db;
  varnel::TreeStats stats;
  if (varnel::Database::Open(varnel::PosixFileSystem(), kPath, VRN_MODE_READ,
                             kLayout, &db) != VRN_OK ||
      db->Verify(&stats) != VRN_OK)
    return false;
  *held = stats.heldPages;
  return true;
}

constexpr uint32_t kOverlapRecords = 2001;
constexpr int kMostChanges = 5;
using Clock = std::chrono::steady_clock;
constexpr auto kCommitPeriod = std::chrono::microseconds(1000000 / 150);
// Each short reader lives kShortReaders renewals.
constexpr size_t kShortReaders = 3;
constexpr auto kRenewal = std::chrono::milliseconds(50);
constexpr auto kReportEvery = std::chrono::seconds(5);

// A new short reader; the oldest of them closes when there are more.
bool RenewShortReader(std::deque<VrnDatabase>* readers) {
  if (readers->size() == kShortReaders) {
    if (VrnClose(&readers->front()) != VRN_OK) return false;
    readers->pop_front();
  }
  readers->emplace_back();
  return Open(&readers->back(), VRN_MODE_READ) == VRN_OK;
}

bool CloseAll(std::deque<VrnDatabase>* readers) {
  for (; !readers->empty(); readers->pop_front())
    if (VrnClose(&readers->front()) != VRN_OK) return false;
  return true;
}

// Paced commits for `seconds`, renewing `readers` every kRenewal unless it
// is null; prints the file's size every kReportEvery and the held pages at
// the end.
bool PacedCommits(const char* phase, int seconds, std::mt19937_64& rng,
                  std::deque<VrnDatabase>* readers) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto nextRenewal = start;
  auto nextReport = start + kReportEvery;
  uint64_t commits = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    if (readers != nullptr && now >= nextRenewal) {
      if (!RenewShortReader(readers)) return false;
      nextRenewal += kRenewal;
    }
    const int changes = 1 + int(rng() % kMostChanges);
    if (!Commit(kOverlapRecords, changes, rng)) return false;
    ++commits;
    if (now >= nextReport) {
      std::printf("%s, %2lld s: %llu bytes after %llu commits\n", phase,
                  (long long)std::chrono::duration_cast<std::chrono::seconds>(
                      now - start)
                      .count(),
                  (unsigned long long)FileSize(), (unsigned long long)commits);
      nextReport += kReportEvery;
    }
    std::this_thread::sleep_until(start + commits * kCommitPeriod);
  }
  uint32_t held;
  if (!HeldPages(&held)) return false;
  std::printf("%s, end: %llu bytes after %llu commits, %u held pages\n", phase,
              (unsigned long long)FileSize(), (unsigned long long)commits,
              held);
  return true;
}

int Overlap(int seconds, bool longReaderToo) {
  std::mt19937_64 rng(1);
  VrnDatabase longReader{};
  std::deque<VrnDatabase> shortReaders;
  if (!Fill(kOverlapRecords) ||
      (longReaderToo && Open(&longReader, VRN_MODE_READ) != VRN_OK))
    return 1;
  std::printf("%u records, %s%zu short readers\n", kOverlapRecords,
              longReaderToo ? "a long reader and " : "", kShortReaders);
  if (!PacedCommits("readers", seconds, rng, &shortReaders) ||
      !CloseAll(&shortReaders) ||
      (longReaderToo && VrnClose(&longReader) != VRN_OK))
    return 1;
  return PacedCommits("no reader", seconds, rng, nullptr) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--overlap") == 0) {
    bool alone = argc > 3 && std::strcmp(argv[3], "--short-only") == 0;
    return Overlap(argc > 2 ? std::atoi(argv[2]) : 30, !alone);
  }
  uint32_t records = argc > 1 ? uint32_t(std::atol(argv[1])) : 100000;
  int commits = argc > 2 ? std::atoi(argv[2]) : 10000;
  int changes = argc > 3 ? std::atoi(argv[3]) : 10;
  if (!Fill(records) || !Commits(records, 100, changes, 1)) return 1;
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return 1;
  pid_t child = fork();
  if (child == 0) _exit(Reader(ready[1], go[0]));
  char byte;
  if (read(ready[0], &byte, 1) != 1) return 1;
  uint64_t size0 = FileSize(), written0 = BytesWritten();
  if (!Commits(records, commits, changes, 2)) return 1;
  uint64_t size1 = FileSize(), written1 = BytesWritten();
  if (write(go[1], &byte, 1) != 1) return 1;
  int status;
  waitpid(child, &status, 0);
  bool same = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  uint64_t size2a = 0;
  if (!Commits(records, 100, changes, 3)) return 1;
  size2a = FileSize();
  if (!Commits(records, commits, changes, 4)) return 1;
  uint64_t size2 = FileSize();
  std::printf(
      "%u records, %d commits of %d changes under one reader (%s)\n"
      "file before: %llu bytes\n"
      "grew under the reader: %llu bytes; the commits wrote %llu (%.2f)\n"
      "after it closed: %llu bytes after 100 commits, %llu after %d more\n",
      records, commits, changes, same ? "its view held" : "ITS VIEW CHANGED",
      (unsigned long long)size0, (unsigned long long)(size1 - size0),
      (unsigned long long)(written1 - written0),
      double(size1 - size0) / double(written1 - written0),
      (unsigned long long)size2a, (unsigned long long)size2, commits);
  return same ? 0 : 1;
}
