// Readers beside a writer, in separate processes. A store may refuse an R
// open while a T or W open holds the file (any nonzero status) or let it
// in; a reader it lets in reads the last commit made before its open, and
// nothing else until its close, whatever the writer does meanwhile. Two
// writers never overlap. Under --strict, as the bundled store promises, an R
// open is never refused and never waits, and never keeps a writer out.
//
// Some stores wait where others refuse, so every open that may conflict
// runs in a StepChild step with a time limit, and a step that outlasts it
// counts as waiting: the other process then ends its open, which must let
// the waiting one go on.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "child_process.h"
#include "records.h"

namespace conformance {

namespace {

// Far longer than any open of the kit's small files takes on a loaded
// machine: an open that takes longer waits for the other process.
constexpr int kWaitSeconds = 10;

constexpr size_t kBaseCount = 3000;

// What a step in the other process found: the reader's own faults, that
// it read the writer's changes before their commit or a commit after its
// open, named apart from the other failures.
enum Code {
  kDone,
  kSawBefore,
  kSawAfter,
  kRefused,
  kFailed,
  kReadUncommitted,
  kReadLaterCommit
};

constexpr const char* kUncommittedFault =
    "an R open read changes that the writer had not committed";
constexpr const char* kLaterCommitFault =
    "an R open read a commit made after it opened";

StepReport Report(Code code, std::string text = "") {
  return {code, std::move(text)};
}

StepReport Failed(const Verdict& verdict) {
  return Report(kFailed, verdict.discrepancy());
}

// A report's failure, with the reader's fault named when it has one.
Verdict FailureOf(const StepReport& report) {
  Verdict shown = Verdict::Fail(report.text);
  if (report.code == kReadUncommitted) {
    return Verdict::Fault(kUncommittedFault, shown);
  }
  if (report.code == kReadLaterCommit) {
    return Verdict::Fault(kLaterCommitFault, shown);
  }
  return shown;
}

// How a reader's walk went: as `view` asked, or failed, reported as the
// reader's `fault` when it holds exactly `other` instead.
StepReport Walked(Session& reader, const Records& view, const Records& other,
                  Code fault) {
  Verdict verdict = Holds(reader, view);
  if (verdict.passed()) return Report(kDone);
  if (Holds(reader, other).passed()) {
    return Report(fault, verdict.discrepancy());
  }
  return Failed(verdict);
}

// The sessions a case makes in its writing process, in turn.
struct Writing {
  const char* name;
  int mode;
  size_t adds;
  size_t deleteEvery;  // as DrawChanges takes it
};

const Writing kWritings[] = {
    {"a W open with changes of each kind", VRN_MODE_WRITE, 300, 3},
    {"a T open with new records", VRN_MODE_TRUNCATE, 200, 0},
    {"a T open alone", VRN_MODE_TRUNCATE, 0, 0},
};

// Whether the reader's records are exactly `before` or exactly `after`,
// or the writer's changes before their commit, `uncommitted`.
StepReport Seen(Session& reader, const Records& before, const Records& after,
                const Records& uncommitted) {
  StepReport seen = Walked(reader, before, uncommitted, kReadUncommitted);
  if (seen.code == kDone) return Report(kSawBefore);
  if (Holds(reader, after).passed()) {
    return Report(kSawAfter, "it saw the writer's commit");
  }
  return seen;
}

Verdict OtherProcessGone(const std::string& doing) {
  return Verdict::Fail("the other process died or stopped answering while " +
                       doing);
}

// --- A reader opened beside a writer ---------------------------------------

// The reader, in the other process: its open and what it saw, the same view
// twice more, and a new open after the writer's commit.
std::vector<std::function<StepReport()>> ReaderSteps(
    const CaseContext& context, Session& reader, const Records& before,
    const Records& uncommitted, const Records& after, Records& view) {
  const std::string path = context.DatabasePath();
  auto recheck = [&]() {
    return Walked(reader, view, after, kReadLaterCommit);
  };
  return {
      [&, path]() {
        int rc = reader.Open(path, VRN_MODE_READ);
        if (rc != VRN_OK) return Report(kRefused, StatusText(rc));
        StepReport seen = Seen(reader, before, after, uncommitted);
        view = seen.code == kSawAfter ? after : before;
        return seen;
      },
      recheck,
      recheck,
      [&, path]() {
        reader.Close();
        Verdict verdict = FileHolds(context, path, after);
        return verdict.passed() ? Report(kDone) : Failed(verdict);
      },
  };
}

// Asks the reader for its next step, which must find its view unchanged.
Verdict ViewUnchanged(StepChild& reader, const std::string& when) {
  StepReport report;
  if (!reader.Step(kWaitSeconds, &report)) {
    return OtherProcessGone("its reader walked " + when);
  }
  if (report.code == kDone) return Verdict::Pass();
  return FailureOf(report).In("the reader walked " + when);
}

// What the reader's open brought: a view of the last commit, a refusal, or
// (after a wait that the writer's commit ended) either commit.
Verdict OpenOutcome(const StepReport& report, bool waited, bool letIn) {
  if (report.code == kRefused) {
    if (!letIn) return Verdict::Pass();
    return Verdict::Fail("its VrnOpen in mode 'R' returned " + report.text +
                         "; the contract asks for 0");
  }
  if (report.code == kSawBefore || (waited && report.code == kSawAfter)) {
    return Verdict::Pass();
  }
  return FailureOf(report).In(
      "its reader did not see exactly the last commit before its open");
}

// The writer opens and changes the file; the reader opens in the other
// process; the writer changes more, then commits; the reader's view stays
// the last commit before its open, and a new open sees the writer's.
Verdict ReaderOpenedBesideWriter(const CaseContext& context,
                                 const Writing& writing, bool letIn,
                                 std::mt19937_64& rng) {
  const std::string path = context.DatabasePath();
  const Records base = RandomRecords(kBaseCount, rng);
  Verdict verdict = WriteDatabase(context, path, base);
  if (!verdict.passed()) return verdict;
  const Changes changes = DrawChanges(writing.mode, base, writing.adds,
                                      writing.deleteEvery, rng);
  const Records uncommitted = changes.Apply(base);
  const Changes late = DrawChanges(VRN_MODE_WRITE, uncommitted, 1, 0, rng);
  const Records committed = late.Apply(uncommitted);
  Session reader(context.strict);
  Records view;
  StepChild child(
      ReaderSteps(context, reader, base, uncommitted, committed, view));
  if (!child.started()) return Verdict::Fail("could not start a process");

  Session writer(context.strict);
  verdict = writer.ExpectOk(writer.Open(path, writing.mode));
  if (verdict.passed()) verdict = MakeChanges(writer, changes);
  if (!verdict.passed()) return verdict;
  StepReport opened;
  const bool waited = !child.Step(kWaitSeconds, &opened);
  if (waited && letIn) {
    return Verdict::Fail("its VrnOpen in mode 'R' did not return within " +
                         std::to_string(kWaitSeconds) +
                         " s: it waited for the writer");
  }
  verdict = MakeChanges(writer, late);
  if (!verdict.passed()) return verdict;
  if (!waited) {
    verdict = OpenOutcome(opened, false, letIn);
    if (!verdict.passed()) return verdict;
    if (opened.code != kRefused) {
      verdict = ViewUnchanged(child, "while the writer changed more");
    }
    if (!verdict.passed()) return verdict;
  }
  verdict = writer.ExpectOk(writer.Close());
  if (!verdict.passed()) return verdict;
  if (waited) {
    if (!child.Finish(&opened)) return OtherProcessGone("its reader waited");
    verdict = OpenOutcome(opened, true, letIn);
    if (opened.code != kRefused && verdict.passed()) {
      verdict = ViewUnchanged(child, "once its open returned");
    }
    if (!verdict.passed()) return verdict;
  }
  if (opened.code == kRefused) return FileHolds(context, path, committed);
  verdict = ViewUnchanged(child, "after the writer's commit");
  if (!verdict.passed()) return verdict;
  return ViewUnchanged(child, "in a new open after the writer's commit");
}

// --- Writers beside a reader -----------------------------------------------

// The writers, in the other process: one session per entry of `commits`.
std::vector<std::function<StepReport()>> WriterSteps(
    const CaseContext& context, const std::vector<Changes>& commits) {
  std::vector<std::function<StepReport()>> steps;
  const std::string path = context.DatabasePath();
  for (const Changes& changes : commits) {
    steps.push_back([&context, &changes, path]() {
      Session writer(context.strict);
      int rc = writer.Open(path, changes.mode);
      if (rc != VRN_OK) return Report(kRefused, StatusText(rc));
      Verdict verdict = MakeChanges(writer, changes);
      if (verdict.passed()) verdict = writer.ExpectOk(writer.Close());
      return verdict.passed() ? Report(kDone) : Failed(verdict);
    });
  }
  return steps;
}

// How a commit in the other process went beside an R open.
enum class Beside { kCommitted, kRefused, kWaited };

std::string AfterWriting(const Writing& writing) {
  return std::string("after ") + writing.name +
         " in another process, while an R open held the file";
}

// The other process's next session beside `reader`. One that waits for the
// reader is let go on by the reader's close, which ends what the case can
// see.
Verdict CommitBesideReader(StepChild& child, Session& reader,
                           const Writing& writing, bool letIn, Beside* beside) {
  StepReport report;
  if (!child.Step(kWaitSeconds, &report)) {
    *beside = Beside::kWaited;
    if (letIn) {
      return Verdict::Fail(std::string(writing.name) +
                           " in another process waited more than " +
                           std::to_string(kWaitSeconds) + " s for an R open");
    }
    reader.Close();
    if (!child.Finish(&report)) return OtherProcessGone(writing.name);
    if (report.code == kFailed) {
      return FailureOf(report).In(AfterWriting(writing));
    }
    return Verdict::Pass();
  }
  if (report.code == kRefused) {
    *beside = Beside::kRefused;
    if (!letIn) return Verdict::Pass();
    return Verdict::Fail("its VrnOpen in mode " + ModeText(writing.mode) +
                         " returned " + report.text +
                         " while an R open held the file; the contract "
                         "asks for 0");
  }
  *beside = Beside::kCommitted;
  if (report.code != kDone) {
    return FailureOf(report).In(AfterWriting(writing));
  }
  return Verdict::Pass();
}

// The changes of each of `writings` in turn, from `base`; *last gets the
// records they leave.
std::vector<Changes> DrawCommits(std::span<const Writing> writings,
                                 const Records& base, std::mt19937_64& rng,
                                 Records* last) {
  std::vector<Changes> commits;
  *last = base;
  for (const Writing& writing : writings) {
    commits.push_back(DrawChanges(writing.mode, *last, writing.adds,
                                  writing.deleteEvery, rng));
    *last = commits.back().Apply(*last);
  }
  return commits;
}

// The reader opens first, here; the other process commits each of
// kWritings in turn, the first before the reader has read anything; the
// reader sees the records of its open throughout.
Verdict WritersBesideReader(const CaseContext& context, bool letIn) {
  std::mt19937_64 rng(context.seed);
  const std::string path = context.DatabasePath();
  const Records base = RandomRecords(kBaseCount, rng);
  Verdict verdict = WriteDatabase(context, path, base);
  if (!verdict.passed()) return verdict;
  Records last;
  const std::vector<Changes> commits = DrawCommits(kWritings, base, rng, &last);
  StepChild child(WriterSteps(context, commits));
  if (!child.started()) return Verdict::Fail("could not start a process");
  Session reader(context.strict);
  verdict = reader.ExpectOk(reader.Open(path, VRN_MODE_READ));
  if (!verdict.passed()) return verdict;
  Records committed = base;
  varnel_tools::Progress progress =
      context.ProgressOf(std::size(kWritings), "writers");
  for (size_t n = 0; n < std::size(kWritings); ++n) {
    progress.Show(n);
    const Writing& writing = kWritings[n];
    Beside beside;
    verdict = CommitBesideReader(child, reader, writing, letIn, &beside);
    if (!verdict.passed() || beside == Beside::kWaited) return verdict;
    if (beside == Beside::kCommitted) committed = commits[n].Apply(committed);
    verdict = HoldsOr(reader, base, committed, kLaterCommitFault)
                  .In(AfterWriting(writing));
    if (!verdict.passed() || beside == Beside::kRefused) return verdict;
  }
  verdict = reader.ExpectOk(reader.Close());
  if (!verdict.passed()) return verdict;
  return FileHolds(context, path, last);
}

// --- A reader opened by another name --------------------------------------

// How the reader names the database file: a store that finds its readers by
// the name it was given lets a writer that opened by the file's own name
// miss them.
struct Route {
  const char* name;
  const char* fileName;
  int (*make)(const char* target, const char* linkPath);
  bool needsFile;  // a hard link reaches no folder
};

const Route kRoutes[] = {
    {"a symlink", "symlink.dbf", ::symlink, false},
    {"a hard link", "hardlink.dbf", ::link, true},
};

bool IsOneFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Enough records, each rewritten in each of a few commits, that a writer
// blind to the reader reuses the pages of the reader's commit.
constexpr size_t kRewrittenCount = 3000;
constexpr Writing kRewrite = {"a W open that rewrites every record",
                              VRN_MODE_WRITE, kRewrittenCount / 2, 2};
const Writing kRewrites[] = {kRewrite, kRewrite, kRewrite};

// The reader's view after the writer's commits: still its snapshot, or
// records of a later commit that the writer let itself overwrite.
Verdict SnapshotKept(Session& reader, const Records& snapshot,
                     const Route& route) {
  Verdict verdict = Holds(reader, snapshot);
  if (verdict.passed()) return verdict;
  return Verdict::Fail(std::string("an R open made through ") + route.name +
                       " read records of a later commit: the writer, which "
                       "opened the database by its own name, did not see "
                       "the reader (" +
                       verdict.discrepancy() + ")");
}

// The reader opens through `route` and reads one record; the other process
// then commits kRewrites by the database's own name; the reader reads its
// snapshot still, or was refused at its open.
Verdict ReaderThroughRoute(const CaseContext& context, const Route& route,
                           std::mt19937_64& rng) {
  const std::string path = context.DatabasePath();
  const std::string linkPath = context.Path(route.fileName);
  const Records base = RandomRecords(kRewrittenCount, rng);
  Verdict verdict = WriteDatabase(context, path, base);
  if (!verdict.passed()) return verdict;
  // A store that keeps its database in a folder, or in memory, has no file
  // for a hard link to reach.
  if (route.needsFile && !IsOneFile(path)) return Verdict::Pass();
  if (route.make(path.c_str(), linkPath.c_str()) != 0) {
    return Verdict::Fail(std::string("could not make ") + route.name + ": " +
                         std::strerror(errno));
  }
  Records last;
  const std::vector<Changes> commits = DrawCommits(kRewrites, base, rng, &last);
  StepChild child(WriterSteps(context, commits));
  if (!child.started()) return Verdict::Fail("could not start a process");
  Session reader(context.strict);
  // A store may refuse an open by another name.
  if (reader.Open(linkPath, VRN_MODE_READ) != VRN_OK) return Verdict::Pass();
  // One lookup first: a store that takes its snapshot at its first read
  // has taken it, and the reader's cache holds little of it yet.
  verdict = Lookups(reader, {*base.begin()})
                .In(std::string("an R open made through ") + route.name +
                    ", before any writer");
  if (!verdict.passed()) return verdict;
  for (const Writing& writing : kRewrites) {
    Beside beside;
    verdict = CommitBesideReader(child, reader, writing, false, &beside);
    if (!verdict.passed() || beside == Beside::kWaited) return verdict;
    if (beside == Beside::kRefused) return SnapshotKept(reader, base, route);
  }
  verdict = SnapshotKept(reader, base, route);
  if (!verdict.passed()) return verdict;
  verdict = reader.ExpectOk(reader.Close());
  if (!verdict.passed()) return verdict;
  return FileHolds(context, path, last);
}

// --- Two writers -----------------------------------------------------------

struct WriterPair {
  int first;   // here
  int second;  // in the other process
};

const WriterPair kWriterPairs[] = {
    {VRN_MODE_WRITE, VRN_MODE_WRITE},
    {VRN_MODE_WRITE, VRN_MODE_TRUNCATE},
    {VRN_MODE_TRUNCATE, VRN_MODE_WRITE},
    {VRN_MODE_TRUNCATE, VRN_MODE_TRUNCATE},
};

// The second writer: its open, then, once the first writer committed, its
// view of that commit (none, in T), its changes and its own commit.
std::vector<std::function<StepReport()>> SecondWriterSteps(
    const CaseContext& context, Session& writer, int mode,
    const Records& opens, const Changes& changes) {
  const std::string path = context.DatabasePath();
  return {
      [&writer, path, mode]() {
        int rc = writer.Open(path, mode);
        return rc == VRN_OK ? Report(kDone) : Report(kRefused, StatusText(rc));
      },
      [&]() {
        Verdict verdict = Holds(writer, opens);
        if (verdict.passed()) verdict = MakeChanges(writer, changes);
        if (verdict.passed()) verdict = writer.ExpectOk(writer.Close());
        return verdict.passed() ? Report(kDone) : Failed(verdict);
      },
  };
}

// A second writer is refused or waits while the first holds the file; one
// that waited goes on from the first one's commit, and neither's changes
// are lost.
Verdict SecondWriterExcluded(const CaseContext& context,
                             const WriterPair& pair, std::mt19937_64& rng) {
  const std::string path = context.DatabasePath();
  const Records base = RandomRecords(kBaseCount, rng);
  Verdict verdict = WriteDatabase(context, path, base);
  if (!verdict.passed()) return verdict;
  const Changes first = DrawChanges(pair.first, base, 50, 7, rng);
  const Records firstCommit = first.Apply(base);
  const Changes second = DrawChanges(pair.second, firstCommit, 50, 5, rng);
  const Records secondCommit = second.Apply(firstCommit);
  Session other(context.strict);
  const Records secondOpens =
      pair.second == VRN_MODE_TRUNCATE ? Records{} : firstCommit;
  StepChild child(
      SecondWriterSteps(context, other, pair.second, secondOpens, second));
  if (!child.started()) return Verdict::Fail("could not start a process");
  Session writer(context.strict);
  verdict = writer.ExpectOk(writer.Open(path, pair.first));
  if (verdict.passed()) verdict = MakeChanges(writer, first);
  if (!verdict.passed()) return verdict;
  StepReport report;
  const bool waited = !child.Step(kWaitSeconds, &report);
  if (!waited && report.code == kDone) {
    return Verdict::Fail("two writers overlap: its VrnOpen in mode " +
                         ModeText(pair.second) + " returned 0; the contract "
                         "asks for a failure (nonzero) or a wait");
  }
  verdict = writer.ExpectOk(writer.Close());
  if (!verdict.passed()) return verdict;
  if (!waited) return FileHolds(context, path, firstCommit);
  if (!child.Finish(&report)) return OtherProcessGone("its writer waited");
  // A store may wait a while and then refuse.
  if (report.code == kRefused) return FileHolds(context, path, firstCommit);
  if (!child.Step(kWaitSeconds, &report)) {
    return OtherProcessGone("its writer went on");
  }
  if (report.code != kDone) return FailureOf(report);
  return FileHolds(context, path, secondCommit);
}

// --- The cases -------------------------------------------------------------

// The cases below wait, each step, for a store that makes the other process
// wait: seconds, on a store whose readers and writers exclude each other.
Verdict ReadersOpenedBesideWriters(const CaseContext& context, bool letIn) {
  std::mt19937_64 rng(context.seed);
  varnel_tools::Progress progress =
      context.ProgressOf(std::size(kWritings), "writers");
  for (const Writing& writing : kWritings) {
    progress.Show(uint64_t(&writing - kWritings));
    Verdict verdict = ReaderOpenedBesideWriter(context, writing, letIn, rng);
    if (!verdict.passed()) {
      return verdict.In(std::string("an R open in another process beside ") +
                        writing.name);
    }
  }
  return Verdict::Pass();
}

Verdict ReadersThroughRoutes(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  varnel_tools::Progress progress =
      context.ProgressOf(std::size(kRoutes), "routes");
  for (const Route& route : kRoutes) {
    progress.Show(uint64_t(&route - kRoutes));
    Verdict verdict = ReaderThroughRoute(context, route, rng);
    if (!verdict.passed()) return verdict;
  }
  return Verdict::Pass();
}

Verdict WritersNeverOverlap(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  varnel_tools::Progress progress =
      context.ProgressOf(std::size(kWriterPairs), "pairs of writers");
  for (const WriterPair& pair : kWriterPairs) {
    progress.Show(uint64_t(&pair - kWriterPairs));
    Verdict verdict = SecondWriterExcluded(context, pair, rng);
    if (!verdict.passed()) {
      return verdict.In("an open in mode " + ModeText(pair.second) +
                        " in another process beside one in mode " +
                        ModeText(pair.first));
    }
  }
  return Verdict::Pass();
}

}  // namespace

std::vector<Case> ReaderCases() {
  return {
      {"readers.opened-beside-writer", false,
       "an R open in another process beside a T or W open is refused or "
       "reads the last commit, unchanged by the writer's changes and commit",
       [](const CaseContext& context) {
         return ReadersOpenedBesideWriters(context, false);
       }},
      {"readers.writers-beside-reader", false,
       "T and W sessions in another process beside an R open are refused, "
       "wait, or commit without changing what the reader sees",
       [](const CaseContext& context) {
         return WritersBesideReader(context, false);
       }},
      {"readers.through-links", false,
       "an R open through a symlink or a hard link to the database, beside "
       "W commits in another process that rewrite every record, is refused "
       "or reads its snapshot to the end",
       ReadersThroughRoutes},
      {"strict.readers-never-wait", true,
       "an R open beside a T or W open in another process gets in at once "
       "and reads the last commit, and never keeps a T or W open out",
       [](const CaseContext& context) {
         Verdict verdict = ReadersOpenedBesideWriters(context, true);
         if (!verdict.passed()) return verdict;
         return WritersBesideReader(context, true);
       }},
      {"readers.writers-never-overlap", false,
       "a T or W open in another process beside a T or W open is refused or "
       "waits, and goes on from the first one's commit",
       WritersNeverOverlap},
  };
}

}  // namespace conformance
