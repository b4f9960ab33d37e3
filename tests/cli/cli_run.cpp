/*
 * Runs programs as child processes with their standard streams tied to files, and builds the
 * databases and the expected dump text that tests compare with. Because output goes to files and
 * not to pipes, a child can write any amount while the parent just waits for it. Run keeps the
 * three stream files in a scratch folder that goes away once the result has been read.
 */
#include "cli_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "checksum.h"
#include "gtest/gtest.h"
#include "varnel.h"

extern char** environ;

namespace cli_run {
namespace {

// The pointers reach into the caller's strings, which must stay alive and unchanged while the
// result is in use. The null at the end is how argv marks its end.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The program is given as a path, since posix_spawn does not search PATH, and it also becomes
// argv[0]. A failed start is recorded as a test failure and returns -1, which WaitFor accepts.
pid_t Spawn(const char* program, const std::vector<std::string>& arguments,
            const char* input, const char* out, const char* err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out,
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err,
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = NullTerminated(strings);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and does not report it through errno.
  if (rc != 0) ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

// Returns void because the ASSERT macros leave their function with a plain return.
void Open(VrnDatabase* db, const fs::path& path, int mode,
          const int32_t layout[7]) {
  ASSERT_EQ(VrnOpen(db, path.c_str(), mode, layout[0], layout[1], layout[2],
                    layout[3], layout[4], layout[5], layout[6]),
            VRN_OK)
      << path;
}

}  // namespace

Scratch::Scratch() {
  std::string pattern = fs::temp_directory_path() / "varnel-cli-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters in place, so the pattern becomes the
  // path.
  if (mkdtemp(pattern.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int WaitFor(pid_t pid) {
  int status = 0;
  // A negative pid must not reach waitpid, where -1 means any child and would take the status of
  // another one.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives -9, one that exits with 3 gives 3.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

Result Run(const char* program, const std::vector<std::string>& arguments,
           const std::string& input) {
  Scratch streams;
  WriteFile(streams / "in", input);
  pid_t pid = Spawn(program, arguments, (streams / "in").c_str(),
                    (streams / "out").c_str(), (streams / "err").c_str());
  Result result;
  // The output is read after the child has ended, when both files are complete.
  result.exitStatus = WaitFor(pid);
  result.out = ReadFile(streams / "out");
  result.err = ReadFile(streams / "err");
  return result;
}

Result Varnel(const std::vector<std::string>& arguments,
              const std::string& input) {
  return Run(VARNEL_TOOL, arguments, input);
}

pid_t StartVarnel(const std::vector<std::string>& arguments) {
  return Spawn(VARNEL_TOOL, arguments, "/dev/null", "/dev/null", "/dev/null");
}

void MakeDatabase(const fs::path& path, const std::vector<Record>& records,
                  const int32_t layout[7]) {
  VrnDatabase db{};
  Open(&db, path, VRN_MODE_TRUNCATE, layout);
  for (const Record& record : records)
    ASSERT_EQ(VrnAddRecord(&db, record.key, record.data), VRN_OK);
  ASSERT_EQ(VrnClose(&db), VRN_OK);
}

void DeleteRecords(const fs::path& path, const std::vector<Record>& keys,
                   const int32_t layout[7]) {
  VrnDatabase db{};
  Open(&db, path, VRN_MODE_WRITE, layout);
  for (const Record& record : keys)
    ASSERT_EQ(VrnDeleteRecord(&db, record.key), VRN_OK);
  ASSERT_EQ(VrnClose(&db), VRN_OK);
}

// The same seed repeats the same draws, so a shorter list is the start of a longer one: 100
// records from seed 17 are the first 100 of 20000 from seed 17. A repeated key is dropped before
// its data is drawn.
std::vector<Record> RandomRecords(size_t count, unsigned seed) {
  std::mt19937_64 random(seed);
  std::set<std::pair<int32_t, int32_t>> used;
  std::vector<Record> records;
  while (records.size() < count) {
    auto k0 = int32_t(random()), k1 = int32_t(random());
    if (!used.insert({k0, k1}).second) continue;
    records.push_back(Record{{k0, k1}, {int64_t(random()), int64_t(random())}});
  }
  return records;
}

std::string DumpText(std::vector<Record> records, const int32_t layout[7]) {
  // Sorts the function's own copy by signed key parts, the first part deciding before the second.
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) {
              return std::make_pair(a.key[0], a.key[1]) <
                     std::make_pair(b.key[0], b.key[1]);
            });
  std::ostringstream text;
  text << "varnel-dump 2 layout";
  for (int i = 0; i < 7; ++i) text << ' ' << layout[i];
  text << '\n';
  for (const Record& r : records)
    text << r.key[0] << ' ' << r.key[1] << ' ' << r.data[0] << ' ' << r.data[1]
         << '\n';
  return WithEndLine(text.str(), records.size());
}

std::string WithEndLine(const std::string& text, size_t records) {
  char end[64];
  // The longest line fits: 12 characters of text, 20 digits, 8 of text, 8 hex digits, a newline
  // and the final null make 50 of 64.
  std::snprintf(end, sizeof end, "end records %zu crc32c %08x\n", records,
                varnel::Crc32c(text.data(), text.size()));
  return text + end;
}

}  // namespace cli_run
