// Runs a build of the driver as a separate process, as its users meet it: in
// a fresh working directory of its own, with what it prints collected.
#ifndef VARNEL_TESTS_DRIVER_DRIVER_RUN_H
#define VARNEL_TESTS_DRIVER_DRIVER_RUN_H

#include <map>
#include <string>
#include <vector>

namespace driver_run {

enum class Input {
  kEndOfFile,             // standard input is /dev/null
  kOneCharacterWhenAsked  // a pipe that is handed one character whenever it
                          // is empty, and never closed while the driver runs
};

struct Options {
  std::string fault;  // VARNEL_DOUBLE_FAULT; empty for a healthy store
  std::vector<std::string> arguments;
  Input input = Input::kEndOfFile;
  bool logCalls = false;  // collect the double's VARNEL_DOUBLE_CALL_LOG
};

struct Result {
  int exitStatus = -1;  // the exit status, or minus the signal that ended it
  std::string output;   // everything written to standard output
  std::string callLog;  // when Options::logCalls
  long charactersConsumed = 0;  // with Input::kOneCharacterWhenAsked
};

// Runs `executable` (an absolute path) to its end. Failures to start it or
// to collect its results are reported as test failures.
Result Run(const std::string& executable, const Options& options);

// What a healthy store draws: every title, and the counters " 1\r" to
// " 1000\r" after each of them.
std::string HealthyOutput();

// Takes every failure line out of `output`, counting each check number;
// `rest` keeps everything else, including any malformed "ERROR" text.
struct Failures {
  std::map<int, long> countByCheck;
  std::string rest;
};
Failures SplitFailures(const std::string& output);

}  // namespace driver_run

#endif  // VARNEL_TESTS_DRIVER_DRIVER_RUN_H
