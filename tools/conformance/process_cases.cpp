// Promises between processes, checked under --strict: the locks (T and W
// exclude each other, R is never refused beside them and reads the last
// commit), a writer asked to wait that waits for the other's close, and a
// process killed before its close leaves nothing of its T or W session in
// the file.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "records.h"

namespace conformance {

namespace {

const Records kRecords = {
    {{-2, 5}, {1, 1}}, {{0, 0}, {2, 2}}, {{3, -9}, {3, 3}}};
const Key kHolderKey = {7, 7};
const Data kHolderData = {70, 70};

struct Conflict {
  int holder;
  int second;
  int expected;
};

const Conflict kConflicts[] = {
    {'T', 'R', VRN_OK}, {'T', 'W', VRN_LOCKED}, {'T', 'T', VRN_LOCKED},
    {'W', 'R', VRN_OK}, {'W', 'W', VRN_LOCKED}, {'W', 'T', VRN_LOCKED},
    {'R', 'W', VRN_OK}, {'R', 'T', VRN_OK},     {'R', 'R', VRN_OK},
};

// What the file holds once the holder closed: its own commit, or, when it
// read beside a writer that got in, what that writer committed.
Records FileAfter(const Conflict& conflict, const Records& holderCommit) {
  if (conflict.holder != VRN_MODE_READ || conflict.second == VRN_MODE_READ) {
    return holderCommit;
  }
  return conflict.second == VRN_MODE_TRUNCATE ? Records{} : kRecords;
}

// The second open and, when it is let in, a read of what the last commit
// left (nothing, in T) and its close; the verdict names the conflict.
Verdict SecondOpen(const std::string& path, const Conflict& conflict) {
  Session session(true);
  int rc = session.Open(path, conflict.second);
  Verdict verdict = conflict.expected == VRN_OK
                        ? session.ExpectOk(rc)
                        : session.ExpectFailure(rc, conflict.expected);
  if (verdict.passed() && rc == VRN_OK) {
    verdict = Holds(session, conflict.second == VRN_MODE_TRUNCATE ? Records{}
                                                                  : kRecords);
    if (verdict.passed()) verdict = session.ExpectOk(session.Close());
  }
  return verdict.In("while an open in mode " + ModeText(conflict.holder) +
                    " held the file");
}

// Opens the holder and, in T or W, changes something only its own close may
// commit; `expected` is what that close must leave.
Verdict OpenHolder(const CaseContext& context, Session& holder, int mode,
                   Records* expected) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, kRecords);
  if (!verdict.passed()) return verdict;
  verdict = holder.ExpectOk(holder.Open(path, mode));
  if (!verdict.passed()) return verdict;
  *expected = mode == VRN_MODE_TRUNCATE ? Records{} : kRecords;
  if (mode == VRN_MODE_READ) return Verdict::Pass();
  expected->emplace(kHolderKey, kHolderData);
  return holder.ExpectOk(holder.Add(kHolderKey, kHolderData));
}

// The holder saw nothing of the second open; once it closes, the file holds
// what the two left and the second open gets in.
Verdict CloseHolderAndRetry(const CaseContext& context, Session& holder,
                            const Records& expected,
                            const Conflict& conflict) {
  Verdict verdict = Holds(holder, expected);
  if (!verdict.passed()) return verdict;
  verdict = holder.ExpectOk(holder.Close());
  if (!verdict.passed()) return verdict;
  verdict = FileHolds(context, context.DatabasePath(),
                      FileAfter(conflict, expected));
  if (!verdict.passed()) return verdict;
  Session later(true);
  verdict = later.ExpectOk(later.Open(context.DatabasePath(), conflict.second));
  if (!verdict.passed()) return verdict;
  return later.ExpectOk(later.Close());
}

// The second open in this process, by another path to the same file, so
// that only the file ties the two opens together.
Verdict LockInThisProcess(const CaseContext& context,
                          const Conflict& conflict) {
  Session holder(true);
  Records expected;
  Verdict verdict = OpenHolder(context, holder, conflict.holder, &expected);
  if (!verdict.passed()) return verdict;
  verdict = SecondOpen(context.Path("./test.dbf"), conflict);
  if (!verdict.passed()) return verdict;
  return CloseHolderAndRetry(context, holder, expected, conflict);
}

