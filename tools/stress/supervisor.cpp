// supervisor.cpp: the run's processes, their kills and their end.

#include "supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/interruption.h"
#include "common/progress.h"

namespace varnel_stress {

namespace {

// Long enough for a process on a loaded machine to finish what it does.
constexpr auto kStopWithin = std::chrono::seconds(30);
constexpr auto kTick = std::chrono::milliseconds(2);
// A few commits apart at the rates these runs reach, so that the largest
// size sampled is close to the largest the file had; a stat costs little.
constexpr auto kSampleEvery = std::chrono::milliseconds(10);

struct Kill {
  Clock::duration at;
  int64_t slot;
  bool inside;  // asks the process to kill itself inside its next transaction
};

// Spread over the run at random, alternately from outside and inside, and
// only on workers, whose R opens die under kills already. A short reader
// killed, even started again, would leave a gap in its relay with no reader
// lagging, and the file's size would tell of the kills' timing instead.
std::vector<Kill> KillSchedule(const Options& options) {
  std::mt19937_64 rng(options.seed);
  // Microseconds from the start: a run of 10 seconds draws from 0 to 9999999. The run must last at
  // least 1 second, or the upper bound falls below the lower.
  std::uniform_int_distribution<int64_t> moment(
      0, int64_t(options.seconds) * 1000000 - 1);
  std::vector<Kill> kills;
  for (uint64_t i = 0; i < options.kills; ++i) {
    // The first kill drawn comes from outside and the second from inside, so 5 kills make 3 and 2.
    // The sort by time then mixes the two kinds.
    kills.push_back({std::chrono::microseconds(moment(rng)),
                     int64_t(rng() % options.procs), i % 2 == 1});
  }
  std::sort(kills.begin(), kills.end(),
            [](const Kill& a, const Kill& b) { return a.at < b.at; });
  return kills;
}

std::optional<uint64_t> FileBytesAt(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return uint64_t(status.st_size);
}

// Adds the reads of `count` readers to `reads`, the rest to the tally.
void AddReaders(const Counters* readers, uint64_t count, uint64_t* reads,
                Tally* tally) {
  for (uint64_t i = 0; i < count; ++i) {
    *reads += readers[i].reads;
    tally->shortSessions += readers[i].sessions;
    tally->lockRetries += readers[i].lockRetries;
    tally->errors += readers[i].errors;
  }
}

pid_t Spawn(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid > 0) varnel_tools::EndOnInterrupt(pid);
  return pid;
}

class Supervisor {
 public:
  Supervisor(const Options& options, const RunContext& run)
      : options_(options), run_(run), workers_(options.procs, -1),
        incarnations_(options.procs, 0) {}

  Tally Run();

 private:
  void StartLongReaders();
  void StartShortReaders();
  bool ReadersOpened() const;
  void StartWorker(int64_t slot);
  void Reap(bool restart);
  void StopAll();
  void Count(Tally* tally) const;
  std::optional<uint64_t> SampleFile();
  void ShowProgress(varnel_tools::Progress& progress, Clock::time_point start,
                    Clock::time_point now) const;
  void Error(const std::string& what) {
    std::fprintf(stderr, "varnel-stress: %s\n", what.c_str());
    ++errors_;
  }

  const Options& options_;
  const RunContext& run_;
  std::vector<pid_t> workers_;  // by slot; -1 when not running
  std::vector<uint64_t> incarnations_;
  std::vector<pid_t> readers_;  // long and short, never started again
  uint64_t kills_ = 0;
  uint64_t errors_ = 0;
  FileBytes fileBytes_;
};

void Supervisor::StartLongReaders() {
  for (uint64_t i = 0; i < options_.longReaders; ++i) {
    readers_.push_back(
        Spawn([this, i]() { return LongReaderMain(run_, int64_t(i)); }));
  }
}

// Their first opens spread over one lifetime, so that one of them opens
// anew every lifetime / N and the oldest lags by what was committed since.
void Supervisor::StartShortReaders() {
  const std::chrono::microseconds lifetime =
      std::chrono::milliseconds(options_.shortLifetimeMs);
  const int64_t count = int64_t(options_.shortReaders);
  for (int64_t i = 0; i < count; ++i) {
    const auto firstOpen = lifetime * i / count;
    readers_.push_back(Spawn([this, i, firstOpen, lifetime]() {
      return ShortReaderMain(run_, i, firstOpen, lifetime);
    }));
  }
}

// The readers open before any worker starts: a long reader's one open sees
// the file before any commit of the run, and the relay stands beside every
// commit from the first, however late the scheduler runs its first reader.
bool Supervisor::ReadersOpened() const {
  const uint64_t opening =
      options_.longReaders + (options_.shortReaders > 0 ? 1 : 0);
  const auto limit = Clock::now() + kStopWithin;
  while (run_.shared->readersOpen.load() < opening) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(kTick);
  }
  return true;
}

void Supervisor::StartWorker(int64_t slot) {
  const uint64_t incarnation = incarnations_[size_t(slot)]++;
  workers_[size_t(slot)] = Spawn(
      [this, slot, incarnation]() { return WorkerMain(run_, slot, incarnation); });
}

