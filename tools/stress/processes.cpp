// processes.cpp: the workers, the long readers and the short readers.

#include "processes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "commit_log.h"
#include "ledger.h"

namespace varnel_stress {

namespace {

constexpr auto kFirstPause = std::chrono::microseconds(20);
constexpr auto kLongestPause = std::chrono::microseconds(1000);
// How often a short reader waiting for its first open looks for the word to
// stop.
constexpr auto kStopCheck = std::chrono::milliseconds(1);

std::string StatusText(int rc) {
  return std::to_string(rc) + " (" + VrnStatusText(rc) + ")";
}

int Fail(Counters& counters, const std::string& who, const std::string& what) {
  std::fprintf(stderr, "varnel-stress: %s: %s\n", who.c_str(), what.c_str());
  std::fflush(stderr);
  ++counters.errors;
  return 1;
}

// `kind` is 1 for workers and 2 for long readers, so equal indexes draw differently. `incarnation`
// gives a restarted worker a new sequence instead of a replay.
std::mt19937_64 SeededFor(uint64_t seed, uint64_t kind, uint64_t index,
                          uint64_t incarnation) {
  std::seed_seq sequence{seed, kind, index, incarnation};
  return std::mt19937_64(sequence);
}

bool Stopping(const RunContext& run) { return run.shared->stop.load(); }

int64_t SystemMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void KeepLongest(std::atomic<uint64_t>& longest, uint64_t value) {
  uint64_t seen = longest.load();
  while (value > seen && !longest.compare_exchange_weak(seen, value)) {
  }
}

// The commits that the workers have counted so far.
uint64_t CommitsSoFar(const RunContext& run) {
  uint64_t commits = 0;
  for (int64_t slot = 0; slot < run.slots; ++slot)
    commits += run.shared->workers[slot].commits;
  return commits;
}

// A W open, whose time to get in, and the commits that others made
// meanwhile, count for the longest wait: a writer that waits long while
// the others commit is treated unfairly, one that waits for a slow commit
// is not.
int OpenToWrite(VrnDatabase* db, const RunContext& run, Counters& counters,
                std::mt19937_64& rng) {
  const auto start = Clock::now();
  const uint64_t before = CommitsSoFar(run);
  int rc = OpenRetrying(db, run, VRN_MODE_WRITE, counters, rng);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      Clock::now() - start);
  if (rc != VRN_OK) return rc;
  KeepLongest(counters.longestOpenUs, uint64_t(took.count()));
  KeepLongest(counters.mostPassed, CommitsSoFar(run) - before);
  return rc;
}

// A W transaction, or "" when the run stopped before it got in.
std::string WriteOnce(const RunContext& run, int64_t slot, Counters& counters,
                      CommitLog& log, std::mt19937_64& rng) {
  VrnDatabase db{};
  int rc = OpenToWrite(&db, run, counters, rng);
  if (rc == VRN_LOCKED && Stopping(run)) return "";
  if (rc != VRN_OK) return "VrnOpen in mode 'W' returned " + StatusText(rc);
  if (Stopping(run)) {
    // Let in only as the run ends (as a long reader closes at the word to
    // stop): a commit now would count one that no reader stood beside.
    rc = VrnClose(&db);
    if (rc != VRN_OK)
      return "VrnClose of an unchanged W open returned " + StatusText(rc);
    return "";
  }
  const bool die = counters.dieInNextTransaction.exchange(false);
  if (die) ++counters.killedInside;
  Commit commit;
  rc = Transfer(&db, slot, die, rng, &commit);
  if (rc != VRN_OK) {
    VrnClose(&db);
    return "a change of its transaction returned " + StatusText(rc);
  }
  // Logged before the close too, so that a close that never returns leaves
  // its commit in the log, for the end of the run to settle.
  commit.closeStartUs = SystemMicroseconds();
  if (!log.Append(commit)) return "could not write its commit log";
  rc = VrnClose(&db);
  if (rc != VRN_OK) return "VrnClose of its transaction returned " + StatusText(rc);
  commit.closeEndUs = SystemMicroseconds();
  if (!log.Append(commit)) return "could not write its commit log";
  ++counters.commits;
  return "";
}

// A whole walk of an R open, checked.
std::string ReadOnce(const RunContext& run, Counters& counters,
                     std::mt19937_64& rng) {
  VrnDatabase db{};
  int rc = OpenRetrying(&db, run, VRN_MODE_READ, counters, rng);
  if (rc == VRN_LOCKED && Stopping(run)) return "";
  if (rc != VRN_OK) return "VrnOpen in mode 'R' returned " + StatusText(rc);
  Walk walk;
  Data counter;
  std::string broken = WalkAll(&db, rng() % 2 == 0, &walk);
  if (broken.empty()) broken = CheckLedger(walk, run.slots, &counter);
  // Closed before `broken` is looked at, so a failed walk does not leave the database open; the
  // walk's error is reported ahead of the close's.
  rc = VrnClose(&db);
  if (!broken.empty()) return "in a walk of an R open: " + broken;
  if (rc != VRN_OK) return "VrnClose in mode 'R' returned " + StatusText(rc);
  ++counters.reads;
  return "";
}

// Stops at the first unequal pair or at the end of the shorter walk, counting from 0: if 2099
// records match the first 2099 of 2100, they part at record 2099.
std::string FirstDifference(const Walk& first, const Walk& walk) {
  size_t at = 0;
  while (at < first.size() && at < walk.size() && first[at] == walk[at]) ++at;
  return "walk " + std::to_string(walk.size()) + " records, its first " +
         std::to_string(first.size()) + "; they part at record " +
         std::to_string(at);
}

// Another walk of an open that already gave `first`, in either direction;
// "" when it returned the same records.
std::string WalkLikeFirst(VrnDatabase* db, bool ascending, const Walk& first) {
  Walk walk;
  std::string broken = WalkAll(db, ascending, &walk);
  if (!broken.empty()) return broken;
  if (!ascending) std::reverse(walk.begin(), walk.end());
  if (walk == first) return "";
  return "a walk of its one R open differs from its first: " +
         FirstDifference(first, walk);
}

// Walks one R open again and again until `closesAt` or the word to stop:
// the first walk must hold the ledger, whose counter goes to `counter`, and
// every later one must return what the first did.
std::string WalkOneOpen(VrnDatabase* db, const RunContext& run,
                        Counters& counters, Clock::time_point closesAt,
                        Data* counter) {
  Walk first;
  std::string broken = WalkAll(db, true, &first);
  if (broken.empty()) broken = CheckLedger(first, run.slots, counter);
  for (bool ascending = false; broken.empty(); ascending = !ascending) {
    ++counters.reads;  // the walk just checked
    if (Stopping(run) || Clock::now() >= closesAt) return "";
    broken = WalkLikeFirst(db, ascending, first);
  }
  return broken;
}

bool PauseUntil(const RunContext& run, Clock::time_point moment) {
  while (!Stopping(run) && Clock::now() < moment) {
    std::this_thread::sleep_for(kStopCheck);
  }
  return !Stopping(run);
}

// One short reader's R open, held until `closesAt`. A commit that an earlier
// open saw had returned before this one began, so this one must see it too:
// `lastSeen` is the counter that the last open saw. The first open of the
// relay says when it is in, as the long readers do.
std::string ShortSession(const RunContext& run, Counters& counters,
                         std::mt19937_64& rng, Clock::time_point closesAt,
                         bool first, int64_t* lastSeen) {
  VrnDatabase db{};
  int rc = OpenRetrying(&db, run, VRN_MODE_READ, counters, rng);
  if (first) ++run.shared->readersOpen;
  if (rc == VRN_LOCKED && Stopping(run)) return "";
  if (rc != VRN_OK) return "VrnOpen in mode 'R' returned " + StatusText(rc);
  Data counter;
  std::string broken = WalkOneOpen(&db, run, counters, closesAt, &counter);
  if (broken.empty() && counter[0] < *lastSeen) {
    broken = "its R open saw commit " + std::to_string(counter[0]) +
             ", older than the commit " + std::to_string(*lastSeen) +
             " that its R open before saw";
  }
  rc = VrnClose(&db);
  if (!broken.empty()) return broken;
  if (rc != VRN_OK) return "VrnClose in mode 'R' returned " + StatusText(rc);
  *lastSeen = counter[0];
  ++counters.sessions;
  return "";
}

}  // namespace

