// varnel-crashtest: kills the driver at spread-out moments and checks that
// every kill leaves the database in a committed state, read back through the
// store this tool links (the same store as the driver).

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "common/command_line.h"
#include "common/scratch_folder.h"
#include "driver_run.h"
#include "start_state.h"
#include "state_check.h"
#include "varnel.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace crashtest {
namespace {

constexpr const char* kUsage =
    R"(usage: varnel-crashtest [--store LIB] [--driver PATH] [--kills N] [--seed S]
                        [--keep DIR] [--start none|earlier|alternate]

Runs the driver once to its end, then N more times, each killed with SIGKILL
at one moment, and after every kill opens test.dbf read-only through the store
linked into this tool (build it against the same store as the driver).

  --store LIB    the shared library LIB, which defines the ten operations of
                 varnel.h, instead of the linked store, for the driver and
                 for the reading back alike (the default driver is then one
                 built on LIB)
  --driver PATH  the driver (default: the varnel-driver next to this tool)
  --kills N      number of kills, at least 1 (default 13). About half are
                 aimed at the driver's two commits, the closes of its first
                 phase (mode T) and of its last (mode W); the rest are spread
                 over the whole run. The two kinds take turns, a spread kill
                 first.
  --seed S       seed of the delays (default: random; printed)
  --keep DIR     run in DIR, made if need be, and keep it afterwards, a
                 failed kill's files in DIR/failed-kill-K (default: a new
                 folder under the temporary one, removed at the end)
  --start MODE   what each killed run starts from: no file, the file of the
                 complete run, or the two in turn (default alternate; spread
                 kills alternate by themselves)

Where the kills land. The complete run shows where each commit's writes lie:
from the first change the store makes to a file of its directory (a create,
write, truncate, rename or removal, seen with inotify) after the counter that
ends the commit's walk, to the last change before the next title or the end.
An aimed kill waits for that counter and the store's first change after it,
then a seeded random delay: inside the span, or at one of its edges (within
a twentieth of the span of its start or end); the aimed kills go over the
first commit from the complete run's file, the last from no file, the last
from the complete run's file and the first from no file, in turn (with
--start alternate), every third at an edge. The kills inside one commit
land in the middle third of its span first, then in the first and the last
third, in turn. A commit in which the store changes nothing the
directory shows (a store that keeps its records on a server, say) is aimed
at by time, from the counter to the next output, and a kill in that span
counts as inside it.
Spread kill s of S waits for round(s * 6000 / (S - 1)) of the driver's 6000
progress counters, then a seeded random delay no longer than the complete run
took from that counter to the next output; when S - 1 divides 6000, as it
does for 7, 13, 25 and 40 kills, one lands after the end of every phase. A
kill that the driver receives after a commit's first change and before the
title or exit that follows it is counted as inside the commit.

The complete run's state. Once the complete run has ended, a change made
through a copy of its folder tells where the store keeps its state: when
the complete run's database did not change, in its folder, and a run from
the complete run's file starts from a copy of the folder, exactly what the
complete run left; when it changed (the change is then undone), or the
store refused the copy, outside it, and such a run starts from the complete
run's records, walked through the store and added in one T session. Such a
store's databases are emptied through it before their folders go.

What a kill must leave:
  - from the complete run's file: all its records (the first phase's mode T
    empties the file only when its close commits, and that commit writes
    every record again);
  - from no file, while the driver has printed no title after "Create
    database": no committed state yet, so no file, an open that fails with
    VRN_NO_FILE or VRN_CORRUPT, an empty database, or every record;
  - from no file, after a later title: every record.
"Every record" means the 1,000,000 workload keys, each with the data (|key[0]|,
|key[1]|), walked ascending with VrnGetNextMinRecord in the store's order
(checked with VrnCompareKeys), and VrnVerifyContents(&db, 1) returning 0. A
driver that prints a failed check, or ends other than by the kill or exit 0,
fails too. A kill tests what reached the operating system, not what a power
loss would keep. Exit status: 0 when every kill passed, 1 otherwise, 2 for a
usage error.
)";

