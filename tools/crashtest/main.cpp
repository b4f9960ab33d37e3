// varnel-crashtest: kills the driver at spread-out moments and checks that
// every kill leaves the database in a committed state, read back through the
// store this tool links (the same store as the driver).

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "driver_run.h"
#include "state_check.h"
#include "varnel.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace crashtest {
namespace {

constexpr const char* kUsage =
    R"(usage: varnel-crashtest [--store LIB] [--driver PATH] [--kills N] [--seed S]
                        [--dir DIR] [--start none|earlier|alternate]

Runs the driver once to its end, then N more times, each killed with SIGKILL
at one moment, and after every kill opens test.dbf read-only through the store
linked into this tool (build it against the same store as the driver).

  --store LIB    the shared library LIB, which defines the ten operations of
                 varnel.h, instead of the linked store, for the driver and
                 for the reading back alike (the default driver is then one
                 built on LIB)
  --driver PATH  the driver (default: the varnel-driver next to this tool)
  --kills N      number of kills (default 13). Kill k (0 .. N-1) waits until
                 the driver has printed round(k * 6000 / (N - 1)) of its 6000
                 progress counters, then a seeded random delay no longer than
                 the complete run took from that counter to the next; the
                 delay after the last counter of a phase spans its verify and
                 close. When N - 1 divides 6000 (7, 13, 25, ...) a kill lands
                 after the end of every phase.
  --seed S       seed of the delays (default: random; printed)
  --dir DIR      scratch directory, kept afterwards (default: a new one under
                 the temporary directory, removed unless a kill failed)
  --start MODE   what each killed run starts from: no file, the file of the
                 complete run, or the two in turn (default alternate)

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
  int kills = 13;
  uint64_t seed = 0;
  fs::path directory;
  bool keepDirectory = false;
  StartMode start = StartMode::kAlternate;
};

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "varnel-crashtest: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

template <typename Number>
Number ParseNumber(std::string_view text, const char* option) {
  Number value{};
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    UsageError(std::string("bad number for ") + option + ": " +
               std::string(text));
  }
  return value;
}

StartMode ParseStart(std::string_view text) {
  if (text == "none") return StartMode::kNone;
  if (text == "earlier") return StartMode::kEarlier;
  if (text == "alternate") return StartMode::kAlternate;
  UsageError("bad --start: " + std::string(text));
}

fs::path MakeScratchDirectory() {
  std::string pattern =
      (fs::temp_directory_path() / "varnel-crashtest.XXXXXX").string();
  if (!mkdtemp(pattern.data())) UsageError("cannot make a scratch directory");
  return pattern;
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
    if (option == "--driver") {
      options.driver = value;
    } else if (option == "--kills") {
      options.kills = ParseNumber<int>(value, "--kills");
    } else if (option == "--seed") {
      options.seed = ParseNumber<uint64_t>(value, "--seed");
    } else if (option == "--dir") {
      options.directory = value;
      options.keepDirectory = true;
    } else if (option == "--start") {
      options.start = ParseStart(value);
    } else {
      UsageError("unknown option " + std::string(option));
    }
  }
  if (options.kills < 1) UsageError("--kills must be at least 1");
  if (options.driver.empty()) {
    options.driver =
        fs::read_symlink("/proc/self/exe").parent_path() / "varnel-driver";
  }
  // The driver runs in the scratch directory, so a relative path would miss.
  options.driver = fs::absolute(options.driver);
  if (options.directory.empty()) options.directory = MakeScratchDirectory();
  return options;
}

double Milliseconds(Microseconds time) {
  return static_cast<double>(time.count()) / 1000.0;
}

// How long the complete run took from its counter'th progress counter (0:
// its start) to the next piece of output it waited for, or to its end.
Microseconds GapAfter(const DriverOutput& complete, int counter) {
  const auto& times = complete.counterTimes;
  size_t next = static_cast<size_t>(counter);
  Microseconds from = counter == 0 ? Microseconds{0} : times[next - 1];
  Microseconds to = next < times.size() ? times[next] : complete.endTime;
  return to - from;
}

