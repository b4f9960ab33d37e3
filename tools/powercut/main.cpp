// varnel-powercut: records what a workload does to its files at the level of
// system calls, builds the files that a power cut at spread-out moments could
// leave, and checks each through the store this tool links.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "arguments.h"
#include "checker.h"
#include "crash_plan.h"
#include "progress.h"
#include "recorder.h"
#include "report.h"
#include "workers.h"
#include "workloads.h"

namespace fs = std::filesystem;

namespace powercut {
namespace {

constexpr const char* kUsage =
    R"(usage: varnel-powercut [--store LIB] [--workload driver|smalltx]
                       [--records N] [--states N] [--seed S] [--keep DIR]
                       [--format text|json] [--jobs N]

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
                 1000, the driver's own); smalltx: N as above (default 200)
  --states N     crash states to check (default three per interval between
                 two syncs, at least 300)
  --seed S       seed of the states and of smalltx (default: random; printed)
  --keep DIR     write the files of each bad state into DIR/state-K
  --format F     text or json (default text)
  --jobs N       check states in N processes at once (default: the
                 processors this tool may use, at most 4); the states and the
                 report are the same for any N

Under a cut, what a sync made durable is there: fsync and fdatasync of a file
make its data and size durable, fsync of a folder its entries, sync and syncfs
everything, an O_SYNC or O_DSYNC write itself. Every other write may be lost,
kept or torn at a 512-byte boundary, every other folder change kept or lost,
each independently. Each interval between two syncs gets the two extremes
(nothing unsynced kept, everything kept) and random selections.

A state is good when the store holds the records of the last close that had
returned before the cut, or those of a close under way at the cut; before the
first close returns, an open that fails is good too. Exit status: 0 when every
state is good, 1 when any is bad or the run fails, 2 for a usage error.
)";

#ifndef VARNEL_POWERCUT_STORE_NAME
#define VARNEL_POWERCUT_STORE_NAME "varnel"
#endif

constexpr unsigned kCheckTimeoutSeconds = 120;

struct Options {
  std::string workload = "driver";
  int records = 0;    // 0: the workload's default
  size_t states = 0;  // 0: DefaultStateCount
  uint64_t seed = 0;
  fs::path keep;
  Format format = Format::kText;
  int jobs = DefaultJobs();
};

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "varnel-powercut: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

template <typename Number>
Number ParseNumber(std::string_view text, const char* option) {
  Number value{};
  if (varnel::cli::ParseDecimal(text, &value) != varnel::cli::Parsed::kOk) {
    UsageError(std::string("bad number for ") + option + ": " +
               std::string(text));
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.seed = std::random_device{}();
  for (int n = 1; n < argc; ++n) {
    std::string_view option = argv[n];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (n + 1 == argc) UsageError("missing value for " + std::string(option));
    std::string_view value = argv[++n];
    if (option == "--workload") {
      if (value != "driver" && value != "smalltx")
        UsageError("unknown workload " + std::string(value));
      options.workload = value;
    } else if (option == "--records") {
      options.records = ParseNumber<int>(value, "--records");
      if (options.records < 1 || options.records > 5000)
        UsageError("--records must be 1 to 5000");
    } else if (option == "--states") {
      options.states = ParseNumber<size_t>(value, "--states");
      if (options.states < 1) UsageError("--states must be at least 1");
    } else if (option == "--seed") {
      options.seed = ParseNumber<uint64_t>(value, "--seed");
    } else if (option == "--jobs") {
      options.jobs = ParseNumber<int>(value, "--jobs");
      if (options.jobs < 1 || options.jobs > 64)
        UsageError("--jobs must be 1 to 64");
    } else if (option == "--keep") {
      options.keep = value;
    } else if (option == "--format") {
      if (value != "text" && value != "json")
        UsageError("unknown format " + std::string(value));
      options.format = value == "json" ? Format::kJson : Format::kText;
    } else {
      UsageError("unknown option " + std::string(option));
    }
  }
  return options;
}

fs::path MakeScratchFolder() {
  std::string pattern =
      (fs::temp_directory_path() / "varnel-powercut.XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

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
  const Options& options_;
  fs::path scratch_;
  Report report_;
  Workload workload_;
  Recording recording_;
};

int Run::Go() {
  auto start = std::chrono::steady_clock::now();
  int records = 0;
  workload_ = MakeWorkload(options_, &records);
  fs::path folder = scratch_ / "run";
  fs::create_directories(folder);
  recording_ = RecordWorkload(folder, workload_.run);
  std::string fault = recording_.error;
  if (fault.empty()) {
    fault = WorkloadFault(recording_, workload_);
    if (!fault.empty()) fault = "the recorded workload failed: " + fault;
  }
  if (!fault.empty()) {
    report_.Failure(fault);
    return 1;
  }
  fs::remove_all(folder);
  std::vector<Interval> intervals = SyncIntervals(recording_);
  size_t count =
      options_.states ? options_.states : DefaultStateCount(intervals.size());
  std::vector<PlannedState> plan = PlanStates(intervals, count, options_.seed);
  CheckSettings settings{scratch_, options_.keep, kCheckTimeoutSeconds,
                         options_.jobs};
  varnel_bench::Progress progress("crash states", plan.size(), "states");
  fault = CheckStates(recording_, workload_, plan, settings,
                      [&](size_t number, const BadState* bad) {
                        if (bad) report_.Bad(*bad, intervals.size());
                        progress.Show(number + 1);
                      });
  if (!fault.empty()) {
    report_.Failure(fault);
    return 1;
  }
  Summary summary;
  summary.store = VARNEL_POWERCUT_STORE_NAME;
  summary.workload = workload_.name;
  summary.records = records;
  summary.seed = options_.seed;
  summary.calls = recording_.ops.size();
  summary.intervals = intervals.size();
  summary.states = plan.size();
  summary.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return report_.Finish(summary);
}

}  // namespace
}  // namespace powercut

int main(int argc, char** argv) {
  powercut::Options options = powercut::ParseOptions(argc, argv);
  fs::path scratch = powercut::MakeScratchFolder();
  if (scratch.empty()) {
    std::fprintf(stderr, "varnel-powercut: cannot make a scratch folder\n");
    return 1;
  }
  int status = powercut::Run(options, scratch).Go();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
