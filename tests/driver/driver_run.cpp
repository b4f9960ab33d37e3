/*
 * Spawns the driver in a scratch directory, waits for its end and turns what it left behind into a
 * Result. Run lays out the redirections, arguments and environment before the spawn and reads the
 * collected files only after the driver has been reaped. Standard input is /dev/null, or a pipe
 * that FeedOneCharacterWhenAsked serves while it polls for the driver's end. System calls that
 * fail are recorded as gtest failures. HealthyOutput and SplitFailures need no process: one builds
 * the text to compare with, the other separates failure lines from the rest.
 */
#include "driver_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

extern char** environ;

namespace driver_run {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTitles[] = {"Create database\n",
                                   "Read database\n",
                                   "Forward sequential test\n",
                                   "Backward sequential test\n",
                                   "Delete test\n",
                                   "Recreate the database\n"};
constexpr int kCountersPerWalk = 1000;
constexpr const char* kFailurePrefix =
    "ERROR: Assertion failed: in file test,at line ";

// A fresh directory, removed with everything the driver left in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp replaces the X's in place, so the pattern is a mutable string and path_ is taken
    // from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "driver-XXXXXX");
    if (!mkdtemp(pattern.data())) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
  }
  ~ScratchDirectory() {
    // The error_code overload reports a failed removal without throwing, which would terminate the
    // program in a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a call log that was never written
// comes back as "".
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test's environment, without any fault or log of an outer run, plus
// the ones this run asks for.
std::vector<std::string> Environment(const Options& options,
                                     const fs::path& callLog) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    // 14 is the length of the prefix, so every variable that begins with it is dropped and the
    // entries added below have no duplicates.
    if (std::strncmp(*entry, "VARNEL_DOUBLE_", 14) != 0) {
      variables.emplace_back(*entry);
    }
  }
  variables.push_back("VARNEL_DOUBLE_FAULT=" + options.fault);
  if (options.logCalls) {
    variables.push_back("VARNEL_DOUBLE_CALL_LOG=" + callLog.string());
  }
  return variables;
}

// The pointers refer into `strings`, which must stay alive and unchanged as long as the result is
// used. The closing null is how posix_spawn finds the end of argv and envp.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// An exit with status 3 gives 3, and death by SIGSEGV, signal 11, gives -11.
int ExitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  return WIFSIGNALED(waitStatus) ? -WTERMSIG(waitStatus) : -1;
}

int PendingBytes(int fd) {
  int pending = 0;
  if (ioctl(fd, FIONREAD, &pending) != 0) ADD_FAILURE() << "FIONREAD";
  return pending;
}

int WaitFor(pid_t driver) {
  int waitStatus = 0;
  if (waitpid(driver, &waitStatus, 0) != driver) ADD_FAILURE() << "waitpid";
  return waitStatus;
}

// Keeps one character in the pipe until the driver ends. Because the pipe
// never holds more than one, each read the driver makes takes exactly one
// character, so the characters taken are the characters it asked for. A
// driver that asks for more than kMaxCharactersFed gets end of file instead,
// so that it finishes (and the test fails) rather than hangs.
int FeedOneCharacterWhenAsked(pid_t driver, int& pipeWriteEnd, long& consumed) {
  constexpr long kMaxCharactersFed = 1000;
  long written = 0;
  int waitStatus = 0;
  // WNOHANG makes waitpid return 0 while the driver runs. The call that ends the loop has already
  // reaped it and filled waitStatus, so no second wait may follow.
  while (waitpid(driver, &waitStatus, WNOHANG) == 0) {
    if (written == kMaxCharactersFed) {
      // Count before closing, since the ioctl needs the descriptor. The result is 999 or 1000,
      // depending on whether the last character has been taken yet.
      consumed = written - PendingBytes(pipeWriteEnd);
      close(pipeWriteEnd);
      // Tells Run that this end is already closed.
      pipeWriteEnd = -1;
      return WaitFor(driver);
    }
    if (PendingBytes(pipeWriteEnd) == 0) {
      // EPIPE once the driver has gone: that character was never written.
      if (write(pipeWriteEnd, "y", 1) == 1) ++written;
    } else {
      usleep(200);
    }
  }
  // The character still waiting at the end was never asked for: after 11 reads, 12 were written
  // and 1 is pending, which gives 11.
  consumed = written - PendingBytes(pipeWriteEnd);
  return waitStatus;
}

}  // namespace

