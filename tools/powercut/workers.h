// Work shared among worker processes. Each worker has its own state builder
// and copies and takes every jobs-th job of a list whose cuts ascend (so its
// own cuts still ascend), and sends back each result; the results come out
// in the list's order whatever the number of workers.
#ifndef VARNEL_TOOLS_POWERCUT_WORKERS_H
#define VARNEL_TOOLS_POWERCUT_WORKERS_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crash_plan.h"
#include "recording.h"
#include "report.h"
#include "state_builder.h"
#include "workloads.h"

namespace powercut {

struct CheckSettings {
  std::filesystem::path scratch;  // the workers' folders go here
  std::filesystem::path keep;     // where bad states' files go, or ""
  unsigned timeoutSeconds = 120;  // of one state's check
  int jobs = 1;
};

// The default number of workers: the processors this process may use, at
// most four.
int DefaultJobs();

// One job: its result, in bytes, from a builder whose cut is at most that of
// the job's state.
using Job = std::function<std::string(StateBuilder& builder, size_t job)>;

// Runs jobs 0 .. count-1, whose states' cuts ascend, in settings.jobs
// processes, each with a builder in its own folder named after `phase`;
// calls `done` once per job, in their order. Returns "" or why the jobs
// could not all be run.
std::string RunJobs(
    const Recording& recording, const CheckSettings& settings,
    const std::string& phase, size_t count, const Job& job,
    const std::function<void(size_t job, const std::string& result)>& done);

// The bytes of a job's result: numbers, texts and lists of texts, read back
// in the order they were put.
class Message {
 public:
  void Number(uint64_t value);
  void Text(const std::string& text);
  void List(const std::vector<std::string>& list);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class MessageReader {
 public:
  explicit MessageReader(const std::string& bytes) : bytes_(bytes) {}
  uint64_t Number();
  std::string Text();
  std::vector<std::string> List();

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

// Checks every state of `plan`; calls `done` once per state, in the plan's
// order, with nullptr for a good state; then classes every bad state by its
// smallest cause (classing.h) and calls `classed` for each, in the same
// order. Returns "" or why the checks could not all be made.
std::string CheckStates(
    const Recording& recording, const Workload& workload,
    const std::vector<PlannedState>& plan, const CheckSettings& settings,
    const std::function<void(size_t number, const BadState* bad)>& done,
    const std::function<void(const BadState& bad)>& classed);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_WORKERS_H
