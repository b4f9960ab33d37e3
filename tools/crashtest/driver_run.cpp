#include "driver_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace crashtest {
namespace {

using Clock = std::chrono::steady_clock;

// Splits the driver's output into its pieces: a title or a failure line ends
// with '\n', a progress counter (" 123") with '\r'.
class OutputParser {
 public:
  OutputParser(DriverOutput& output, Clock::time_point start)
      : output_(output), start_(start) {}

  void Feed(const char* bytes, size_t count) {
    for (size_t n = 0; n < count; ++n) {
      if (bytes[n] == '\r' || bytes[n] == '\n') {
        Finish(bytes[n]);
        pending_.clear();
      } else {
        pending_ += bytes[n];
      }
    }
  }

  int Counters() const { return static_cast<int>(output_.counterTimes.size()); }

 private:
  void Finish(char end) {
    if (end == '\r') {
      output_.counterTimes.push_back(
          std::chrono::duration_cast<Microseconds>(Clock::now() - start_));
    } else if (pending_.starts_with("ERROR")) {
      if (output_.failureCount++ == 0) output_.firstFailure = pending_;
    } else {
      output_.titles.push_back(pending_);
    }
  }

  DriverOutput& output_;
  Clock::time_point start_;
  std::string pending_;
};

struct Child {
  pid_t pid = -1;
  int outputFd = -1;  // the read end of the driver's standard output
};

// Starts the driver in `directory` with standard input from /dev/null, so a
// failed check's pause for a character returns at once. Returns "" or why
// the driver could not be started.
std::string SpawnDriver(const std::filesystem::path& driver,
                        const std::filesystem::path& directory, Child& child) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::string program = driver.string();
  char* argv[] = {program.data(), nullptr};
  int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv,
                       environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return "cannot start " + program + ": " + std::strerror(rc);
  }
  child.outputFd = pipeFds[0];
  return "";
}

// Reads the driver's output to its end, sending SIGKILL at `moment`. Returns
// whether the kill was sent.
bool FollowOutput(const Child& child, std::optional<KillMoment> moment,
                  OutputParser& parser) {
  bool killSent = false;
  char buffer[4096];
  for (;;) {
    if (moment && !killSent && parser.Counters() >= moment->counter) {
      std::this_thread::sleep_for(moment->delay);
      kill(child.pid, SIGKILL);
      killSent = true;
    }
    ssize_t count = read(child.outputFd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return killSent;
    parser.Feed(buffer, static_cast<size_t>(count));
  }
}

void RecordEnd(int status, bool killSent, DriverRun& run) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && killSent) {
    run.killed = true;
    run.end = "killed";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.end = killSent ? "finished before the kill" : "finished";
  } else if (WIFEXITED(status)) {
    run.failed = true;
    run.end = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else {
    run.failed = true;
    run.end = std::string("died of ") + strsignal(WTERMSIG(status));
  }
}

}  // namespace

DriverRun RunDriver(const std::filesystem::path& driver,
                    const std::filesystem::path& directory,
                    std::optional<KillMoment> moment) {
  DriverRun run;
  Clock::time_point start = Clock::now();
  Child child;
  run.end = SpawnDriver(driver, directory, child);
  if (!run.end.empty()) {
    run.failed = true;
    return run;
  }
  OutputParser parser(run.output, start);
  bool killSent = FollowOutput(child, moment, parser);
  run.output.endTime =
      std::chrono::duration_cast<Microseconds>(Clock::now() - start);
  close(child.outputFd);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  RecordEnd(status, killSent, run);
  return run;
}

}  // namespace crashtest