KillMoment ChooseMoment(int kill, int kills, const DriverOutput& complete,
                        std::mt19937_64& random) {
  int total = static_cast<int>(complete.counterTimes.size());
  int counter =
      kills == 1
          ? 0
          : static_cast<int>(std::lround(double(kill) * total / (kills - 1)));
  std::uniform_int_distribution<int64_t> delay(
      0, GapAfter(complete, counter).count());
  return {counter, Microseconds{delay(random)}};
}

void ResetDirectory(const fs::path& directory) {
  fs::remove_all(directory);
  fs::create_directories(directory);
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
  if (run.failed) return "the driver " + run.end;
  if (run.output.failureCount > 0) {
    return "the driver printed " + std::to_string(run.output.failureCount) +
           " failed checks, the first: " + run.output.firstFailure;
  }
  if (state.kind == StateKind::kComplete) return "";
  if (fromEarlierFile) return "expected the complete run's records";
  // The driver prints its second title once the first phase's close, which
  // commits every record, has returned.
  bool firstCommitReturned = run.output.titles.size() > 1;
  if (firstCommitReturned)
    return "expected every record once the first phase closed";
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
  ResetDirectory(directory);
  complete = RunDriver(options.driver, directory, std::nullopt);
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

bool StartsFromEarlierFile(StartMode start, int kill) {
  if (start == StartMode::kAlternate) return kill % 2 == 1;
  return start == StartMode::kEarlier;
}

// One kill: prepares the scratch directory, runs and kills the driver,
// checks the file and prints one line. A failed kill's directory is kept.
bool RunKill(const Options& options, int kill, const DriverRun& complete,
             std::mt19937_64& random) {
  fs::path directory = options.directory / "kill";
  ResetDirectory(directory);
  bool fromEarlierFile = StartsFromEarlierFile(options.start, kill);
  if (fromEarlierFile)
    fs::copy(options.directory / "complete", directory,
             fs::copy_options::recursive);
  KillMoment moment =
      ChooseMoment(kill, options.kills, complete.output, random);
  DriverRun run = RunDriver(options.driver, directory, moment);
  FileState state = CheckFileState(directory / kDatabaseFile);
  std::string verdict = Verdict(run, fromEarlierFile, state);
  std::printf("kill %2d: counter %4d + %8.3f ms from %-12s %s, %s; %s: %s\n",
              kill, moment.counter, Milliseconds(moment.delay),
              fromEarlierFile ? "a full file," : "no file,", run.end.c_str(),
              Where(run).c_str(), Describe(state).c_str(),
              verdict.empty() ? "ok" : ("FAILED, " + verdict).c_str());
  std::fflush(stdout);
  if (verdict.empty()) return true;
  fs::path kept = options.directory / ("failed-kill-" + std::to_string(kill));
  fs::remove_all(kept);
  fs::rename(directory, kept);
  return false;
}

int Run(const Options& options) {
  std::printf("driver %s, %d kills, seed %llu, directory %s\n",
              options.driver.c_str(), options.kills,
              static_cast<unsigned long long>(options.seed),
              options.directory.c_str());
  DriverRun complete;
  if (!RunComplete(options, options.directory / "complete", complete)) {
    std::printf("FAILED: the complete run is not healthy; no kills run\n");
    return 1;
  }
  std::mt19937_64 random(options.seed);
  int failures = 0;
  for (int kill = 0; kill < options.kills; ++kill) {
    if (!RunKill(options, kill, complete, random)) ++failures;
  }
  std::printf("%d kills, %d failed (seed %llu)\n", options.kills, failures,
              static_cast<unsigned long long>(options.seed));
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace crashtest

int main(int argc, char** argv) {
  crashtest::Options options = crashtest::ParseOptions(argc, argv);
  int status = crashtest::Run(options);
  if (status == 0 && !options.keepDirectory) fs::remove_all(options.directory);
  if (status != 0) std::printf("kept %s\n", options.directory.c_str());
  return status;
}
