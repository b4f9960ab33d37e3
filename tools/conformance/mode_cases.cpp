// What each open mode leaves and allows: T empties whatever the file held, R
// reads and refuses every change, W reads and changes; all of it checked in
// the session and again by a later open.

#include <fstream>
#include <random>
#include <string>

#include "records.h"

namespace conformance {

namespace {

const Data kNewData = {-11, 12};

// Opens through the session and turns the status into a verdict, so that a case can stop at a
// failed open as at any other call.
Verdict Open(Session& session, const std::string& path, int mode) {
  return session.ExpectOk(session.Open(path, mode));
}

// T on a database, in one session: it starts empty and takes every call.
Verdict TruncateEmptiesAndTakesChanges(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, kFewRecords);
  if (!verdict.passed()) return verdict;
  Session session(context.strict);
  verdict = Open(session, path, VRN_MODE_TRUNCATE);
  if (!verdict.passed()) return verdict;
  // The old records are passed along so that a store that kept them can be named as the fault, not
  // just reported as holding the wrong records.
  verdict = HoldsOr(session, {}, kFewRecords,
                    "the T open kept the records the file held");
  if (!verdict.passed()) return verdict;
  // Each old key is also looked up by itself.
  for (const auto& [key, data] : kFewRecords) {
    Data found = kUntouchedData;
    verdict = session.ExpectFailure(session.Get(key, &found), VRN_NOT_FOUND);
    if (!verdict.passed()) return verdict;
  }
  // The driver's first phase: add, read back, change.
  const Records expected = {{kFewMissing, kNewData}, {kFewStored, {1, 1}}};
  for (const auto& [key, data] : expected) {
    // Added with its halves swapped, then changed to the expected data: {12, -11} becomes {-11,
    // 12}. For {1, 1} the swap makes no difference, so that change stores an equal value.
    verdict = session.ExpectOk(session.Add(key, {data[1], data[0]}));
    if (!verdict.passed()) return verdict;
    verdict = session.ExpectOk(session.Change(key, data));
    if (!verdict.passed()) return verdict;
  }
  verdict = Holds(session, expected);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  // The same records are checked again after the close, since the check above saw them only inside
  // the session that made them.
  return FileHolds(context, path, expected);
}

// A T open whose close commits nothing but the emptying.
Verdict TruncateAloneEmpties(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, kFewRecords);
  if (!verdict.passed()) return verdict;
  verdict = TruncateAlone(context, path);
  if (!verdict.passed()) return verdict;
  return FileHoldsCommit(context, path, kFewRecords, {},
                         "a T open closed with no change");
}

struct NotADatabase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; the generator
  // comes in as an argument, and the case's seed decides the random contents.
  std::string (*bytes)(std::mt19937_64& rng);
};

std::string RandomBytes(size_t count, std::mt19937_64& rng) {
  std::string bytes(count, '\0');
  // Each byte takes one draw and keeps its low eight bits.
  for (char& byte : bytes) byte = char(rng());
  return bytes;
}

// The entries share one generator in table order, so adding, moving or resizing a random entry
// changes the bytes of the random ones after it for the same seed.
const NotADatabase kNotDatabases[] = {
    {"an empty file", [](std::mt19937_64&) { return std::string(); }},
    {"one byte", [](std::mt19937_64&) { return std::string(1, '\x01'); }},
    {"a line of text",
     [](std::mt19937_64&) { return std::string("hello, world\n"); }},
    {"100 random bytes",
     [](std::mt19937_64& rng) { return RandomBytes(100, rng); }},
    {"8192 zeros", [](std::mt19937_64&) { return std::string(8192, '\0'); }},
    {"40977 random bytes",
     [](std::mt19937_64& rng) { return RandomBytes(40977, rng); }},
    {"another format's header and random pages",
     [](std::mt19937_64& rng) {
       // The length 16 takes in the literal's terminating zero after its 15 characters; building
       // the string without a length would drop it. With the 16368 random bytes the file is 16384
       // bytes long.
       return std::string("SQLite format 3", 16) + RandomBytes(16368, rng);
     }},
};

