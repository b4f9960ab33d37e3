// varnel-stress: processes that share one file for a while, committing and
// reading side by side, some of them killed, and a check at the end that
// nothing any of them saw or logged was torn, mixed or lost.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commit_log.h"
#include "common/scratch_folder.h"
#include "final_check.h"
#include "ledger.h"
#include "options.h"
#include "processes.h"
#include "report.h"
#include "shared.h"
#include "supervisor.h"

#ifndef VARNEL_STORE_NAME
#error "the build names the linked store in VARNEL_STORE_NAME"
#endif

namespace fs = std::filesystem;

namespace varnel_stress {
namespace {

// Neither clean nor an error: a store may rightly keep writers out beside a
// reader, but a run that saw no commit must never pass for a clean one.
constexpr int kNothingChecked = 3;

// The figures in this text are not tied to the code, so a change to a default in Options, to
// kJournalLength or to an exit status must be made here too: the default of 8 processes is
// Options::procs, and status 3 is kNothingChecked.
constexpr const char* kUsage =
    R"(usage: varnel-stress [--store LIB] [--procs N] [--seconds S] [--kills K]
                     [--seed S] [--long-readers L] [--short-readers SR]
                     [--short-lifetime MS] [--lock-wait MS|forever]
                     [--format text|json] [--keep DIR]
                     [--close-times FILE]

Runs N processes (default 8) for S seconds (default 10) on one file, each
making W transactions and whole walks of R opens at random, beside L long
readers (default 1), each of which holds one R open for the whole run, and
SR short readers (default 0) in relay: each holds an R open for MS ms
(default 150), closes it and opens the next at once, their opens staggered
so that one of them opens anew every MS / SR ms and some reader always lags
the writers by a few commits. An open that returns VRN_LOCKED is retried
after a pause that grows.

The file is a ledger: accounts that every transaction moves money between,
so that the balances keep their sum, a commit counter, each process's own
count of its commits, which add up to the counter, and a journal of the last
64 commits. Every walk must hold all of it, every walk of a long or short
reader must return exactly what the first walk of its open did, and no
short reader's open may see an older commit than its open before. Each
process logs the commits whose VrnClose returned 0 before it counts them.

K kills (default 10) fall on the N processes, never on a reader, at random
moments: half are a SIGKILL from outside, half make a process kill itself
inside its next transaction. A killed process starts again. At the end the
file must verify, hold the ledger in both directions and hold every commit
that a process logged, each once. A process logs each commit before its
close too: a close that never returned (its process killed inside it) left
a commit of unknown outcome, which the file must have kept or dropped
whole, and the report counts both.

Prints the commits and whole reads per second, the short readers' opens,
the lock retries, the longest time a W open took to get in and the most
commits that the other processes made while one W open waited, the
commits of the process that made the fewest and of the one that made the
most, the kills and the errors, and the file's size in bytes at the start,
at the end and the largest that a stat every 10 ms saw (n/a for a store
that keeps no file at its path); a progress line on a terminal.
The file and the logs go in a new folder under the temporary one, removed
at the end; with --keep DIR, in DIR, made if need be and kept. With
--store, every process runs on the shared library LIB, which defines the
ten operations of varnel.h, instead of the linked store. With --close-times
FILE (or the environment variable VARNEL_CLOSE_TIMES naming FILE, as
varnel-cluster run sets it), writes at the end a line per commit to FILE:
when its close began and when it returned, in seconds since 1970, the
return `-` for a close that never returned.

Exit status: 0 when clean, 1 on any error, 2 for a usage error, 3 when no
commit returned, so that nothing was checked (as beside a long or short
reader on a store whose readers keep writers out: run it with
--long-readers 0 and without --short-readers).
)";

// Goes in a fixed order: folder, environment and shared page before the file, the file before the
// processes, the checks after them. A failure before Supervise returns 1 at once; what is found
// after it is gathered in the tally, so that the report is still printed.
int Run(int argc, char** argv) {
  // For --help or a bad command line this call ends the process, before a folder is made or a log
  // removed.
  const Options options = ParseOptions(argc, argv, kUsage);
  // Stays in scope until Run returns, because the file and the logs that the checks read at the
  // end lie in it.
  const varnel_tools::ScratchFolder folder("varnel-stress", options.keep);
  if (!folder.ok()) {
    std::fprintf(stderr, "varnel-stress: %s\n", folder.error().c_str());
    return 1;
  }
  const std::string dir = folder.path().string();
  // Set before the processes are forked, since they inherit the environment as it is then. The
  // last argument makes it replace a value already there.
  if (!options.lockWait.empty())
    setenv("VARNEL_LOCK_WAIT", options.lockWait.c_str(), 1);
  // Mapped before the processes are forked, so that they and this one see the same counters. A
  // null result may go into run for now, as LogPaths reads only the folder and the slots; it is
  // tested before the file is created.
  Shared* shared = MapShared();
  RunContext run{dir, dir + "/stress.dbf", int64_t(options.procs), options.seed,
                 shared};
  // A folder given again still holds the logs of its last run.
  std::error_code ignored;
  // With an error code remove does not throw, and a log that is not there is no error to it.
  // Entries left behind would be held against a ledger that starts anew.
  for (const std::string& log : LogPaths(run)) fs::remove(log, ignored);
  // A failed mapping becomes VRN_NO_MEMORY and leaves through the same message as a file that
  // could not be created.
  int rc = shared ? CreateLedger(run.path, run.slots) : VRN_NO_MEMORY;
  if (rc != VRN_OK) {
    std::fprintf(stderr, "varnel-stress: creating %s returned %d (%s)\n",
                 run.path.c_str(), rc, VrnStatusText(rc));
    return 1;
  }
  Tally tally = Supervise(options, run);
  // Zeros until the check fills it in, so that a counter never read stands for no commit in
  // CommitChecked.
  Data counter = {0, 0};
  // Also settles the commits of unknown outcome into the tally, so it has to come before Report
  // prints them.
  std::vector<std::string> problems = FinalCheck(run, &counter, &tally.unknown);
  if (!options.closeTimes.empty()) {
    std::string broken = WriteCloseTimes(LogPaths(run), options.closeTimes);
    if (!broken.empty()) problems.push_back("--close-times " + broken);
  }
  // Each problem counts as one error on top of those from the run: 2 errors in the tally and one
  // lost commit are reported as 3. Counting them after Report would print a lower number than the
  // exit status rests on.
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "varnel-stress: %s\n", problem.c_str());
    ++tally.errors;
  }
  // Comes before the exit status is chosen, so that a failed run prints its figures too.
  Report(options, VARNEL_STORE_NAME, tally, counter);
  // Errors are looked at first: a run with an error and no commit exits with 1, not with
  // kNothingChecked.
  if (tally.errors > 0) {
    std::fprintf(
        stderr, "varnel-stress: %s\n",
        varnel_tools::KeptNote(options.keep, "the file and logs").c_str());
    return 1;
  }
  // The same test decides what Report says about being checked, so the exit status and the report
  // agree.
  if (!CommitChecked(tally, counter)) {
    std::fprintf(stderr, "varnel-stress: %s\n",
                 NothingChecked(options, tally).c_str());
    return kNothingChecked;
  }
  return 0;
}

}  // namespace
}  // namespace varnel_stress

// The signal is ignored before Run forks anything, because a forked process inherits that setting.
int main(int argc, char** argv) {
  // A write to a process that died must show as its error, not end the run.
  signal(SIGPIPE, SIG_IGN);
  return varnel_stress::Run(argc, argv);
}