enum class StartMode { kNone, kEarlier, kAlternate };

struct Options {
  fs::path driver;
  // Where the store keeps the complete run's state, found after that run.
  StatePlace statePlace = StatePlace::kFolder;
  int kills = 13;
  uint64_t seed = 0;
  fs::path keep;       // empty: a scratch folder that goes at the end
  fs::path directory;  // where the runs happen: `keep`, or the scratch folder
  StartMode start = StartMode::kAlternate;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.seed = std::random_device{}();
  varnel_tools::CommandLine line("varnel-crashtest", kUsage);
  line.ExistingFile("--driver", &options.driver);
  line.Number("--kills", 1, INT_MAX, &options.kills);
  line.Number("--seed", 0, UINT64_MAX, &options.seed);
  line.Folder("--keep", &options.keep);
  line.Choice<StartMode>("--start",
                         {{"none", StartMode::kNone},
                          {"earlier", StartMode::kEarlier},
                          {"alternate", StartMode::kAlternate}},
                         &options.start);
  line.Parse(argc, argv);
  if (options.driver.empty()) {
    options.driver =
        fs::read_symlink("/proc/self/exe").parent_path() / "varnel-driver";
  }
  // The driver runs in the scratch directory, so a relative path would miss.
  options.driver = fs::absolute(options.driver);
  return options;
}

double Milliseconds(Microseconds time) {
  return static_cast<double>(time.count()) / 1000.0;
}

// How long the complete run took from its counter'th progress counter (0:
// its start) to the next piece of output it waited for, or to its end.
Microseconds GapAfter(const DriverOutput& complete, int counter) {
  // Counters are numbered from 1 and the vector from 0: counter c was stamped at times[c - 1], and
  // times[c] belongs to the one after it. With 6000 times, counter 6000 gives the gap from
  // times[5999] to endTime. `counter` must not exceed the number of times.
  const auto& times = complete.counterTimes;
  size_t next = static_cast<size_t>(counter);
  Microseconds from = counter == 0 ? Microseconds{0} : times[next - 1];
  Microseconds to = next < times.size() ? times[next] : complete.endTime;
  return to - from;
}

// Where a commit's writes lay in the complete run: `span` runs from the
// first change to the directory after the commit's counter to the last one
// before the next output, or with no change seen, from the counter on.
struct CommitWindow {
  int counter;
  // Becomes KillMoment::atFirstChange, so it decides whether a delay is counted from the first
  // change or from the counter. `span` is measured from that same point; the two have to stay in
  // step for an aimed delay to land where it is meant to.
  bool changesSeen;
  Microseconds span;
};

// `counter` must lie between 1 and the number of counters printed, as it is used as an index
// unchecked; Run calls this only after RunComplete has checked that number. For example, with the
// counter at 5000 us, the next title at 9000 and changes at 4900, 5200, 8700 and 9300, the window
// is 5200 to 8700, a span of 3500.
CommitWindow WindowOf(const DriverOutput& complete, int counter) {
  Microseconds from = complete.counterTimes[static_cast<size_t>(counter) - 1];
  Microseconds to = complete.endTime;
  // Titles are stamped in the order they arrive, so the first one later than the counter closes
  // the commit. After the last commit there may be none, and the end of the output stands in.
  for (Microseconds title : complete.titleTimes) {
    if (title > from) {
      to = title;
      break;
    }
  }
  std::optional<Microseconds> first, last;
  for (Microseconds change : complete.changeTimes) {
    if (change <= from || change > to) continue;
    if (!first) first = change;
    last = change;
  }
  if (!first) return {counter, false, to - from};
  // A single change gives a span of 0, and with it a delay of 0 for the inside and the edge aims
  // alike.
  return {counter, true, *last - *first};
}

enum class Aim { kSpread, kInside, kStartEdge, kEndEdge };

