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

#include "cause.h"
#include "checker.h"
#include "common/interruption.h"
#include "state_builder.h"

namespace fs = std::filesystem;

namespace powercut {
namespace {

// Writes the state's files again, whole, into `folder` for the user.
std::string KeepState(StateBuilder& builder, const std::vector<Fate>& fates,
                      const fs::path& folder) {
  std::string error;
  fs::path state = builder.Build(fates, &error);
  if (state.empty()) return "";
  std::error_code failure;
  fs::remove_all(folder, failure);
  fs::create_directories(folder.parent_path(), failure);
  fs::copy(state, folder, fs::copy_options::recursive, failure);
  builder.AfterCheck();
  return failure ? "" : folder.string();
}

// Bad states, the first in the plan's order, whose smallest cause a run
// searches, one after another beside the workers: each search checks up to
// kCheckBudget (cause.cpp) states more.
constexpr size_t kCauseSearches = 8;

// Fills in the smallest cause of the bad state `bad`, rebuilt by `builder`,
// which no cut after its own has passed.
void FindCause(const Recording& recording, const Workload& workload,
               const CheckSettings& settings, StateBuilder& builder,
               BadState* bad) {
  const PlannedState& plan = bad->plan;
  builder.Advance(plan.cut);
  std::vector<size_t> pending = builder.Pending();
  std::vector<Fate> fates = ChooseFates(recording, builder, pending, plan);
  Expectation expectation = ExpectationAt(recording, plan.cut, workload);
  BadCheck check = [&](const std::vector<Fate>& tried) {
    std::string error;
    std::filesystem::path state = builder.Build(tried, &error);
    bool isBad = state.empty() ||
                 !CheckState(state, expectation, settings.timeoutSeconds).good;
    builder.AfterCheck();
    return isBad;
  };
  Cause cause =
      SmallestCause(recording, builder, plan.cut, pending, fates, check);
  bad->causeKind = cause.kind;
  bad->cause = cause.text;
  bad->causeKey = cause.key;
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
  builder.AfterCheck();
  if (verdict.good) return std::nullopt;
  BadState bad;
  bad.number = number;
  bad.plan = plan;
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

// A worker's message: the state's number, whether it is bad, and the text
// of its report, each a length and bytes.
void PutNumber(std::string& out, uint64_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void PutText(std::string& out, const std::string& text) {
  PutNumber(out, text.size());
  out += text;
}
void PutList(std::string& out, const std::vector<std::string>& list) {
  PutNumber(out, list.size());
  for (const std::string& text : list) PutText(out, text);
}

std::string Message(size_t number, const std::optional<BadState>& bad) {
  std::string body;
  PutNumber(body, number);
  PutNumber(body, bad ? 1 : 0);
  if (bad) {
    for (const std::string* text :
         {&bad->lastCall, &bad->held, &bad->expected, &bad->keptAt})
      PutText(body, *text);
    for (const auto* list : {&bad->kept, &bad->torn, &bad->dropped,
                             &bad->folderKept, &bad->folderDropped})
      PutList(body, *list);
  }
  std::string message;
  PutNumber(message, body.size());
  return message + body;
}

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  uint64_t Number() {
    uint64_t value = 0;
    if (at_ + sizeof value <= bytes_.size())
      std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string Text() {
    uint64_t size = std::min<uint64_t>(
        Number(), bytes_.size() - std::min(at_, bytes_.size()));
    std::string text = bytes_.substr(std::min(at_, bytes_.size()), size);
    at_ += size;
    return text;
  }
  std::vector<std::string> List() {
    std::vector<std::string> list(Number());
    for (std::string& text : list) text = Text();
    return list;
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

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

[[noreturn]] void RunWorker(const Recording& recording,
                            const Workload& workload,
                            const std::vector<PlannedState>& plan,
                            const CheckSettings& settings, int worker,
                            int output) {
  StateBuilder builder(recording,
                       settings.scratch / ("states-" + std::to_string(worker)));
  for (size_t n = size_t(worker); n < plan.size(); n += size_t(settings.jobs)) {
    std::optional<BadState> bad =
        CheckOne(recording, workload, settings, builder, plan[n], n);
    if (!WriteAll(output, Message(n, bad))) _exit(1);
  }
  _exit(0);
}

struct Worker {
  pid_t pid;
  int input;
};

// Reads one message from `worker` into `results`; false at its end.
bool Receive(const Worker& worker, const std::vector<PlannedState>& plan,
             std::vector<std::optional<std::optional<BadState>>>& results) {
  std::string head;
  std::string body;
  if (!ReadAll(worker.input, sizeof(uint64_t), &head)) return false;
  if (!ReadAll(worker.input, Reader(head).Number(), &body)) return false;
  Reader reader(body);
  size_t number = reader.Number();
  if (number >= plan.size()) return false;
  std::optional<BadState> bad;
  if (reader.Number() != 0) {
    bad.emplace();
    bad->number = number;
    bad->plan = plan[number];
    for (std::string* text :
         {&bad->lastCall, &bad->held, &bad->expected, &bad->keptAt})
      *text = reader.Text();
    for (auto* list : {&bad->kept, &bad->torn, &bad->dropped, &bad->folderKept,
                       &bad->folderDropped})
      *list = reader.List();
  }
  results[number] = std::move(bad);
  return true;
}

}  // namespace

int DefaultJobs() {
  cpu_set_t cpus;
  int count =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(count, 1, 4);
}

std::string CheckStates(
    const Recording& recording, const Workload& workload,
    const std::vector<PlannedState>& plan, const CheckSettings& settings,
    const std::function<void(size_t number, const BadState* bad)>& done) {
  std::vector<Worker> workers;
  std::fflush(nullptr);
  for (int w = 0; w < settings.jobs && size_t(w) < plan.size(); ++w) {
    int ends[2];
    if (pipe(ends) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
      close(ends[0]);
      for (const Worker& other : workers) close(other.input);
      RunWorker(recording, workload, plan, settings, w, ends[1]);
    }
    close(ends[1]);
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    varnel_tools::EndOnInterrupt(pid);
    workers.push_back({pid, ends[0]});
  }
  std::vector<std::optional<std::optional<BadState>>> results(plan.size());
  size_t next = 0;
  // The cause searches' own builder, its cuts ascending as the plan's.
  StateBuilder causes(recording, settings.scratch / "causes");
  size_t searches = 0;
  std::vector<pollfd> waiting;
  for (const Worker& worker : workers)
    waiting.push_back({worker.input, POLLIN, 0});
  std::string error;
  while (!waiting.empty()) {
    if (poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) break;
    for (size_t n = 0; n < waiting.size(); ++n) {
      if (waiting[n].revents == 0) continue;
      auto worker = std::find_if(
          workers.begin(), workers.end(),
          [&](const Worker& w) { return w.input == waiting[n].fd; });
      if (!Receive(*worker, plan, results)) waiting[n].fd = -1;
    }
    std::erase_if(waiting, [](const pollfd& entry) { return entry.fd < 0; });
    for (; next < plan.size() && results[next]; ++next) {
      std::optional<BadState>& bad = *results[next];
      if (bad && searches < kCauseSearches) {
        ++searches;
        FindCause(recording, workload, settings, causes, &*bad);
      }
      done(next, bad ? &*bad : nullptr);
    }
  }
  for (const Worker& worker : workers) {
    close(worker.input);
    int status = 0;
    varnel_tools::WaitForChild(worker.pid, &status);
  }
  if (next < plan.size()) {
    error = "a worker ended before checking state " + std::to_string(next);
  }
  return error;
}

}  // namespace powercut
