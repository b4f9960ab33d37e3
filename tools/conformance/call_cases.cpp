// The header's promises about single calls, checked under --strict: the
// named status of each failure, refused calls that change nothing, null
// pointers, unknown modes, descriptors that are not open or already open,
// and a comparison slot that holds something other than 0 on entry.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records.h"

namespace conformance {

namespace {

// The data carried by the adds and changes in this file. Where the call must be refused, these
// values must not turn up in the database afterwards; in OpenDescriptorRefusesOpens one add of
// them must succeed and then survive.
const Data kNewData = {-1, -2};

// Uses the overload without an error_code: a missing file gives false, but a path that cannot be
// queried throws instead of passing for absent.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A raw call's verdict: `status` must be `asked`.
Verdict Expect(const std::string& call, int status, int asked) {
  // Judges a bare status, without a Session's help, so it also serves calls made straight to the
  // library and the result of a NotOpenState's prepare.
  if (status == asked) return Verdict::Pass();
  return Verdict::Fail(call + " returned " + StatusText(status) +
                       "; the contract asks for " + StatusText(asked));
}

// Opens `path` in W, runs `body` on the session, and checks that the
// database, in the session and after the close, still holds kFewRecords.
template <typename Body>
Verdict ChangesNothing(const CaseContext& context, const std::string& path,
                       Body body) {
  // Written anew on each use, because NullPointers comes here once per row with the same path and
  // each row has to start from kFewRecords.
  Verdict verdict = WriteDatabase(context, path, kFewRecords);
  if (!verdict.passed()) return verdict;
  Session session(true);
  verdict = session.ExpectOk(session.Open(path, VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  // The body's verdict goes first, so a wrong status is reported as such and not as the damage it
  // may have done to the records.
  verdict = body(session);
  if (!verdict.passed()) return verdict;
  // Looking both here and after the close separates two failures: records altered in the running
  // session, and records altered only in what the close leaves in the file.
  verdict = Holds(session, kFewRecords);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  return FileHolds(context, path, kFewRecords);
}

// The body that RefusedChanges hands to ChangesNothing. All four refusals happen in one session,
// so each call after the first also shows that the refusal before it left the session usable.
Verdict RefusedRecordCalls(Session& session) {
  Data found = kUntouchedData;
  Verdict verdict =
      session.ExpectFailure(session.Add(kFewStored, kNewData), VRN_EXISTS);
  if (!verdict.passed()) return verdict;
  verdict =
      session.ExpectFailure(session.Change(kFewMissing, kNewData), VRN_NOT_FOUND);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectFailure(session.Delete(kFewMissing), VRN_NOT_FOUND);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectFailure(session.Get(kFewMissing, &found), VRN_NOT_FOUND);
  if (!verdict.passed()) return verdict;
  // The right status is not enough: `found` started as kUntouchedData, so any other value means
  // that the failed Get wrote to the caller's buffer.
  if (found != kUntouchedData) {
    return session.Failure("data " + Text(found), "the data buffer untouched");
  }
  return Verdict::Pass();
}

Verdict RefusedChanges(const CaseContext& context) {
  return ChangesNothing(context, context.DatabasePath(), RefusedRecordCalls);
}

// --- Null pointers ----------------------------------------------------------

struct NullCall {
  const char* call;
  // A plain function pointer, so the lambdas in the table cannot capture anything. That is why
  // their other arguments live at namespace scope and the open descriptor and second path come in
  // as parameters.
  int (*make)(VrnDatabase* db, const char* otherPath);
};

// The arguments besides the null one; the calls may write to them.
Key callKey = kFewStored;
Data callData = {11, 12};
Key callOther = kFewMissing;
// Only a place for the comparison to write to; its value is never read, since these rows are
// judged by status alone.
int callResult;

// Each row passes exactly one null pointer and otherwise usable arguments, so that the null is the
// only reason to refuse. A new row should keep to that, or another error could stand in for the
// one under test.
const NullCall kNullCalls[] = {
    {"VrnOpen(null descriptor, other file, 'T')",
     [](VrnDatabase*, const char* path) {
       // 'T' is the mode that can create a file, so a store that noticed the null descriptor too
       // late would leave otherPath behind, which NullPointers looks for after each row.
       return VrnOpen(nullptr, path, 'T', 6, 2, 0, 7, 4, 0, 0);
     }},
    {"VrnOpen(fresh descriptor, null file name, 'T')",
     [](VrnDatabase*, const char*) {
       // A zeroed descriptor of its own, not `db`: that one is open, and an open descriptor
       // refuses every further open with the same VRN_BAD_ARGUMENT, which would hide whether the
       // null name was noticed.
       VrnDatabase fresh{};
       return VrnOpen(&fresh, nullptr, 'T', 6, 2, 0, 7, 4, 0, 0);
     }},
    {"VrnAddRecord(null descriptor)",
     [](VrnDatabase*, const char*) {
       return VrnAddRecord(nullptr, callOther.data(), callData.data());
     }},
    {"VrnAddRecord(null key)",
     [](VrnDatabase* db, const char*) {
       return VrnAddRecord(db, nullptr, callData.data());
     }},
    {"VrnAddRecord(null data)",
     [](VrnDatabase* db, const char*) {
       // The adds use callOther, the key that is not stored; with callKey the store could rightly
       // answer VRN_EXISTS.
       return VrnAddRecord(db, callOther.data(), nullptr);
     }},
    {"VrnGetData(null descriptor)",
     [](VrnDatabase*, const char*) {
       return VrnGetData(nullptr, callKey.data(), callData.data());
     }},
    {"VrnGetData(null key)",
     [](VrnDatabase* db, const char*) {
       return VrnGetData(db, nullptr, callData.data());
     }},
    {"VrnGetData(null data)",
     [](VrnDatabase* db, const char*) {
       // Gets, changes and deletes use callKey, which is stored, so VRN_NOT_FOUND is no proper
       // answer and the null alone decides.
       return VrnGetData(db, callKey.data(), nullptr);
     }},
    {"VrnChangeData(null descriptor)",
     [](VrnDatabase*, const char*) {
       return VrnChangeData(nullptr, callKey.data(), callData.data());
     }},
    {"VrnChangeData(null key)",
     [](VrnDatabase* db, const char*) {
       return VrnChangeData(db, nullptr, callData.data());
     }},
    {"VrnChangeData(null data)",
     [](VrnDatabase* db, const char*) {
       return VrnChangeData(db, callKey.data(), nullptr);
     }},
    {"VrnDeleteRecord(null descriptor)",
     [](VrnDatabase*, const char*) {
       return VrnDeleteRecord(nullptr, callKey.data());
     }},
    {"VrnDeleteRecord(null key)",
     [](VrnDatabase* db, const char*) { return VrnDeleteRecord(db, nullptr); }},
    {"VrnGetNextMinRecord(null descriptor)",
     [](VrnDatabase*, const char*) {
       return VrnGetNextMinRecord(nullptr, callKey.data(), callData.data(), 1);
     }},
    {"VrnGetNextMinRecord(null key)",
     [](VrnDatabase* db, const char*) {
       return VrnGetNextMinRecord(db, nullptr, callData.data(), 1);
     }},
    {"VrnGetNextMinRecord(null data, first 0)",
     [](VrnDatabase* db, const char*) {
       // The last argument varies across the stepping rows: ascending has 1 with the null key and
       // 0 with the null data, descending the reverse. Each kind of null is thus tried under both
       // values.
       return VrnGetNextMinRecord(db, callKey.data(), nullptr, 0);
     }},
    {"VrnGetPrevMaxRecord(null descriptor)",
     [](VrnDatabase*, const char*) {
       return VrnGetPrevMaxRecord(nullptr, callKey.data(), callData.data(), 1);
     }},
    {"VrnGetPrevMaxRecord(null key, first 0)",
     [](VrnDatabase* db, const char*) {
       return VrnGetPrevMaxRecord(db, nullptr, callData.data(), 0);
     }},
    {"VrnGetPrevMaxRecord(null data)",
     [](VrnDatabase* db, const char*) {
       return VrnGetPrevMaxRecord(db, callKey.data(), nullptr, 1);
     }},
    {"VrnCompareKeys(null descriptor)",
     [](VrnDatabase*, const char*) {
       return VrnCompareKeys(nullptr, &callResult, callKey.data(),
                             callOther.data());
     }},
    {"VrnCompareKeys(null result)",
     [](VrnDatabase* db, const char*) {
       return VrnCompareKeys(db, nullptr, callKey.data(), callOther.data());
     }},
    {"VrnCompareKeys(null first key)",
     [](VrnDatabase* db, const char*) {
       return VrnCompareKeys(db, &callResult, nullptr, callOther.data());
     }},
    {"VrnCompareKeys(null second key)",
     [](VrnDatabase* db, const char*) {
       return VrnCompareKeys(db, &callResult, callKey.data(), nullptr);
     }},
    {"VrnVerifyContents(null descriptor)",
     [](VrnDatabase*, const char*) { return VrnVerifyContents(nullptr, 1); }},
    {"VrnClose(null descriptor)",
     [](VrnDatabase*, const char*) { return VrnClose(nullptr); }},
};

// Each refused on an open W descriptor, which stays open with nothing
// changed; an open with a null descriptor makes no file.
Verdict NullPointers(const CaseContext& context) {
  const std::string otherPath = context.Path("other.dbf");
  // Each call opens and checks the file again: seconds on a slow store.
  varnel_tools::Progress progress =
      context.ProgressOf(std::size(kNullCalls), "calls");
  for (const NullCall& call : kNullCalls) {
    // The pointer difference is the row's index, which equals the number of calls finished: 0 for
    // the first row. Show is used because Tick draws only at multiples of 1024, far beyond this
    // table's length.
    progress.Show(uint64_t(&call - kNullCalls));
    Verdict verdict =
        ChangesNothing(context, context.DatabasePath(), [&](Session& session) {
          int rc = call.make(session.descriptor(), otherPath.c_str());
          return Expect(call.call, rc, VRN_BAD_ARGUMENT);
        });
    if (!verdict.passed()) return verdict;
    // Checked after every row, so that the message names the call that made the file.
    if (Exists(otherPath)) {
      return Verdict::Fail(std::string(call.call) + " made the other file");
    }
  }
  return Verdict::Pass();
}

// --- Opens that must be refused ---------------------------------------------

// Near misses of the three letters included: a store that compared only
// the low byte, or ignored case, would take them.
const int kUnknownModes[] = {'r', 'w',       't',       'X',      0,
                             -1,  'T' + 256, 'R' + 512, 'W' - 256};

// A file that cannot be opened gives an empty string and no error. In UnknownModes a database that
// had vanished would therefore differ from its saved bytes and fail the case.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Refused whether or not the file exists: no file is made, a database is
// left as it was and is not locked.
Verdict UnknownModes(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  const std::string missing = context.Path("missing.dbf");
  Verdict verdict = WriteDatabase(context, path, kFewRecords);
  if (!verdict.passed()) return verdict;
  // Comparing raw bytes catches a rewrite that keeps the same records, which the record check at
  // the end could not see.
  const std::string bytes = ReadBytes(path);
  // The offsets keep the low byte of a valid letter: 'T' + 256 is 84 + 256 = 340, or 0x154, whose
  // low byte 0x54 is 'T' again. 'W' - 256 is -169, which does the same from the negative side.
  for (int mode : kUnknownModes) {
    // A new session for each mode, so that nothing left by the previous refusal can influence this
    // one.
    Session session(true);
    verdict =
        session.ExpectFailure(session.Open(missing, mode), VRN_BAD_ARGUMENT);
    if (verdict.passed() && Exists(missing)) {
      verdict = session.Failure("and made the file", "no file made");
    }
    if (verdict.passed()) {
      // The second open reuses the descriptor that the first refusal left, this time with a file
      // that exists and is a database, so the mode is the only thing wrong.
      verdict =
          session.ExpectFailure(session.Open(path, mode), VRN_BAD_ARGUMENT);
    }
    if (verdict.passed() && ReadBytes(path) != bytes) {
      verdict = session.Failure("and changed the file", "the file untouched");
    }
    if (!verdict.passed()) return verdict;
  }
  return FileHolds(context, path, kFewRecords);
}

// An open descriptor refuses a second open, of its own file or another, in
// every mode, and goes on with its session: its changes still commit.
Verdict OpenDescriptorRefusesOpens(const CaseContext& context, int mode) {
  const std::string path = context.DatabasePath();
  const std::string otherPath = context.Path("other.dbf");
  Verdict verdict = WriteDatabase(context, path, kFewRecords);
  if (!verdict.passed()) return verdict;
  // What must be found at the end: after R, kFewRecords; after W, kFewRecords and the added
  // record; after T, which empties the file, the added record alone.
  Records expected = mode == VRN_MODE_TRUNCATE ? Records{} : kFewRecords;
  Session session(true);
  verdict = session.ExpectOk(session.Open(path, mode));
  if (!verdict.passed()) return verdict;
  // A session in R is given no change to make; for it the case shows only that reading goes on
  // after the refusals.
  if (mode != VRN_MODE_READ) {
    // Added before the refused opens, so that a change not yet committed is at stake: a refusal
    // that reset the session would lose it.
    verdict = session.ExpectOk(session.Add(kFewMissing, kNewData));
    if (!verdict.passed()) return verdict;
    expected.emplace(kFewMissing, kNewData);
  }
  // Three modes on two files make six opens. All must give VRN_BAD_ARGUMENT, even R on the other
  // file, which is missing and would give VRN_NO_FILE on a descriptor that is not open: the
  // descriptor's state is judged before the file.
  for (int again : {VRN_MODE_READ, VRN_MODE_WRITE, VRN_MODE_TRUNCATE}) {
    for (const std::string& target : {path, otherPath}) {
      verdict =
          session.ExpectFailure(session.Open(target, again), VRN_BAD_ARGUMENT);
      if (!verdict.passed()) return verdict;
    }
  }
  // One check after the loop is enough, since nothing here removes a file that one of the opens
  // made.
  if (Exists(otherPath)) {
    return Verdict::Fail("a refused open made " + otherPath);
  }
  verdict = Holds(session, expected);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  return FileHolds(context, path, expected);
}

// First the missing file, then the descriptor in use. T is left out of the first loop because it
// creates a missing file instead of failing.
Verdict OpenRefusals(const CaseContext& context) {
  for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE}) {
    Session session(true);
    Verdict verdict = session.ExpectFailure(
        session.Open(context.Path("missing.dbf"), mode), VRN_NO_FILE);
    if (verdict.passed() && Exists(context.Path("missing.dbf"))) {
      verdict = session.Failure("and made the file", "no file made");
    }
    if (!verdict.passed()) return verdict;
  }
  for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE, VRN_MODE_TRUNCATE}) {
    Verdict verdict = OpenDescriptorRefusesOpens(context, mode);
    if (!verdict.passed()) return verdict;
  }
  return Verdict::Pass();
}