// Under --strict, R and W first refuse the file and leave it as it was.
Verdict RefusedAsNotADatabase(const CaseContext& context,
                              const std::string& path,
                              const std::string& bytes) {
  // Each mode gets a new Session, so the W open does not depend on what the refused R open left in
  // the descriptor.
  for (int mode : {VRN_MODE_READ, VRN_MODE_WRITE}) {
    Session session(context.strict);
    Verdict verdict =
        session.ExpectFailure(session.Open(path, mode), VRN_CORRUPT);
    if (!verdict.passed()) return verdict;
  }
  // Read only after both refusals, in binary and through stream buffer iterators, which skip no
  // whitespace. The comparison therefore catches a changed byte as well as a changed length.
  std::ifstream in(path, std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  if (now != bytes) {
    return Verdict::Fail("refused opens in modes R and W changed the file");
  }
  return Verdict::Pass();
}

Verdict TruncateTakesOverANonDatabase(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  std::mt19937_64 rng(context.seed);
  const Records one = {{{-5, 9}, {1, -1}}};
  for (const NotADatabase& file : kNotDatabases) {
    const std::string bytes = file.bytes(rng);
    // The temporary stream closes the file at the end of this statement, so the bytes are in place
    // before the store opens it. Truncating removes the database that the previous round made at
    // the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
    Verdict verdict = context.strict
                          ? RefusedAsNotADatabase(context, path, bytes)
                          : Verdict::Pass();
    // Each step runs only if the one before it passed, so a failed refusal is not hidden by a
    // later success.
    if (verdict.passed()) verdict = WriteDatabase(context, path, one);
    if (verdict.passed()) verdict = FileHolds(context, path, one);
    if (!verdict.passed()) {
      // Says which contents were in the file, as in "over one byte: ...".
      return verdict.In("over " + std::string(file.name));
    }
  }
  return Verdict::Pass();
}

// Every kind of change in R, on stored and on missing keys, fails.
Verdict ReadRefusesChanges(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, kFewRecords);
  if (!verdict.passed()) return verdict;
  Session session(context.strict);
  verdict = Open(session, path, VRN_MODE_READ);
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, kFewRecords);
  if (!verdict.passed()) return verdict;
  // Both keys are needed. Adding a stored key, or changing or deleting a missing one, could fail
  // for reasons other than the mode. The add of kFewMissing and the change and delete of
  // kFewStored are the calls that only R mode gives a reason to refuse.
  for (const Key& key : {kFewStored, kFewMissing}) {
    verdict = session.ExpectFailure(session.Add(key, kNewData), VRN_READ_ONLY);
    if (!verdict.passed()) return verdict;
    verdict =
        session.ExpectFailure(session.Change(key, kNewData), VRN_READ_ONLY);
    if (!verdict.passed()) return verdict;
    verdict = session.ExpectFailure(session.Delete(key), VRN_READ_ONLY);
    if (!verdict.passed()) return verdict;
  }
  // A call may report failure and still have changed something, so the records are compared again
  // in this session, and once more through a later open.
  verdict = Holds(session, kFewRecords);
  if (!verdict.passed()) return verdict;
  session.Close();
  return FileHolds(context, path, kFewRecords);
}

Verdict WriteReadsAndChanges(const CaseContext& context) {
  const std::string path = context.DatabasePath();
  Verdict verdict = WriteDatabase(context, path, kFewRecords);
  if (!verdict.passed()) return verdict;
  Session session(context.strict);
  verdict = Open(session, path, VRN_MODE_WRITE);
  if (!verdict.passed()) return verdict;
  verdict = Holds(session, kFewRecords);
  if (!verdict.passed()) return verdict;
  // This key has to be among kFewRecords, or the delete would fail, and it must not be kFewStored,
  // which is changed next.
  const Key deleted = {-7, 3};
  const Data added = {13, 14};
  verdict = session.ExpectOk(session.Delete(deleted));
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Change(kFewStored, kNewData));
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Add(kFewMissing, added));
  if (!verdict.passed()) return verdict;
  // The expected records are built by making the same three edits on a copy; kFewRecords itself
  // stays as it was, because the last check needs the state before the session too.
  Records expected = kFewRecords;
  expected.erase(deleted);
  expected[kFewStored] = kNewData;
  expected[kFewMissing] = added;
  verdict = Holds(session, expected);
  if (!verdict.passed()) return verdict;
  verdict = session.ExpectOk(session.Close());
  if (!verdict.passed()) return verdict;
  return FileHoldsCommit(context, path, kFewRecords, expected, "a W session");
}

}  // namespace

// None of these is marked strict only. The non-database case runs either way and reads the strict
// flag itself to add its refusal checks.
std::vector<Case> ModeCases() {
  return {
      {"modes.truncate-empties", false,
       "T on a database starts empty, takes adds and changes, commits them",
       TruncateEmptiesAndTakesChanges},
      {"modes.truncate-alone-empties", false,
       "a T open closed with no change leaves an empty database",
       TruncateAloneEmpties},
      {"modes.truncate-over-non-database", false,
       "T makes a database of files that are not one (strict: R, W refuse "
       "them with VRN_CORRUPT)",
       TruncateTakesOverANonDatabase},
      {"modes.read-refuses-changes", false,
       "in R every add, change and delete fails and changes nothing",
       ReadRefusesChanges},
      {"modes.write-changes", false,
       "W reads, deletes, changes and adds, and the close commits it",
       WriteReadsAndChanges},
  };
}

}  // namespace conformance
