/*
 * Spreads numbered jobs over forked worker processes, each with a StateBuilder of its own, and
 * hands the results to the caller in job order. A worker sends each result through its pipe as a
 * length-prefixed message; the parent polls the pipes, holds results that come early, and names
 * the first job left without one if a worker ends too soon. Checking crash states is such a job:
 * the worker builds and checks a state and encodes a report if it is bad, and the parent decodes
 * the reports and has them classed once all states are done.
 */
#include "workers.h"

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "checker.h"
#include "classing.h"
#include "common/interruption.h"
#include "state_builder.h"

namespace fs = std::filesystem;

namespace powercut {
namespace {

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += size_t(written);
  }
  return true;
}

// False also when the pipe ends partway, so a message cut off by a worker's end is not taken for a
// whole one.
bool ReadAll(int fd, size_t size, std::string* bytes) {
  bytes->resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t count = read(fd, bytes->data() + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += size_t(count);
  }
  return true;
}

// One folder per phase and worker, so that two builders never write the same files; RunJobs
// removes it by the same name.
fs::path WorkerFolder(const CheckSettings& settings, const std::string& phase,
                      int worker) {
  return settings.scratch / (phase + "-" + std::to_string(worker));
}

// A worker's message: its length, the job's number and the job's result.
[[noreturn]] void RunWorker(const Recording& recording,
                            const CheckSettings& settings,
                            const std::string& phase, size_t count,
                            const Job& job, int worker, int output) {
  StateBuilder builder(recording, WorkerFolder(settings, phase, worker));
  // With 4 jobs, worker 1 takes 1, 5, 9 and so on. The numbers rise, which a job that calls
  // Advance relies on, as cuts must ascend.
  for (size_t n = size_t(worker); n < count; n += size_t(settings.jobs)) {
    Message body;
    body.Number(n);
    body.Text(job(builder, n));
    Message message;
    // The outer length lets the parent read the message whole before parsing it. An empty result
    // still makes 24 bytes: the length 16, the number and a text length of 0.
    message.Text(body.bytes());
    if (!WriteAll(output, message.bytes())) _exit(1);
  }
  _exit(0);
}

struct Worker {
  pid_t pid;
  int input;
};

// Reads one message from `worker` into `results`; false at its end.
bool Receive(const Worker& worker,
             std::vector<std::optional<std::string>>& results) {
  std::string head;
  std::string body;
  if (!ReadAll(worker.input, sizeof(uint64_t), &head)) return false;
  // poll promises only the first bytes; this blocks until the rest of the message has come.
  if (!ReadAll(worker.input, MessageReader(head).Number(), &body)) return false;
  MessageReader reader(body);
  size_t number = reader.Number();
  if (number >= results.size()) return false;
  results[number] = reader.Text();
  return true;
}

// Writes the state's files again, whole, into `folder` for the user.
std::string KeepState(StateBuilder& builder, const std::vector<Fate>& fates,
                      const fs::path& folder) {
  // The check may have changed the state's files through their links, so they are built anew from
  // the same fates, with the builder still at the same cut.
  std::string error;
  fs::path state = builder.Build(fates, &error);
  if (state.empty()) return "";
  std::error_code failure;
  fs::remove_all(folder, failure);
  fs::create_directories(folder.parent_path(), failure);
  // A real copy, not links, so that later states built over the same copies leave the kept files
  // alone.
  fs::copy(state, folder, fs::copy_options::recursive, failure);
  builder.AfterCheck();
  return failure ? "" : folder.string();
}

// Builds and checks one state; returns its report when it is bad.
std::optional<BadState> CheckOne(const Recording& recording,
                                 const Workload& workload,
                                 const CheckSettings& settings,
                                 StateBuilder& builder,
                                 const PlannedState& plan, size_t number) {
  builder.Advance(plan.cut);
  std::vector<size_t> pending = builder.Pending();
  std::vector<Fate> fates = ChooseFates(recording, builder, pending, plan);
  std::string error;
  fs::path state = builder.Build(fates, &error);
  Expectation expectation = ExpectationAt(recording, plan.cut, workload);
  Verdict verdict =
      state.empty() ? Verdict{false, "the state could not be built: " + error}
                    : CheckState(state, expectation, settings.timeoutSeconds);
  // Must come before the next Build, KeepState's included, which would otherwise trust copies that
  // the check has changed.
  builder.AfterCheck();
  if (verdict.good) return std::nullopt;
  BadState bad;
  bad.number = number;
  bad.plan = plan;
  // The cut counts calls, so the last one made is at cut - 1; a cut at 0 has none.
  if (plan.cut > 0) bad.lastCall = CallText(recording, plan.cut - 1);
  DescribeFates(recording, builder, pending, fates, &bad);
  bad.held = verdict.held;
  bad.expected = expectation.Describe();
  if (!settings.keep.empty()) {
    bad.keptAt = KeepState(builder, fates,
                           settings.keep / ("state-" + std::to_string(number)));
  }
  return bad;
}

// A bad state's report as a job's result; a good state's is "".
std::string Encoded(const std::optional<BadState>& bad) {
  // No bad report can be mistaken for this: its 4 texts and 5 lists take 8 bytes each even when
  // empty, 72 in all.
  if (!bad) return "";
  Message message;
  for (const std::string* text :
       {&bad->lastCall, &bad->held, &bad->expected, &bad->keptAt})
    message.Text(*text);
  for (const auto* list : {&bad->kept, &bad->torn, &bad->dropped,
                           &bad->folderKept, &bad->folderDropped})
    message.List(*list);
  return message.bytes();
}