struct KillPlan {
  Aim aim = Aim::kSpread;
  int commit = 0;  // with an aim, which commit: 0 the first, 1 the last
  bool fromEarlierFile = false;
  KillMoment moment{0, false, Microseconds{0}};
};

struct Turn {
  bool aimed;
  int index;  // among the kills of its kind
};

// Spread and aimed kills take turns, a spread one first, until the fewer
// run out.
Turn TurnOf(int kill, int aimedCount, int spreadCount) {
  // With 13 kills, 6 aimed and 7 spread, `both` is 12: kills 0 to 11 alternate, and kill 12 is the
  // spread kill with index 12 - 6 = 6. A single kill has no spread partner, so `both` is 0 and it
  // is aimed.
  int both = 2 * std::min(aimedCount, spreadCount);
  if (kill < both) return {kill % 2 == 1, kill / 2};
  return {aimedCount > spreadCount, kill - both / 2};
}

// Both bounds can be drawn, and the distribution requires low <= high. The callers meet this with
// ranges built from time differences that are not negative.
int64_t Draw(std::mt19937_64& random, int64_t low, int64_t high) {
  return std::uniform_int_distribution<int64_t>(low, high)(random);
}

KillPlan PlanSpreadKill(int index, int count, StartMode start,
                        const DriverOutput& complete, std::mt19937_64& random) {
  // A lone spread kill goes to counter 0, which also avoids dividing by count - 1 = 0. Otherwise
  // index 0 maps to counter 0 and the last index to kCounterCount, so both ends of the run are
  // covered.
  int counter = count == 1 ? 0
                           : static_cast<int>(std::lround(
                                 double(index) * kCounterCount / (count - 1)));
  KillPlan plan;
  // Alternates on the index among spread kills, not on the overall kill number: while the two
  // kinds take turns, the spread kills have even numbers and would all get the same start.
  plan.fromEarlierFile = start == StartMode::kAlternate
                             ? index % 2 == 1
                             : start == StartMode::kEarlier;
  plan.moment = {
      counter, false,
      Microseconds{Draw(random, 0, GapAfter(complete, counter).count())}};
  return plan;
}

// In turn: the first commit over a file, the last over none, the last over a
// file, the first over none; every third aimed kill is at an edge.
constexpr int kCommitInTurn[4] = {0, 1, 1, 0};
// Read together with kCommitInTurn, so the two arrays must change together: the four positions
// pair each commit with each start once. As edges come every third kill, the edges at 2, 5, 8 and
// 11 also meet each of the four pairs once.
constexpr bool kFileInTurn[4] = {true, false, true, false};

int CommitOf(int index) { return kCommitInTurn[index % 4]; }

// Indices 2, 8, 14 are start edges and 5, 11, 17 end edges; the others are inside.
Aim AimOf(int index) {
  if (index % 3 != 2) return Aim::kInside;
  return (index / 3) % 2 == 0 ? Aim::kStartEdge : Aim::kEndEdge;
}

// The kills inside one commit take its middle third first, where any commit
// is surely under way however fast a run goes, then its first and its last
// third, and so on, each at a random moment within the third.
int64_t InsideDelay(int index, int64_t span, std::mt19937_64& random) {
  // Counts the earlier inside kills at the same commit by replaying the schedule, so nothing has
  // to be remembered between calls. For the first commit, the inside indices 0, 3 and 4 find 0, 1
  // and 2 before them and take the middle, first and last third.
  int before = 0;
  for (int earlier = 0; earlier < index; ++earlier)
    before +=
        CommitOf(earlier) == CommitOf(index) && AimOf(earlier) == Aim::kInside;
  constexpr int64_t kThirdInTurn[3] = {1, 0, 2};
  int64_t third = kThirdInTurn[before % 3];
  // Multiplying before dividing keeps the thirds gapless: a span of 100 gives 0 to 33, 33 to 66
  // and 66 to 100, with no remainder lost at the end.
  return Draw(random, span * third / 3, span * (third + 1) / 3);
}

