// varnel-powercut: records what a workload does to its files at the level of
// system calls, builds the files that a power cut at spread-out moments could
// leave, and checks each through the store this tool links.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "checker.h"
#include "common/command_line.h"
#include "common/progress.h"
#include "common/scratch_folder.h"
#include "crash_plan.h"
#include "recorder.h"
#include "report.h"
#include "workers.h"
#include "workloads.h"

namespace fs = std::filesystem;

namespace powercut {
namespace {

// Turns the command line into one complete run and its exit status. The options choose a workload,
// which runs once in a scratch subfolder while its calls are recorded; from then on everything
// works from that recording in memory. The recording is cut into intervals, the intervals become a
// plan of states, and the planned states are checked while callbacks feed the report and the
// progress line. The steps depend on each other in that order, since intervals and plan hold
// positions in the recorded calls. A fault in recording or checking ends the run with status 1
// before any summary.
constexpr const char* kUsage =
    R"(usage: varnel-powercut [--store LIB] [--workload driver|smalltx]
                       [--records N] [--states N] [--seed S] [--keep DIR]
                       [--format text|json] [--jobs N] [--trace on|off]

Runs a workload on the store linked into this tool in a fresh folder, records
every system call by which it changes or syncs a file or folder there, builds
the files that a power cut between two of those calls could leave, and checks
each such crash state in a fresh process through the store: an open in mode
R, VrnVerifyContents(1), a full ascending walk and lookups.

  --store LIB    the shared library LIB, which defines the ten operations of
                 varnel.h, instead of the linked store, for the workload and
                 the checks alike
  --workload W   driver: the driver's four phases, by the driver's own code;
                 smalltx: a T transaction of N random records, then N W
                 transactions of one to eight random adds, changes and deletes
                 (default driver)
  --records N    driver: N x N records in the driver's key pattern (default
                 1000, the driver's own); smalltx: N as above (default 200);
                 at most 5000
  --states N     crash states to check (default: those that every run
                 checks, below, and one more per interval, at least 300); a
                 smaller N is raised to those every run checks
  --seed S       seed of the states and of smalltx (default: random; printed)
  --keep DIR     write the files of each bad state into DIR/state-K
  --format F     text or json (default text)
  --jobs N       check states in N processes at once, 1 to 64 (default: the
                 processors this tool may use, at most 4); the states and the
                 report are the same for any N
  --trace on     print every recorded call with its number first

Under a cut, what a sync made durable is there: fsync and fdatasync of a file
make its data and size durable, fsync of a folder its entries, sync and syncfs
everything, an O_SYNC or O_DSYNC write itself once it returned, a waiting
sync_file_range the sectors in its range but not the size, msync(MS_SYNC)
the sectors in its range and the size. Every other write
may keep any subset of its 512-byte sectors, each sector its writes in order;
a file's size may be that after any of its changes, its data still zeros;
every other folder change is kept or lost. Every run checks, at the end of
each interval between two syncs, nothing unsynced kept, everything kept, and
when writes are pending every write torn two ways (its first and last sectors
kept, or all the others); then random selections.

Every bad state is classed by its smallest cause: the calls lost, kept and
torn that built it, shrunk to a smallest set that still decides it: a folder
entry not synced, an ordering (a call kept while an earlier one was lost), a
tear, an update in place of the only copy, data lost after its close
returned. The first bad state of each kind of verdict is searched; the
others confirm a cause found by checking only its calls, and those none
confirms are searched too. Each cause is printed once, with its count of the
bad states, a state to look at and the fix it implies.

A state is good when the store holds the records of the last close that had
returned before the cut, or those of a close under way at the cut; before the
first close returns, an open that fails is good too. Exit status: 0 when every
state is good, 1 when any is bad or the run fails, 2 for a usage error.
)";

#ifndef VARNEL_STORE_NAME
#error "the build names the linked store in VARNEL_STORE_NAME"
#endif

// Handed to every check of a state. A check that runs longer counts its state as bad, so a value
// too low for a slow machine would report good states as bad.
constexpr unsigned kCheckTimeoutSeconds = 120;

// Zero can stand for "not given" in the two counts because ParseOptions sets 1 as the lowest value
// either option takes.
struct Options {
  std::string workload = "driver";
  int records = 0;    // 0: the workload's default
  size_t states = 0;  // 0: DefaultStateCount
  // This zero does not survive ParseOptions, which puts a random seed here before it reads the
  // arguments.
  uint64_t seed = 0;
  fs::path keep;
  Format format = Format::kText;
  int jobs = DefaultJobs();
  bool trace = false;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  // Set before Parse, so that a --seed argument overwrites it.
  options.seed = std::random_device{}();
  varnel_tools::CommandLine line("varnel-powercut", kUsage);
  line.Choice<std::string>("--workload",
                           {{"driver", "driver"}, {"smalltx", "smalltx"}},
                           &options.workload);
  line.Number("--records", 1, 5000, &options.records);
  line.Number("--states", 1, SIZE_MAX, &options.states);
  line.Number("--seed", 0, UINT64_MAX, &options.seed);
  line.Number("--jobs", 1, 64, &options.jobs);
  line.Folder("--keep", &options.keep);
  line.Choice<bool>("--trace", {{"on", true}, {"off", false}}, &options.trace);
  line.Choice<Format>("--format",
                      {{"text", Format::kText}, {"json", Format::kJson}},
                      &options.format);
  // The calls above only register ranges and pointers into the local options, so Parse has to run
  // after all of them and before options is returned.
  line.Parse(argc, argv);
  return options;
}

// Resolves a count of 0 to the workload's own default and hands the number used back through
// `records`, which the summary prints. Only smalltx takes the seed; the driver's records depend on
// the count alone, so 1000 there means 1000 x 1000 records.
Workload MakeWorkload(const Options& options, int* records) {
  if (options.workload == "smalltx") {
    *records = options.records ? options.records : 200;
    return SmallTransactions(*records, options.seed);
  }
  *records = options.records ? options.records : 1000;
  return DriverWorkload(*records);
}

class Run {
 public:
  Run(const Options& options, fs::path scratch)
      : options_(options),
        scratch_(std::move(scratch)),
        report_(options.format) {}