// The child is forked before the holder opens, so that it inherits nothing
// of the holder's open: only the lock on the file can stop it.
Verdict LockInAnotherProcess(const CaseContext& context,
                             const Conflict& conflict) {
  Pipe go;
  Pipe report;
  pid_t child = StartChild([&]() {
    go.CloseWrite();
    report.CloseRead();
    int ignored = 0;
    if (!ReadInt(go.readEnd(), &ignored)) return 1;
    Verdict verdict = SecondOpen(context.DatabasePath(), conflict);
    return WriteInt(report.writeEnd(), verdict.passed() ? 0 : 1) ? 0 : 1;
  });
  if (child < 0) return Verdict::Fail("could not start a child process");
  go.CloseRead();
  report.CloseWrite();
  Session holder(true);
  Records expected;
  Verdict verdict = OpenHolder(context, holder, conflict.holder, &expected);
  WriteInt(go.writeEnd(), 1);
  int failed = 1;
  bool reported = ReadInt(report.readEnd(), &failed);
  int status = WaitChild(child);
  if (!verdict.passed()) return verdict;
  if (!reported || !WIFEXITED(status)) {
    return Verdict::Fail("an open in mode " + ModeText(conflict.second) +
                         " in another process, while one in mode " +
                         ModeText(conflict.holder) +
                         " held the file, did not return (it waited?)");
  }
  if (failed) {
    return Verdict::Fail("in another process, an open in mode " +
                         ModeText(conflict.second) + " while one in mode " +
                         ModeText(conflict.holder) + " held the file did " +
                         "not return " + StatusText(conflict.expected));
  }
  return CloseHolderAndRetry(context, holder, expected, conflict);
}

// The header's setting for a writer that waits; without it, T and W meet
// VRN_LOCKED at once.
constexpr const char* kLockWaitVariable = "VARNEL_LOCK_WAIT";

Verdict Locks(const CaseContext& context) {
  unsetenv(kLockWaitVariable);
  for (const Conflict& conflict : kConflicts) {
    Verdict verdict = LockInThisProcess(context, conflict);
    if (!verdict.passed()) return verdict;
    verdict = LockInAnotherProcess(context, conflict);
    if (!verdict.passed()) return verdict;
  }
  return Verdict::Pass();
}

// --- Writers that wait --------------------------------------------------

// Long past the holder's close, even on a loaded machine, and short of the
// child's alarm.
constexpr const char* kLongWait = "30000";
// How long an open that waits has to return before it counts as waiting: a
// store that does not wait returns VRN_LOCKED long before, or after it, so
// that the case fails either way.
constexpr int kWaitingSeconds = 1;
// For a step that must not wait.
constexpr int kStepSeconds = 30;
const Key kWaiterKey = {8, 8};

struct Waiter {
  int holder;
  int waiter;
};

const Waiter kWaiters[] = {
    {VRN_MODE_WRITE, VRN_MODE_WRITE},
    {VRN_MODE_TRUNCATE, VRN_MODE_WRITE},
    {VRN_MODE_WRITE, VRN_MODE_TRUNCATE},
};

// What the holder's close commits, and what the waiter then reads.
Records HolderCommit(int mode) {
  Records records = mode == VRN_MODE_TRUNCATE ? Records{} : kRecords;
  records.emplace(kHolderKey, kHolderData);
  return records;
}

StepReport ReportOf(const Verdict& verdict) {
  return {verdict.passed() ? 0 : 1, verdict.discrepancy()};
}

// The waiting writer's steps, in a child forked before the holder opens:
// its open with the setting, which reads the holder's commit; its add and
// close.
std::vector<std::function<StepReport()>> WaiterSteps(const std::string& path,
                                                     const Waiter& pair,
                                                     Session& session) {
  return {[&path, pair, &session]() {
            setenv(kLockWaitVariable, kLongWait, 1);
            Verdict verdict = session.ExpectOk(session.Open(path, pair.waiter));
            if (verdict.passed() && pair.waiter == VRN_MODE_WRITE)
              verdict = Holds(session, HolderCommit(pair.holder));
            return ReportOf(verdict);
          },
          [&session]() {
            Verdict verdict =
                session.ExpectOk(session.Add(kWaiterKey, kHolderData));
            if (verdict.passed()) verdict = session.ExpectOk(session.Close());
            return ReportOf(verdict);
          }};
}

Verdict WaiterGetsIn(const CaseContext& context, const Waiter& pair) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, kRecords);
  if (!verdict.passed()) return verdict;
  Session waiting(true);
  StepChild waiter(WaiterSteps(path, pair, waiting));
  if (!waiter.started())
    return Verdict::Fail("could not start a child process");
  Session holder(true);
  Records expected;
  verdict = OpenHolder(context, holder, pair.holder, &expected);
  if (!verdict.passed()) return verdict;
  StepReport report;
  if (waiter.Step(kWaitingSeconds, &report)) {
    return Verdict::Fail("it returned before the holder's close: " +
                         report.text);
  }
  verdict = holder.ExpectOk(holder.Close());
  if (!verdict.passed()) return verdict;
  if (!waiter.Finish(&report)) return Verdict::Fail("the child died");
  if (report.code != 0)
    return Verdict::Fail("once the holder closed: " + report.text);
  if (!waiter.Step(kStepSeconds, &report) || report.code != 0)
    return Verdict::Fail("its add and close: " + report.text);
  Records after = pair.waiter == VRN_MODE_WRITE ? expected : Records{};
  after.emplace(kWaiterKey, kHolderData);
  return FileHolds(context, path, after);
}