// Collects the processes that ended: one killed starts again while the run
// goes on; one that ended otherwise than by its own return of 0 or 1 (an
// error it reported) is an error.
void Supervisor::Reap(bool restart) {
  int status = 0;
  for (pid_t pid; (pid = varnel_tools::ReapEndedChild(&status)) > 0;) {
    auto worker = std::find(workers_.begin(), workers_.end(), pid);
    const bool isWorker = worker != workers_.end();
    if (isWorker) *worker = -1;
    std::erase(readers_, pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && isWorker) {
      ++kills_;
      if (restart) StartWorker(worker - workers_.begin());
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) continue;
    Error("process " + std::to_string(pid) + " ended with wait status " +
          std::to_string(status));
  }
}

void Supervisor::StopAll() {
  run_.shared->stop = true;
  const auto limit = Clock::now() + kStopWithin;
  auto running = [this]() {
    return !readers_.empty() || std::any_of(workers_.begin(), workers_.end(),
                                            [](pid_t pid) { return pid > 0; });
  };
  while (running() && Clock::now() < limit) {
    Reap(false);
    std::this_thread::sleep_for(kTick);
  }
  std::vector<pid_t> stuck = readers_;
  for (pid_t pid : workers_) {
    if (pid > 0) stuck.push_back(pid);
  }
  for (pid_t pid : stuck) {
    Error("process " + std::to_string(pid) + " did not stop within 30 s");
    kill(pid, SIGKILL);
    int status = 0;
    varnel_tools::WaitForChild(pid, &status);
  }
}

void Supervisor::Count(Tally* tally) const {
  tally->fewestCommits = ~uint64_t{0};
  for (uint64_t i = 0; i < options_.procs; ++i) {
    const Counters& counters = run_.shared->workers[i];
    tally->fewestCommits =
        std::min<uint64_t>(tally->fewestCommits, counters.commits);
    tally->mostCommits =
        std::max<uint64_t>(tally->mostCommits, counters.commits);
    tally->longestOpenUs =
        std::max<uint64_t>(tally->longestOpenUs, counters.longestOpenUs);
    tally->mostPassed =
        std::max<uint64_t>(tally->mostPassed, counters.mostPassed);
    tally->commits += counters.commits;
    tally->reads += counters.reads;
    tally->lockRetries += counters.lockRetries;
    tally->killedInside += counters.killedInside;
    tally->errors += counters.errors;
  }
  AddReaders(run_.shared->longReaders, options_.longReaders,
             &tally->longReaderReads, tally);
  AddReaders(run_.shared->shortReaders, options_.shortReaders,
             &tally->shortReaderReads, tally);
  tally->reads += tally->longReaderReads + tally->shortReaderReads;
  tally->kills = kills_;
  tally->errors += errors_;
  tally->fileBytes = fileBytes_;
}

std::optional<uint64_t> Supervisor::SampleFile() {
  const std::optional<uint64_t> bytes = FileBytesAt(run_.path);
  if (bytes) fileBytes_.max = std::max(fileBytes_.max.value_or(0), *bytes);
  return bytes;
}

void Supervisor::ShowProgress(varnel_tools::Progress& progress,
                              Clock::time_point start,
                              Clock::time_point now) const {
  Tally sofar;
  Count(&sofar);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - start);
  progress.Show(uint64_t(elapsed.count()),
                std::to_string(sofar.commits) + " commits, " +
                    std::to_string(sofar.reads) + " reads");
}

Tally Supervisor::Run() {
  Tally tally;
  fileBytes_.start = SampleFile();
  StartLongReaders();
  StartShortReaders();
  if (!ReadersOpened()) Error("the readers did not open within 30 s");
  const std::vector<Kill> kills = KillSchedule(options_);
  auto nextKill = kills.begin();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options_.seconds);
  for (int64_t slot = 0; slot < int64_t(options_.procs); ++slot) {
    StartWorker(slot);
  }
  varnel_tools::Progress progress("varnel-stress", options_.seconds,
                                  "seconds");
  auto nextSample = start;
  for (auto now = start; now < end; now = Clock::now()) {
    for (; nextKill != kills.end() && start + nextKill->at <= now; ++nextKill) {
      pid_t pid = workers_[size_t(nextKill->slot)];
      if (nextKill->inside) {
        run_.shared->workers[nextKill->slot].dieInNextTransaction = true;
      } else if (pid > 0) {
        kill(pid, SIGKILL);
      }
    }
    Reap(true);
    if (now >= nextSample) {
      SampleFile();
      nextSample = now + kSampleEvery;
    }
    ShowProgress(progress, start, now);
    std::this_thread::sleep_for(kTick);
  }
  tally.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  StopAll();
  fileBytes_.end = SampleFile();
  Count(&tally);
  return tally;
}

}  // namespace

Tally Supervise(const Options& options, const RunContext& run) {
  return Supervisor(options, run).Run();
}

}  // namespace varnel_stress