Result Run(const std::string& executable, const Options& options) {
  Result result;
  ScratchDirectory directory;
  const fs::path outputFile = directory.path() / "stdout.txt";
  const fs::path callLogFile = directory.path() / "calls.txt";

  int stdinPipe[2] = {-1, -1};
  const bool piped = options.input == Input::kOneCharacterWhenAsked;
  if (piped) {
    // The test must live through writes to a pipe whose reader has gone.
    std::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec keeps the pipe's own descriptors out of the driver; the dup2 below gives it a
    // copy of the read end without that flag. If it inherited the write end, it would never see
    // end of file when the feeder closes the pipe.
    if (pipe2(stdinPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return result;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child before the executable is loaded, so a relative path to it would
  // be looked up in the scratch directory.
  posix_spawn_file_actions_addchdir_np(&actions, directory.path().c_str());
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argumentStrings{executable};
  argumentStrings.insert(argumentStrings.end(), options.arguments.begin(),
                         options.arguments.end());
  std::vector<std::string> environmentStrings =
      Environment(options, callLogFile);
  std::vector<char*> argv = NullTerminated(argumentStrings);
  std::vector<char*> envp = NullTerminated(environmentStrings);

  pid_t driver = 0;
  // posix_spawn returns the error number itself, which is why the message uses rc and not errno.
  int rc = posix_spawn(&driver, executable.c_str(), &actions, nullptr,
                       argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With this copy closed the driver holds the only read end, so a write after its death fails
  // with EPIPE.
  if (piped) close(stdinPipe[0]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << executable << ": " << std::strerror(rc);
    if (piped) close(stdinPipe[1]);
    return result;
  }

  int waitStatus = piped ? FeedOneCharacterWhenAsked(driver, stdinPipe[1],
                                                     result.charactersConsumed)
                         : WaitFor(driver);
  if (piped && stdinPipe[1] >= 0) close(stdinPipe[1]);
  result.exitStatus = ExitStatus(waitStatus);
  result.output = ReadFile(outputFile);
  if (options.logCalls) result.callLog = ReadFile(callLogFile);
  return result;
}

// Each title is followed by 4,893 bytes of counters, so the six walks and their titles make 29,471
// bytes.
std::string HealthyOutput() {
  std::string output;
  for (const char* title : kTitles) {
    output += title;
    for (int counter = 1; counter <= kCountersPerWalk; ++counter) {
      output += ' ' + std::to_string(counter) + '\r';
    }
  }
  return output;
}

// For " 7\r", the prefix, "87\n" and " 8\r", `rest` becomes " 7\r 8\r" and check 87 counts 1. A
// check that never failed has no entry in the map.
Failures SplitFailures(const std::string& output) {
  const std::string prefix = kFailurePrefix;
  Failures failures;
  size_t position = 0;
  while (position < output.size()) {
    size_t found = output.find(prefix, position);
    if (found == std::string::npos) break;
    size_t digits = found + prefix.size();
    size_t end = output.find_first_not_of("0123456789", digits);
    // The npos test must come before output[end] is read. The limit of six digits keeps std::stoi
    // within the range of int.
    bool wellFormed = end != digits && end != std::string::npos &&
                      output[end] == '\n' && end - digits <= 6;
    if (!wellFormed) {
      // Keeps the malformed prefix in `rest` and resumes behind it, so the same match is not found
      // again.
      failures.rest.append(output, position, digits - position);
      position = digits;
      continue;
    }
    failures.rest.append(output, position, found - position);
    ++failures.countByCheck[std::stoi(output.substr(digits, end - digits))];
    position = end + 1;
  }
  failures.rest.append(output, position, std::string::npos);
  return failures;
}

}  // namespace driver_run
