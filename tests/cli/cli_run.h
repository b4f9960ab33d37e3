// Runs the varnel command as a separate process, as its users meet it, and
// builds the small databases that its tests read.
#ifndef VARNEL_TESTS_CLI_CLI_RUN_H
#define VARNEL_TESTS_CLI_CLI_RUN_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cli_run {

namespace fs = std::filesystem;

struct Result {
  int exitStatus = -1;  // the exit status, or minus the signal that ended it
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `program ARGUMENTS` to its end with `input` on standard input.
Result Run(const char* program, const std::vector<std::string>& arguments,
           const std::string& input = "");
// Runs `varnel ARGUMENTS` so.
Result Varnel(const std::vector<std::string>& arguments,
              const std::string& input = "");
// Starts `varnel ARGUMENTS` with nothing on standard input and its output
// thrown away; the caller waits for it (or kills it).
pid_t StartVarnel(const std::vector<std::string>& arguments);
// Waits for `pid`; returns as Result::exitStatus does.
int WaitFor(pid_t pid);

// A fresh folder, removed with everything in it.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);

struct Record {
  int32_t key[2];
  int64_t data[2];
};

constexpr int32_t kDriverLayout[7] = {6, 2, 0, 7, 4, 0, 0};

// Creates a database at `path` through the store's interface, with `layout`,
// holding `records` (in any order, keys distinct).
void MakeDatabase(const fs::path& path, const std::vector<Record>& records,
                  const int32_t layout[7] = kDriverLayout);
// Deletes the records of `keys` in one W open, so that the file holds free
// pages.
void DeleteRecords(const fs::path& path, const std::vector<Record>& keys,
                   const int32_t layout[7] = kDriverLayout);
// `count` records with distinct random keys and random data from `seed`.
std::vector<Record> RandomRecords(size_t count, unsigned seed);
// What dump prints for `records`, which need not be sorted.
std::string DumpText(std::vector<Record> records,
                     const int32_t layout[7] = kDriverLayout);
// `text`, the lines of a dump up to its end line, with the end line that
// states `records` record lines and the checksum of `text`.
std::string WithEndLine(const std::string& text, size_t records);

}  // namespace cli_run

#endif  // VARNEL_TESTS_CLI_CLI_RUN_H