std::string LogPath(const RunContext& run, int64_t slot) {
  return run.dir + "/commits-" + std::to_string(slot) + ".log";
}

std::vector<std::string> LogPaths(const RunContext& run) {
  std::vector<std::string> paths;
  for (int64_t slot = 0; slot < run.slots; ++slot)
    paths.push_back(LogPath(run, slot));
  return paths;
}

int OpenRetrying(VrnDatabase* db, const RunContext& run, int mode,
                 Counters& counters, std::mt19937_64& rng) {
  auto pause = kFirstPause;
  for (;;) {
    int rc = OpenLedger(db, run.path, mode);
    // Can return VRN_LOCKED once the run stops, so callers must tell that from a failure.
    if (rc != VRN_LOCKED || Stopping(run)) return rc;
    ++counters.lockRetries;
    auto half = pause / 2;
    // Sleeps between half the pause and all of it: 10 to 20 microseconds the first time.
    std::this_thread::sleep_for(
        half + std::chrono::microseconds(rng() % uint64_t(half.count() + 1)));
    // Grows 20, 40, 80, 160, 320, 640, then stays at 1000 microseconds.
    pause = std::min(pause * 2, kLongestPause);
  }
}

int WorkerMain(const RunContext& run, int64_t slot, uint64_t incarnation) {
  Counters& counters = run.shared->workers[slot];
  const std::string who = "process " + std::to_string(slot);
  std::mt19937_64 rng = SeededFor(run.seed, 1, uint64_t(slot), incarnation);
  CommitLog log(LogPath(run, slot));
  if (!log.ok()) return Fail(counters, who, "cannot open its commit log");
  while (!Stopping(run)) {
    std::string broken = rng() % 2 == 0 ? WriteOnce(run, slot, counters, log, rng)
                                        : ReadOnce(run, counters, rng);
    if (!broken.empty()) return Fail(counters, who, broken);
  }
  return 0;
}