// --- Descriptors that are not open ------------------------------------------

struct Paths {
  std::string database;  // holds kFewRecords
  // Filled by NotOpen with bytes that are no database; an open of it must give VRN_CORRUPT.
  std::string garbage;
  // Never created; FromNotOpen checks after each state that no failed open has made it.
  std::string missing;
};

// One way for a descriptor to come to be not open. `prepare` returns the status of its last step,
// or of an earlier step that failed, and FromNotOpen compares that with `failedOpen`, so a broken
// setup normally shows as a wrong status.
struct NotOpenState {
  const char* name;
  // Also tells FromNotOpen whether `holder` still has the database open: only the VRN_LOCKED state
  // leaves it so.
  int failedOpen;  // the status of the open that left the state, or VRN_OK
  // Leaves `db` not open; `holder` may keep the database open meanwhile.
  int (*prepare)(Session& db, Session& holder, const Paths& paths);
};

const NotOpenState kNotOpenStates[] = {
    {"zeroed", VRN_OK,
     [](Session&, Session&, const Paths&) { return int{VRN_OK}; }},
    {"closed after R", VRN_OK,
     [](Session& db, Session&, const Paths& paths) {
       int rc = db.Open(paths.database, VRN_MODE_READ);
       return rc != VRN_OK ? rc : db.Close();
     }},
    {"closed after W", VRN_OK,
     [](Session& db, Session&, const Paths& paths) {
       int rc = db.Open(paths.database, VRN_MODE_WRITE);
       return rc != VRN_OK ? rc : db.Close();
     }},
    {"left by an open of a missing file", VRN_NO_FILE,
     [](Session& db, Session&, const Paths& paths) {
       return db.Open(paths.missing, VRN_MODE_WRITE);
     }},
    {"left by an unknown mode", VRN_BAD_ARGUMENT,
     [](Session& db, Session&, const Paths& paths) {
       // The file is a good database, so the refusal can come only from the mode.
       return db.Open(paths.database, 'X');
     }},
    {"left by an open of a non-database", VRN_CORRUPT,
     [](Session& db, Session&, const Paths& paths) {
       return db.Open(paths.garbage, VRN_MODE_READ);
     }},
    {"left by an open of a locked file", VRN_LOCKED,
     [](Session& db, Session& holder, const Paths& paths) {
       // The holder must open first and stay open past the return: its write session is what locks
       // `db` out, and it lasts through EveryCallNotOpen.
       int rc = holder.Open(paths.database, VRN_MODE_WRITE);
       return rc != VRN_OK ? rc : db.Open(paths.database, VRN_MODE_WRITE);
     }},
    {"closed, then left by a failed open", VRN_NO_FILE,
     [](Session& db, Session&, const Paths& paths) {
       // Unlike the plain missing-file state, this descriptor has had a whole session before the
       // failed open, so remains of that session would show.
       int rc = db.Open(paths.database, VRN_MODE_READ);
       if (rc == VRN_OK) rc = db.Close();
       return rc != VRN_OK ? rc : db.Open(paths.missing, VRN_MODE_READ);
     }},
};