KillPlan PlanAimedKill(int index, StartMode start,
                       const CommitWindow (&windows)[2],
                       std::mt19937_64& random) {
  KillPlan plan;
  plan.commit = CommitOf(index);
  plan.fromEarlierFile = start == StartMode::kAlternate
                             ? kFileInTurn[index % 4]
                             : start == StartMode::kEarlier;
  plan.aim = AimOf(index);
  const CommitWindow& window = windows[plan.commit];
  int64_t span = window.span.count();
  // With a span of 2000 us, a start edge draws from 0 to 100 and an end edge from 1900 to 2100, so
  // the latter can fall after the last write. A span below 20 us divides to 0, which pins the edge
  // delays to exactly 0 or the span.
  int64_t delay = plan.aim == Aim::kInside ? InsideDelay(index, span, random)
                  : plan.aim == Aim::kStartEdge
                      ? Draw(random, 0, span / 20)
                      : Draw(random, span - span / 20, span + span / 20);
  plan.moment = {window.counter, window.changesSeen, Microseconds{delay}};
  return plan;
}

// Call this in kill order, since each plan draws from the shared generator and shifts what later
// ones get. A seed repeats the generator's sequence, but the delays still vary between
// invocations, because their ranges come from the complete run's measured times.
KillPlan PlanKill(int kill, const Options& options,
                  const DriverOutput& complete,
                  const CommitWindow (&windows)[2], std::mt19937_64& random) {
  // The spread kills get the odd one out: 13 kills split into 6 and 7, 14 into 6 and 8. The
  // minimum of 1 makes a lone kill an aimed one.
  int aimedCount = std::max(1, (options.kills - 1) / 2);
  int spreadCount = options.kills - aimedCount;
  Turn turn = TurnOf(kill, aimedCount, spreadCount);
  if (turn.aimed)
    return PlanAimedKill(turn.index, options.start, windows, random);
  return PlanSpreadKill(turn.index, spreadCount, options.start, complete,
                        random);
}

std::string AimText(const KillPlan& plan) {
  char text[96];
  const char* commit = plan.commit == 0 ? "first" : "last";
  const char* aim = plan.aim == Aim::kInside      ? "inside"
                    : plan.aim == Aim::kStartEdge ? "start of"
                                                  : "end of";
  double delay = Milliseconds(plan.moment.delay);
  // A spread plan carries no meaningful commit, so the two words chosen above are left out here.
  if (plan.aim == Aim::kSpread) {
    std::snprintf(text, sizeof text, "counter %4d + %8.3f ms",
                  plan.moment.counter, delay);
  } else if (plan.moment.atFirstChange) {
    std::snprintf(text, sizeof text, "%s %s commit, first change + %.3f ms",
                  aim, commit, delay);
  } else {
    std::snprintf(text, sizeof text, "%s %s commit, counter %d + %.3f ms", aim,
                  commit, plan.moment.counter, delay);
  }
  return text;
}

// Whether the driver was killed after a commit's first change to the
// directory and before the title or exit that follows the commit; for a
// commit whose complete run showed no change, after its counter.
bool InsideCommit(const DriverRun& run, const CommitWindow (&windows)[2]) {
  const DriverOutput& output = run.output;
  if (!run.killed || output.counterTimes.empty()) return false;
  int counters = static_cast<int>(output.counterTimes.size());
  const CommitWindow* window = nullptr;
  for (const CommitWindow& each : windows)
    if (each.counter == counters) window = &each;
  if (window == nullptr) return false;
  Microseconds lastCounter = output.counterTimes.back();
  if (!output.titleTimes.empty() && output.titleTimes.back() > lastCounter)
    return false;
  if (!window->changesSeen) return true;
  return std::any_of(output.changeTimes.begin(), output.changeTimes.end(),
                     [&](Microseconds change) {
                       return change > lastCounter && change <= run.killTime;
                     });
}

