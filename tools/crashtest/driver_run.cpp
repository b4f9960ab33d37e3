#include "driver_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/interruption.h"
#include "common/progress.h"
#include "workload.h"

extern char** environ;

namespace crashtest {
namespace {

using Clock = std::chrono::steady_clock;

Microseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<Microseconds>(Clock::now() - start);
}

// Splits the driver's output into its pieces: a title or a failure line ends
// with '\n', a progress counter (" 123") with '\r'.
class OutputParser {
 public:
  // The driver's counters show on a progress line that `label` leads.
  OutputParser(DriverOutput& output, Clock::time_point start,
               const std::string& label)
      : output_(output),
        start_(start),
        progress_(label, kCounterCount, "counters") {}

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
      output_.counterTimes.push_back(Since(start_));
      progress_.Show(output_.counterTimes.size());
    } else if (pending_.starts_with("ERROR")) {
      if (output_.failureCount++ == 0) output_.firstFailure = pending_;
    } else {
      output_.titles.push_back(pending_);
      output_.titleTimes.push_back(Since(start_));
    }
  }

  DriverOutput& output_;
  Clock::time_point start_;
  std::string pending_;
  varnel_tools::Progress progress_;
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
  varnel_tools::EndOnInterrupt(child.pid);
  child.outputFd = pipeFds[0];
  return "";
}

// The changes a store makes to the files of its directory: creating,
// writing, truncating, renaming and removing them.
constexpr uint32_t kChangeEvents =
    IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;

// How long the watch rests after reading changes, and so how late it may
// see the last of a run of writes.
constexpr Microseconds kWatchRest{250};

// Starts watching `directory`. Returns "" or why it cannot be watched.
std::string WatchDirectory(const std::filesystem::path& directory,
                           int& watchFd) {
  watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watchFd < 0) return std::string("inotify: ") + std::strerror(errno);
  if (inotify_add_watch(watchFd, directory.c_str(), kChangeEvents) < 0) {
    std::string error = std::string("inotify: ") + std::strerror(errno);
    close(watchFd);
    return error;
  }
  return "";
}

// Follows one run: its output, the directory's changes, and the kill.
class Follower {
 public:
  Follower(const Child& child, int watchFd, std::optional<KillMoment> moment,
           DriverRun& run, Clock::time_point start, const std::string& label)
      : child_(child),
        watchFd_(watchFd),
        moment_(moment),
        run_(run),
        start_(start),
        parser_(run.output, start, label) {}

  // Reads the output to its end, killing the driver at the moment.
  void Run() {
    for (;;) {
      if (KillDue()) Kill();
      // After reading changes, the watch rests a moment, so that the tool
      // does not wake for every write of a store: unread changes of one
      // file merge into one.
      Microseconds rest = restUntil_ - Since(start_);
      bool watching = rest <= Microseconds{0};
      timespec timeout{0, watching ? 0 : rest.count() * 1000};
      pollfd fds[2] = {{child_.outputFd, POLLIN, 0}, {watchFd_, POLLIN, 0}};
      if (ppoll(fds, watching ? 2 : 1, watching ? nullptr : &timeout, nullptr) <
          0) {
        if (errno == EINTR) continue;
        break;
      }
      // The output first: a change seen in the same wakeup as a counter
      // then counts as following it, as the close's first write does.
      if (fds[0].revents != 0 && !ReadOutput()) break;
      if (watching && fds[1].revents != 0) {
        ReadChanges();
        restUntil_ = Since(start_) + kWatchRest;
      }
    }
    ReadChanges();
  }

  bool KillSent() const { return killSent_; }

 private:
  bool KillDue() const {
    if (!moment_ || killSent_ || parser_.Counters() < moment_->counter)
      return false;
    return !moment_->atFirstChange || changeSinceCounter_;
  }

  void Kill() {
    std::this_thread::sleep_for(moment_->delay);
    // Changes seen before the kill are stamped before it, so that a kill
    // can be placed against them afterwards.
    ReadChanges();
    kill(child_.pid, SIGKILL);
    run_.killTime = Since(start_);
    killSent_ = true;
  }

  // Returns false at the end of the output.
  bool ReadOutput() {
    char buffer[4096];
    ssize_t count = read(child_.outputFd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) return true;
    if (count <= 0) return false;
    parser_.Feed(buffer, static_cast<size_t>(count));
    return true;
  }

  void ReadChanges() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t count = read(watchFd_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      Microseconds now = Since(start_);
      for (ssize_t at = 0; at < count;) {
        auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        run_.output.changeTimes.push_back(now);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (moment_ && parser_.Counters() >= moment_->counter)
        changeSinceCounter_ = true;
    }
  }

  const Child& child_;
  int watchFd_;
  std::optional<KillMoment> moment_;
  DriverRun& run_;
  Clock::time_point start_;
  OutputParser parser_;
  bool killSent_ = false;
  bool changeSinceCounter_ = false;
  Microseconds restUntil_{0};
};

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
                    std::optional<KillMoment> moment,
                    const std::string& label) {
  DriverRun run;
  int watchFd = -1;
  run.end = WatchDirectory(directory, watchFd);
  if (!run.end.empty()) {
    run.failed = true;
    return run;
  }
  Clock::time_point start = Clock::now();
  Child child;
  run.end = SpawnDriver(driver, directory, child);
  if (!run.end.empty()) {
    close(watchFd);
    run.failed = true;
    return run;
  }
  Follower follower(child, watchFd, moment, run, start, label);
  follower.Run();
  run.output.endTime = Since(start);
  close(child.outputFd);
  close(watchFd);
  int status = 0;
  varnel_tools::WaitForChild(child.pid, &status);
  RecordEnd(status, follower.KillSent(), run);
  return run;
}

}  // namespace crashtest