// Every operation answers VRN_NOT_OPEN and leaves its buffers alone.
Verdict EveryCallNotOpen(Session& db) {
  Key buffer = kFewStored;
  Data data = kUntouchedData;
  int compared = 12345;
  // A braced list is evaluated from left to right, so the calls run in the order written, with
  // Close last. All of them are made before any status is judged.
  const int statuses[] = {db.Add(kFewMissing, kNewData),
                          db.Get(kFewStored, &data),
                          db.Change(kFewStored, kNewData),
                          db.Delete(kFewStored),
                          db.Step(Direction::kAscending, &buffer, &data, 1),
                          db.Step(Direction::kAscending, &buffer, &data, 0),
                          db.Step(Direction::kDescending, &buffer, &data, 1),
                          db.Step(Direction::kDescending, &buffer, &data, 0),
                          VrnCompareKeys(db.descriptor(), &compared,
                                         kFewStored.data(), kFewMissing.data()),
                          db.Verify(),
                          db.Close()};
  for (int rc : statuses) {
    if (rc != VRN_NOT_OPEN) {
      return Verdict::Fail("a call on a descriptor that is not open returned " +
                           StatusText(rc) + "; the contract asks for " +
                           StatusText(VRN_NOT_OPEN));
    }
  }
  // The buffers are shared by all the calls and checked once, so a failure tells that some call
  // wrote, not which one.
  if (buffer != kFewStored || data != kUntouchedData || compared != 12345) {
    return Verdict::Fail(
        "calls on a descriptor that is not open wrote to their buffers");
  }
  return Verdict::Pass();
}

