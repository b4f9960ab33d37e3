// Runs the driver as a child process in a scratch directory, with standard
// input at its end, follows what it prints and what changes in the
// directory, and kills it at a chosen moment.
#ifndef VARNEL_CRASHTEST_DRIVER_RUN_H
#define VARNEL_CRASHTEST_DRIVER_RUN_H

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace crashtest {

using Microseconds = std::chrono::microseconds;

// The driver's output, split into what the tool reasons about, and the
// changes the store made in the directory, each with when the tool saw it,
// from the start of the run.
struct DriverOutput {
  std::vector<std::string> titles;  // phase titles, in order
  std::vector<Microseconds> titleTimes;
  int failureCount = 0;  // "ERROR: ..." lines; a broken store draws millions
  std::string firstFailure;  // the first of them
  // When each progress counter was printed; its size is the number of
  // counters printed.
  std::vector<Microseconds> counterTimes;
  // Files created, written, truncated, renamed or removed in the directory,
  // as inotify reports them (it merges a run of the same change to one).
  std::vector<Microseconds> changeTimes;
  Microseconds endTime{0};  // when the output ended
};

// A kill moment: once `counter` progress counters have been printed (0: at
// once), and then, with `atFirstChange`, once the store has changed the
// directory, wait `delay`, then send SIGKILL.
struct KillMoment {
  int counter;
  bool atFirstChange;
  Microseconds delay;
};

struct DriverRun {
  DriverOutput output;
  bool killed = false;       // ended by the tool's SIGKILL
  bool failed = false;       // ended by anything but that kill or a 0 exit
  std::string end;           // how it ended, in words
  Microseconds killTime{0};  // when the kill was sent, if it was
};

// Runs `driver` in `directory` to the end, or until `moment`, showing its
// counters on a progress line led by `label`. Returns a run with failed set
// and `end` saying why when the driver cannot be started or the directory
// cannot be watched.
DriverRun RunDriver(const std::filesystem::path& driver,
                    const std::filesystem::path& directory,
                    std::optional<KillMoment> moment, const std::string& label);

}  // namespace crashtest

#endif  // VARNEL_CRASHTEST_DRIVER_RUN_H