  int Go();

 private:
  size_t StateCount(const std::vector<Interval>& intervals) const;

  // A reference, so the Options in main must outlive the Run.
  const Options& options_;
  fs::path scratch_;
  Report report_;
  Workload workload_;
  // Filled once by Go and left alone afterwards: the intervals and the planned cuts are positions
  // in its ops, and changing those would shift every cut.
  Recording recording_;
};

// --states, or the default; a count too small to cover every interval at its
// extremes and its tears is raised, and the run says so.
size_t Run::StateCount(const std::vector<Interval>& intervals) const {
  if (options_.states == 0) return DefaultStateCount(intervals);
  size_t required = RequiredStateCount(intervals);
  // With three intervals, two of them with writes pending, 4 + 4 + 2 = 10 states are required: 20
  // stays 20 and leaves 10 random ones, while 5 becomes 10. PlanStates adds the required states
  // whatever count it gets, so raising the number here is what lets the user hear of it.
  if (options_.states >= required) return options_.states;
  std::fprintf(stderr,
               "varnel-powercut: --states %zu raised to %zu, the states that "
               "cover each of the %zu intervals at its extremes and its "
               "tears\n",
               options_.states, required, intervals.size());
  return required;
}

int Run::Go() {
  // Taken before the workload runs, so the reported seconds include the recording as well as the
  // checks.
  auto start = std::chrono::steady_clock::now();
  int records = 0;
  workload_ = MakeWorkload(options_, &records);
  // A subfolder of its own lets the workload's files be removed whole while the scratch folder
  // stays for the checks.
  fs::path folder = scratch_ / "run";
  fs::create_directories(folder);
  recording_ = RecordWorkload(folder, workload_.run);
  std::string fault = recording_.error;
  if (fault.empty()) {
    // Judged only when the recording itself succeeded. What a state may hold is derived from the
    // closes marked in the recording, so a workload that failed gives nothing to compare with.
    fault = WorkloadFault(recording_, workload_);
    if (!fault.empty()) fault = "the recorded workload failed: " + fault;
  }
  if (!fault.empty()) {
    report_.Failure(fault);
    return 1;
  }
  // The checks need only the recording, so the workload's own files can go before any state is
  // built.
  fs::remove_all(folder);
  if (options_.trace) report_.Trace(recording_);
  std::vector<Interval> intervals = SyncIntervals(recording_);
  // The seed that made the smalltx workload also draws the random states, so one number repeats
  // both choices.
  std::vector<PlannedState> plan =
      PlanStates(intervals, StateCount(intervals), options_.seed);
  CheckSettings settings{scratch_, options_.keep, kCheckTimeoutSeconds,
                         options_.jobs};
  varnel_tools::Progress progress("crash states", plan.size(), "states");
  fault = CheckStates(recording_, workload_, plan, settings,
                      [&](size_t number, const BadState* bad) {
                        // A null `bad` means the state was good. The progress line is cleared
                        // before a bad state is reported, so that the two do not mix, and is drawn
                        // again below.
                        if (bad) {
                          progress.Clear();
                          report_.Bad(*bad, intervals.size());
                        }
                        // Numbers start at 0, so state 0 shows as 1 done.
                        progress.Show(number + 1);
                      },
                      [&](const BadState& bad) { report_.Classed(bad); });
  progress.Clear();
  // A fault here means the checks could not be carried out, which is different from finding bad
  // states; those reach the report through the callbacks and the status through Finish.
  if (!fault.empty()) {
    report_.Failure(fault);
    return 1;
  }
  Summary summary;
  summary.store = VARNEL_STORE_NAME;
  summary.workload = workload_.name;
  summary.records = records;
  summary.seed = options_.seed;
  summary.calls = recording_.ops.size();
  summary.intervals = intervals.size();
  // Counted from the plan itself: an interval is covered when its two required states, or four
  // with writes pending, are all there at its last cut.
  summary.covered = CoveredIntervals(intervals, plan);
  summary.states = plan.size();
  summary.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  int status = report_.Finish(summary);
  // Goes to stderr, apart from what is written to stdout.
  if (status != 0) {
    std::fprintf(
        stderr, "varnel-powercut: %s\n",
        varnel_tools::KeptNote(options_.keep, "the bad states' files").c_str());
  }
  return status;
}

}  // namespace
}  // namespace powercut

int main(int argc, char** argv) {
  powercut::Options options = powercut::ParseOptions(argc, argv);
  varnel_tools::ScratchFolder scratch("varnel-powercut", "");
  // No Run and so no report exists yet, which is why this failure is printed directly.
  if (!scratch.ok()) {
    std::fprintf(stderr, "varnel-powercut: %s\n", scratch.error().c_str());
    return 1;
  }
  // Go has returned its status before options and scratch are destroyed, so the reference and the
  // path that Run holds stay valid throughout.
  return powercut::Run(options, scratch.path()).Go();
}