// Then the descriptor opens as a zeroed one would.
Verdict FromNotOpen(const NotOpenState& state, const Paths& paths) {
  Session db(true);
  Session holder(true);
  Verdict verdict = Expect("the last call that leaves it so",
                           state.prepare(db, holder, paths), state.failedOpen);
  if (verdict.passed()) verdict = EveryCallNotOpen(db);
  if (verdict.passed() && Exists(paths.missing)) {
    verdict = Verdict::Fail("a failed open made " + paths.missing);
  }
  if (!verdict.passed()) return verdict;
  // Needed before the open below, which asks for W on the same file and would otherwise meet the
  // holder's lock. The result is not looked at, as a lock that stayed would make that open fail.
  if (state.failedOpen == VRN_LOCKED) holder.Close();
  verdict = db.ExpectOk(db.Open(paths.database, VRN_MODE_WRITE));
  if (!verdict.passed()) return verdict;
  // Shows also that the add, change and delete tried while the descriptor was not open never
  // reached the file.
  verdict = Holds(db, kFewRecords);
  if (!verdict.passed()) return verdict;
  return db.ExpectOk(db.Close());
}

Verdict NotOpen(const CaseContext& context) {
  const Paths paths = {context.DatabasePath(), context.Path("garbage.dbf"),
                       context.Path("missing.dbf")};
  Verdict verdict = WriteDatabase(context, paths.database, kFewRecords);
  if (!verdict.passed()) return verdict;
  // The stream is a temporary, closed at the end of this statement, so all 12288 bytes are in the
  // file before the first state opens it.
  std::ofstream(paths.garbage, std::ios::binary)
      << std::string(3 * 4096, '\x77');
  for (const NotOpenState& state : kNotOpenStates) {
    // Every state works on the same database without rewriting it, which holds because FromNotOpen
    // stops the case at the first one that finds other records than kFewRecords.
    verdict = FromNotOpen(state, paths);
    if (!verdict.passed()) {
      // Adds the state's name, which the messages from EveryCallNotOpen do not carry.
      return verdict.In(std::string("descriptor ") + state.name);
    }
  }
  return Verdict::Pass();
}