std::string Where(const DriverRun& run) {
  std::string where =
      "at counter " + std::to_string(run.output.counterTimes.size());
  if (run.output.titles.empty()) return where + " before any title";
  return where + " in \"" + run.output.titles.back() + "\"";
}

// The reason a run and the state it left break the rules in kUsage, or "".
std::string Verdict(const DriverRun& run, bool fromEarlierFile,
                    const FileState& state) {
  // The driver's own troubles come before the state of the file, so a complete file cannot hide a
  // driver that crashed or printed failed checks.
  if (run.failed) return "the driver " + run.end;
  if (run.output.failureCount > 0) {
    return "the driver printed " + std::to_string(run.output.failureCount) +
           " failed checks, the first: " + run.output.firstFailure;
  }
  // Every record is acceptable at any moment, since a kill may arrive just after a commit took
  // effect but before the driver could print its next title.
  if (state.kind == StateKind::kComplete) return "";
  if (fromEarlierFile) return "expected the complete run's records";
  // The driver prints its second title once the first phase's close, which
  // commits every record, has returned.
  bool firstCommitReturned = run.output.titles.size() > 1;
  if (firstCommitReturned)
    return "expected every record once the first phase closed";
  // Only reached from no file and before the second title. A file that opens with some of the
  // records matches none of these kinds and fails: it would show a commit that was only partly
  // applied.
  bool noCommittedState =
      state.kind == StateKind::kMissing || state.kind == StateKind::kEmpty ||
      (state.kind == StateKind::kUnopenable &&
       (state.openStatus == VRN_NO_FILE || state.openStatus == VRN_CORRUPT));
  return noCommittedState ? "" : "neither no records nor every record";
}

// Runs the driver to its end and checks that the run, and its file, are
// healthy: the kills are judged against this run's file and timing.
bool RunComplete(const Options& options, const fs::path& directory,
                 DriverRun& complete) {
  ResetFolder(StatePlace::kFolder, directory);
  complete = RunDriver(options.driver, directory, std::nullopt, "complete run");
  FileState state = CheckFileState(directory / kDatabaseFile);
  std::string verdict = Verdict(complete, false, state);
  size_t counters = complete.output.counterTimes.size();
  if (verdict.empty() && state.kind != StateKind::kComplete)
    verdict = "expected every record";
  // Six walks (create, read, two traversals, delete, recreate), one counter
  // per outer step each.
  if (verdict.empty() && counters != 6 * size_t{kOuterCount})
    verdict = "expected 6000 counters";
  std::printf("complete run: %s, %zu counters in %.1f s; %s%s%s\n",
              complete.end.c_str(), counters,
              Milliseconds(complete.output.endTime) / 1000.0,
              Describe(state).c_str(),
              verdict.empty() ? "" : "; FAILED: ", verdict.c_str());
  return verdict.empty();
}

struct KillResult {
  bool passed;
  bool insideCommit;
};

// One kill: prepares the scratch directory, runs and kills the driver,
// checks the file and prints one line. A failed kill's directory is kept.
KillResult RunKill(const Options& options, int kill, const KillPlan& plan,
                   const CommitWindow (&windows)[2]) {
  fs::path directory = options.directory / "kill";
  ResetFolder(options.statePlace, directory);
  std::string started;
  if (plan.fromEarlierFile) {
    started = CopyStartState(options.statePlace,
                             options.directory / "complete", directory);
  }
  if (!started.empty()) {
    std::printf("kill %2d: FAILED, its start state: %s\n", kill,
                started.c_str());
    return {false, false};
  }
  DriverRun run = RunDriver(options.driver, directory, plan.moment,
                            "kill " + std::to_string(kill));
  FileState state = CheckFileState(directory / kDatabaseFile);
  std::string verdict = Verdict(run, plan.fromEarlierFile, state);
  bool inside = InsideCommit(run, windows);
  std::printf("kill %2d: %-46s from %-12s %s%s, %s; %s: %s\n", kill,
              AimText(plan).c_str(),
              plan.fromEarlierFile ? "a full file," : "no file,",
              run.end.c_str(), inside ? " inside a commit" : "",
              Where(run).c_str(), Describe(state).c_str(),
              verdict.empty() ? "ok" : ("FAILED, " + verdict).c_str());
  std::fflush(stdout);
  if (verdict.empty()) return {true, inside};
  fs::path kept = options.directory / ("failed-kill-" + std::to_string(kill));
  fs::remove_all(kept);
  fs::rename(directory, kept);
  return {false, inside};
}