// Reads the fields in the order Encoded writes them; the number and plan are not sent, as the
// parent has them.
BadState Decoded(const std::string& bytes, size_t number,
                 const PlannedState& plan) {
  BadState bad;
  bad.number = number;
  bad.plan = plan;
  MessageReader reader(bytes);
  for (std::string* text :
       {&bad.lastCall, &bad.held, &bad.expected, &bad.keptAt})
    *text = reader.Text();
  for (auto* list : {&bad.kept, &bad.torn, &bad.dropped, &bad.folderKept,
                     &bad.folderDropped})
    *list = reader.List();
  return bad;
}

}  // namespace

void Message::Number(uint64_t value) {
  bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void Message::Text(const std::string& text) {
  Number(text.size());
  bytes_ += text;
}

void Message::List(const std::vector<std::string>& list) {
  Number(list.size());
  for (const std::string& text : list) Text(text);
}

// Past the end it gives 0 and still advances, so a short message yields empty fields rather than a
// failure.
uint64_t MessageReader::Number() {
  uint64_t value = 0;
  if (at_ + sizeof value <= bytes_.size())
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
  at_ += sizeof value;
  return value;
}

std::string MessageReader::Text() {
  uint64_t size =
      std::min<uint64_t>(Number(), bytes_.size() - std::min(at_, bytes_.size()));
  // Number may have moved at_ beyond the end, where substr would throw.
  std::string text = bytes_.substr(std::min(at_, bytes_.size()), size);
  at_ += size;
  return text;
}

std::vector<std::string> MessageReader::List() {
  // Each text takes at least its 8-byte length, so a wrong count cannot ask for more entries than
  // the bytes could hold: 80 bytes allow at most 10.
  std::vector<std::string> list(
      std::min<uint64_t>(Number(), bytes_.size() / sizeof(uint64_t)));
  for (std::string& text : list) text = Text();
  return list;
}

// Counts the processors this process may run on, not those of the machine: 16 give 4, and a failed
// call gives 1.
int DefaultJobs() {
  cpu_set_t cpus;
  int count =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(count, 1, 4);
}

std::string RunJobs(
    const Recording& recording, const CheckSettings& settings,
    const std::string& phase, size_t count, const Job& job,
    const std::function<void(size_t job, const std::string& result)>& done) {
  std::vector<Worker> workers;
  // A forked child inherits unflushed output and could print it a second time.
  std::fflush(nullptr);
  for (int w = 0; w < settings.jobs && size_t(w) < count; ++w) {
    int ends[2];
    if (pipe(ends) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
      close(ends[0]);
      // A read end left open here would keep another worker's pipe alive after the parent closed
      // it.
      for (const Worker& other : workers) close(other.input);
      RunWorker(recording, settings, phase, count, job, w, ends[1]);
    }
    // While the parent held this end, the pipe would never report its end when the worker exits.
    close(ends[1]);
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    varnel_tools::EndOnInterrupt(pid);
    workers.push_back({pid, ends[0]});
  }
  // Unset means not yet arrived; an empty string is a result that has.
  std::vector<std::optional<std::string>> results(count);
  size_t next = 0;
  std::vector<pollfd> waiting;
  for (const Worker& worker : workers)
    waiting.push_back({worker.input, POLLIN, 0});
  while (!waiting.empty()) {
    if (poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) break;
    for (pollfd& entry : waiting) {
      // Any event counts, not just POLLIN: a worker's exit may show as POLLHUP alone, and Receive
      // then finds the end.
      if (entry.revents == 0) continue;
      auto worker =
          std::find_if(workers.begin(), workers.end(),
                       [&](const Worker& w) { return w.input == entry.fd; });
      if (!Receive(*worker, results)) entry.fd = -1;
    }
    std::erase_if(waiting, [](const pollfd& entry) { return entry.fd < 0; });
    // Results are told in order: if 0 and 2 are here, only 0 goes out, and 2 waits until 1
    // arrives. The reset frees each one once told.
    for (; next < count && results[next]; ++next) {
      done(next, *results[next]);
      results[next].reset();
    }
  }
  for (size_t w = 0; w < workers.size(); ++w) {
    // Closed before the wait, so that a worker still writing fails instead of blocking on a full
    // pipe and holding up the wait forever.
    close(workers[w].input);
    int status = 0;
    varnel_tools::WaitForChild(workers[w].pid, &status);
    std::error_code failure;
    fs::remove_all(WorkerFolder(settings, phase, int(w)), failure);
  }
  if (next < count)
    return "a worker ended before its job " + std::to_string(next) + " of " +
           phase;
  return "";
}

std::string CheckStates(
    const Recording& recording, const Workload& workload,
    const std::vector<PlannedState>& plan, const CheckSettings& settings,
    const std::function<void(size_t number, const BadState* bad)>& done,
    const std::function<void(const BadState& bad)>& classed) {
  std::vector<BadState> bads;
  // The first function runs in the workers and the second in the parent, so only the parent's bads
  // grows. The plan's cuts must ascend, as each worker walks it forward with one builder.
  std::string error = RunJobs(
      recording, settings, "states", plan.size(),
      [&](StateBuilder& builder, size_t n) {
        return Encoded(
            CheckOne(recording, workload, settings, builder, plan[n], n));
      },
      [&](size_t n, const std::string& result) {
        if (result.empty()) {
          done(n, nullptr);
          return;
        }
        bads.push_back(Decoded(result, n, plan[n]));
        // The pointer holds only during the call, since the next push_back may move the reports.
        done(n, &bads.back());
      });
  if (!error.empty()) return error;
  error = ClassBadStates(recording, workload, settings, bads);
  if (!error.empty()) return error;
  for (const BadState& bad : bads) classed(bad);
  return "";
}

}  // namespace powercut