// --- The comparison's result slot -------------------------------------------

// The slot holds a value of the wrong sign, or a nonzero one for equal keys,
// so that a comparison that leaves it alone shows.
Verdict CompareSlotNotZero(const CaseContext& context) {
  Session session(true);
  // The database stays empty: the comparison is handed both keys and needs no record.
  Verdict verdict =
      session.ExpectOk(session.Open(context.DatabasePath(), VRN_MODE_TRUNCATE));
  if (!verdict.passed()) return verdict;
  const Key a = {-5, 1};
  const Key b = {7, -2};
  int forth = 0;
  // The order of the two keys is asked for, not assumed. The sign found becomes the reference: if
  // it is -1, then (b, a) must give 1, and a key against itself 0.
  verdict = SignOf(session, a, b, &forth);
  if (!verdict.passed()) return verdict;
  const struct {
    Key first, second;
    int expected;
  } comparisons[] = {{a, b, forth}, {b, a, -forth}, {a, a, 0}, {b, b, 0}};
  for (const auto& comparison : comparisons) {
    // Six slots for each of four comparisons, 24 calls. For an expected sign of 1, the slots -1,
    // -12345 and INT32_MIN have the wrong sign; for equal keys all six are wrong, so an unwritten
    // slot cannot pass.
    for (int slot : {1, -1, 12345, -12345, INT32_MIN, INT32_MAX}) {
      int result = slot;
      int rc =
          VrnCompareKeys(session.descriptor(), &result, comparison.first.data(),
                         comparison.second.data());
      // Only the sign is compared, so any magnitude is accepted: 12345 becomes 1, INT32_MIN
      // becomes -1 and 0 stays 0.
      int sign = (result > 0) - (result < 0);
      if (rc != VRN_OK || sign != comparison.expected) {
        return Verdict::Fail(
            "VrnCompareKeys(slot " + std::to_string(slot) + ", " +
            Text(comparison.first) + ", " + Text(comparison.second) +
            ") returned " + StatusText(rc) + " and the slot " +
            std::to_string(result) + "; the contract asks for 0 and a slot " +
            "of sign " + std::to_string(comparison.expected));
      }
    }
  }
  return session.ExpectOk(session.Close());
}

}  // namespace