int LongReaderMain(const RunContext& run, int64_t index) {
  Counters& counters = run.shared->longReaders[index];
  const std::string who = "long reader " + std::to_string(index);
  std::mt19937_64 rng = SeededFor(run.seed, 2, uint64_t(index), 0);
  VrnDatabase db{};
  int rc = OpenRetrying(&db, run, VRN_MODE_READ, counters, rng);
  ++run.shared->readersOpen;
  if (rc != VRN_OK) {
    return Fail(counters, who, "VrnOpen in mode 'R' returned " + StatusText(rc));
  }
  Data counter;
  std::string broken =
      WalkOneOpen(&db, run, counters, Clock::time_point::max(), &counter);
  rc = VrnClose(&db);
  if (!broken.empty()) return Fail(counters, who, broken);
  if (rc != VRN_OK) {
    return Fail(counters, who, "VrnClose in mode 'R' returned " + StatusText(rc));
  }
  return 0;
}

int ShortReaderMain(const RunContext& run, int64_t index,
                    Clock::duration firstOpen, Clock::duration lifetime) {
  Counters& counters = run.shared->shortReaders[index];
  const std::string who = "short reader " + std::to_string(index);
  std::mt19937_64 rng = SeededFor(run.seed, 3, uint64_t(index), 0);
  int64_t lastSeen = 0;
  // Each open closes when the next is due, however long it waited to get
  // in, so that the relay keeps the pace that the supervisor set.
  for (auto opensAt = Clock::now() + firstOpen; PauseUntil(run, opensAt);
       opensAt += lifetime) {
    const bool first = index == 0 && counters.sessions == 0;
    std::string broken = ShortSession(run, counters, rng, opensAt + lifetime,
                                      first, &lastSeen);
    if (!broken.empty()) return Fail(counters, who, broken);
  }
  return 0;
}

}  // namespace varnel_stress