// Each pair takes a second or more, the waiter's wait.
Verdict WritersWait(const CaseContext& context) {
  varnel_tools::Progress progress =
      context.ProgressOf(std::size(kWaiters), "waits");
  for (const Waiter& pair : kWaiters) {
    progress.Show(uint64_t(&pair - kWaiters));
    Verdict verdict = WaiterGetsIn(context, pair);
    if (!verdict.passed()) {
      return Verdict::Fail(
          "with " + std::string(kLockWaitVariable) + "=" + kLongWait +
          ", an open in mode " + ModeText(pair.waiter) +
          " in another process, while one in mode " + ModeText(pair.holder) +
          " held the file: " + verdict.discrepancy());
    }
  }
  return Verdict::Pass();
}

// --- Killed before the close ------------------------------------------------

constexpr size_t kBaseCount = 30000;

struct Uncommitted {
  const char* name;
  int mode;
  size_t adds;         // new records
  size_t deleteEvery;  // 0: none; else every n-th record, the next changed
};

const Uncommitted kUncommitted[] = {
    {"a few changes of each kind", VRN_MODE_WRITE, 10, 3000},
    // More changed pages than a small cache would hold until the close.
    {"changes all over the file", VRN_MODE_WRITE, 40000, 2},
    {"a T open alone", VRN_MODE_TRUNCATE, 0, 0},
    {"a T open and new records", VRN_MODE_TRUNCATE, 5000, 0},
};

// The child's session: its changes, seen by itself before it waits.
Verdict Uncommit(Session& session, const std::string& path,
                 const Uncommitted& changes, const Records& base,
                 std::mt19937_64& rng) {
  Verdict verdict = session.ExpectOk(session.Open(path, changes.mode));
  if (!verdict.passed()) return verdict;
  const Changes drawn = DrawChanges(changes.mode, base, changes.adds,
                                    changes.deleteEvery, rng);
  verdict = MakeChanges(session, drawn);
  if (!verdict.passed()) return verdict;
  return Holds(session, drawn.Apply(base));
}

// The child makes its changes, says so, and waits for the kill, while its
// open still holds the file; afterwards the file holds the base records
// and takes a W open.
Verdict KilledBeforeClose(const CaseContext& context,
                          const Uncommitted& changes, const Records& base) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, base);
  if (!verdict.passed()) return verdict;
  Pipe ready;
  Pipe never;  // nothing is written to it: the child blocks until killed
  pid_t child = StartChild([&]() {
    ready.CloseRead();
    never.CloseWrite();
    std::mt19937_64 rng(context.seed);
    Session session(true);
    if (!Uncommit(session, path, changes, base, rng).passed()) return 1;
    WriteInt(ready.writeEnd(), 1);
    int ignored = 0;
    ReadInt(never.readEnd(), &ignored);
    return 2;
  });
  if (child < 0) return Verdict::Fail("could not start a child process");
  ready.CloseWrite();
  never.CloseRead();
  int signal = 0;
  const bool childReady = ReadInt(ready.readEnd(), &signal);
  Session reader(true);
  int rc = reader.Open(path, VRN_MODE_READ);
  kill(child, SIGKILL);
  WaitChild(child);
  if (!childReady) {
    return Verdict::Fail("the child's session failed before the kill");
  }
  verdict = reader.ExpectOk(rc);
  if (verdict.passed()) verdict = Holds(reader, base);
  if (verdict.passed()) verdict = reader.ExpectOk(reader.Close());
  if (!verdict.passed()) return verdict;
  verdict = FileHolds(context, path, base);
  if (!verdict.passed()) return verdict;
  Session writer(true);
  verdict = writer.ExpectOk(writer.Open(path, VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  return writer.ExpectOk(writer.Close());
}

Verdict KilledBeforeCloses(const CaseContext& context) {
  std::mt19937_64 rng(context.seed);
  const Records base = RandomRecords(kBaseCount, rng);
  varnel_tools::Progress progress =
      context.ProgressOf(std::size(kUncommitted), "kills");
  for (const Uncommitted& changes : kUncommitted) {
    progress.Show(uint64_t(&changes - kUncommitted));
    Verdict verdict = KilledBeforeClose(context, changes, base);
    if (!verdict.passed()) {
      return verdict.In(std::string("killed after ") + changes.name);
    }
  }
  return Verdict::Pass();
}

}  // namespace

std::vector<Case> ProcessCases() {
  return {
      {"strict.locks", true,
       "T and W exclude each other with VRN_LOCKED at once, and R is let "
       "in beside them and reads the last commit, from this process and "
       "another",
       Locks},
      {"strict.writers-wait", true,
       "with VARNEL_LOCK_WAIT set, a T or W open in another process waits "
       "for the T or W open that holds the file, and once that one closes, "
       "reads its commit and commits after it",
       WritersWait},
      {"strict.killed-before-close", true,
       "a process killed before the close of its T or W session leaves the "
       "last commit, which a reader beside it reads, and the kill releases "
       "the lock",
       KilledBeforeCloses},
  };
}

}  // namespace conformance