// The one function here visible outside the file, and the place to enter a new case. Each case
// function returns at its first failure, so one broken promise hides any later ones of the same
// case, but not those of another.
std::vector<Case> CallCases() {
  return {
      {"strict.refused-changes", true,
       "adding a stored key gives VRN_EXISTS, changing, deleting or getting a "
       "missing one VRN_NOT_FOUND, and none changes anything",
       RefusedChanges},
      {"strict.null-pointers", true,
       "every null pointer of every call gives VRN_BAD_ARGUMENT and changes "
       "nothing",
       NullPointers},
      {"strict.unknown-modes", true,
       "unknown modes, near misses of T, R, W too, give VRN_BAD_ARGUMENT and "
       "touch no file",
       UnknownModes},
      {"strict.open-refusals", true,
       "R, W of a missing file give VRN_NO_FILE; an open descriptor refuses "
       "another open with VRN_BAD_ARGUMENT and keeps its session",
       OpenRefusals},
      {"strict.not-open", true,
       "after every kind of failed open and after a close, each call gives "
       "VRN_NOT_OPEN, and the descriptor opens again",
       NotOpen},
      {"strict.compare-slot", true,
       "VrnCompareKeys writes its sign whatever the slot held on entry",
       CompareSlotNotZero},
  };
}

}  // namespace conformance