void PrintWindows(const CommitWindow (&windows)[2]) {
  for (int commit = 0; commit < 2; ++commit) {
    const CommitWindow& window = windows[commit];
    std::printf("%s commit: %s %.3f ms after counter %d\n",
                commit == 0 ? "first" : "last",
                window.changesSeen
                    ? "changes to the directory over"
                    : "no change to the directory seen; aimed over",
                Milliseconds(window.span), window.counter);
  }
}

void PrintStatePlace(StatePlace place) {
  std::printf("%s\n",
              place == StatePlace::kFolder
                  ? "the complete run's state: in its folder; a run from it "
                    "starts from a copy of the folder"
                  : "the complete run's state: outside its folder (a copy of "
                    "the folder is refused or names the same state); a run "
                    "from it starts from its records, added anew through the "
                    "store");
}

// A scratch folder goes at the end, and with it the folders of the runs;
// a state outside them is emptied through the store first.
void EmptyRunsOutsideTheirFolders(const Options& options) {
  if (options.statePlace != StatePlace::kStore || !options.keep.empty())
    return;
  for (const fs::directory_entry& run :
       fs::directory_iterator(options.directory)) {
    if (run.is_directory()) ResetFolder(StatePlace::kStore, run.path());
  }
}

int Run(Options& options) {
  std::printf("driver %s, %d %s, seed %llu, directory %s\n",
              options.driver.c_str(), options.kills,
              options.kills == 1 ? "kill" : "kills",
              static_cast<unsigned long long>(options.seed),
              options.directory.c_str());
  DriverRun complete;
  if (!RunComplete(options, options.directory / "complete", complete)) {
    std::printf("FAILED: the complete run is not healthy; no kills run\n");
    return 1;
  }
  const CommitWindow windows[2] = {
      WindowOf(complete.output, kCommitCounters[0]),
      WindowOf(complete.output, kCommitCounters[1])};
  PrintWindows(windows);
  std::string unread;
  options.statePlace = FindStatePlace(options.directory / "complete",
                                      options.directory / "probe", unread);
  if (!unread.empty()) {
    std::printf("FAILED: %s; no kills run\n", unread.c_str());
    return 1;
  }
  PrintStatePlace(options.statePlace);
  std::mt19937_64 random(options.seed);
  int failures = 0;
  int inside = 0;
  for (int kill = 0; kill < options.kills; ++kill) {
    KillPlan plan = PlanKill(kill, options, complete.output, windows, random);
    KillResult result = RunKill(options, kill, plan, windows);
    failures += result.passed ? 0 : 1;
    inside += result.insideCommit ? 1 : 0;
  }
  std::printf("%d %s, %d inside a commit, %d failed (seed %llu)\n",
              options.kills, options.kills == 1 ? "kill" : "kills", inside,
              failures, static_cast<unsigned long long>(options.seed));
  EmptyRunsOutsideTheirFolders(options);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace crashtest

int main(int argc, char** argv) {
  crashtest::Options options = crashtest::ParseOptions(argc, argv);
  varnel_tools::ScratchFolder folder("varnel-crashtest", options.keep);
  if (!folder.ok()) {
    std::fprintf(stderr, "varnel-crashtest: %s\n", folder.error().c_str());
    return 1;
  }
  options.directory = folder.path();
  int status = crashtest::Run(options);
  if (status != 0) {
    std::printf(
        "%s\n",
        varnel_tools::KeptNote(options.keep, "the runs' files").c_str());
  }
  return status;
}
