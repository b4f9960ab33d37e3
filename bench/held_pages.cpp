// varnel-held-pages [RECORDS COMMITS CHANGES]: how far a long reader makes
// the bundled store's file grow. A child process holds one R open over
// COMMITS commits of CHANGES random changes each on a file of RECORDS
// records, and checks at the end that it still reads what it read first;
// then as many commits again run with no reader. Prints the file's growth
// under the reader against the bytes those commits wrote (the process's
// write calls, from /proc/self/io), and its growth after the reader closed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "varnel.h"

namespace {

const char* kPath = "held-pages.dbf";
using Records = std::map<std::pair<int32_t, int32_t>, int64_t>;

int Open(VrnDatabase* db, int mode) {
  return VrnOpen(db, kPath, mode, 6, 2, 0, 7, 4, 0, 0);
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

bool Commits(uint32_t records, int commits, int changes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < commits; ++i) {
    VrnDatabase db{};
    if (Open(&db, VRN_MODE_WRITE) != VRN_OK) return false;
    for (int j = 0; j < changes; ++j)
      if (!Change(&db, records, rng)) return false;
    if (VrnClose(&db) != VRN_OK) return false;
  }
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? uint32_t(std::atol(argv[1])) : 100000;
  int commits = argc > 2 ? std::atoi(argv[2]) : 10000;
  int changes = argc > 3 ? std::atoi(argv[3]) : 10;
  VrnDatabase db{};
  if (Open(&db, VRN_MODE_TRUNCATE) != VRN_OK) return 1;
  for (uint32_t i = 0; i < records; ++i) {
    const int32_t key[2] = {int32_t(i), 0};
    const int64_t data[2] = {0, 0};
    if (VrnAddRecord(&db, key, data) != VRN_OK) return 1;
  }
  if (VrnClose(&db) != VRN_OK || !Commits(records, 100, changes, 1)) return 1;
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
