#include "reader_schedule.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "file_pages.h"
#include "settings.h"
#include "varnel.h"

namespace fs = std::filesystem;

namespace fuzz {
namespace {

using varnel::CommitId;
using varnel::PageNo;

constexpr size_t kReaders = 4;
// See CheckHeldBeside: the short readers' longest life, in commits, and how
// long a page that no live reader reaches may stay held beside them.
constexpr int kShortLife = 8;
constexpr varnel::CommitId kHeldFor = 3 * kShortLife + 2;
// Repeats make a schedule's steps many more than its bytes; each commit
// costs a read of the whole file. Both caps keep an input to a second or so.
constexpr size_t kMostSteps = 1 << 12;
constexpr size_t kMostCommits = 256;
// The initial file is read whole; a larger one is not a reader-schedule seed.
constexpr size_t kMostRecords = 1 << 18;

using Key = std::array<int32_t, 2>;
using Data = std::array<int64_t, 2>;
using Records = std::map<Key, Data>;

// With $VARNEL_FUZZ_TRACE set, every step and commit is told on standard
// error, to explain a finding.
bool Tracing() {
  static const bool tracing = std::getenv("VARNEL_FUZZ_TRACE") != nullptr;
  return tracing;
}

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "varnel-fuzz-readers: %s\n", what.c_str());
  std::abort();
}

std::string Text(int status) {
  return std::to_string(status) + " (" + VrnStatusText(status) + ")";
}

void Expect(int got, int wanted, const std::string& call) {
  if (got != wanted)
    Finding(call + " returned " + Text(got) + ", not " + Text(wanted));
}

std::string Pages(const PageSet& pages) {
  std::string text;
  for (PageNo pageNo : pages) {
    if (text.size() > 60) return text + " ...";
    text += " " + std::to_string(pageNo);
  }
  return text;
}

varnel::Database& DatabaseOf(VrnDatabase& db) {
  return *static_cast<varnel::Database*>(db.state);
}

// A commit as the runner saw it made: its records (while it is the latest;
// its readers keep their own) and its pages.
struct CommitRecord {
  std::shared_ptr<const Records> records;
  FilePages pages;
  PageSet freed;           // what the commit before used and this one does not
  bool truncated = false;  // made by a T open
};

// One R open from its open to its close.
struct ReaderLife {
  CommitId commit;
  int commitsSeen = 0;  // commits made while it was open
};

struct Reader {
  VrnDatabase db{};
  bool open = false;
  size_t life = 0;
  std::shared_ptr<const Records> records;
  Key cursor{0, 0};
};

struct Writer {
  VrnDatabase db{};
  bool open = false;
  bool truncates = false;
  bool changed = false;
  Records records;
  std::vector<size_t> readersAtOpen;  // lives
};

class Schedule {
 public:
  Schedule(const fs::path& file, const ReaderInput& input)
      : file_(file), input_(input) {}

  // Reads the file's first commit; false when it is not a sound database,
  // which this mode leaves to the others.
  bool Start();
  void Run();
  void Finish();

 private:
  int Open(VrnDatabase* db, int mode) const;
  uint8_t NextByte() {
    return at_ < input_.scheduleSize ? input_.schedule[at_++] : 0;
  }
  void RunUntil(size_t end);
  void Repeat(int times, size_t length);
  void Step(uint8_t byte);
  const Records& Latest() const { return *commits_.at(latest_).records; }
  static Key PickKey(const Records& records, uint8_t byte);

  void OpenWriter(int mode);
  void CloseWriter();
  void WriterChange(uint8_t kind, Key key);
  void ChangeMany(int count, uint8_t byte);
  void CommitCycle(int changes, uint8_t byte);
  void WriterGet(uint8_t byte);
  void WriterWalk(uint8_t byte);

  void OpenReader(size_t slot);
  void CloseReader(size_t slot);
  void RenewReader(int keep);
  void CheckCommitOf(size_t slot);
  void ReaderGet(size_t slot, uint8_t byte);
  void ReaderFirst(size_t slot, bool descending);
  void ReaderWalk(size_t slot, bool descending, int steps);

  void RecordCommit(CommitId commit);
  void NoteCommitBeside(const Reader& reader);
  void TraceCommit(CommitId commit, const CommitRecord& record) const;
  void CheckHeld(CommitId commit);
  void CheckHeldAlone(CommitId commit);
  void CheckHeldBeside(CommitId commit);
  void CheckReachedKept(CommitId commit) const;
  void CheckCounts();

  const fs::path& file_;
  const ReaderInput& input_;
  size_t at_ = 0;
  size_t step_ = 0;
  std::map<CommitId, CommitRecord> commits_;
  CommitId first_ = 0;
  CommitId latest_ = 0;
  Writer writer_;
  std::array<Reader, kReaders> readers_;
  std::vector<ReaderLife> lives_;
  std::map<PageNo, CommitId> freedBy_;  // the last commit that freed each page
  // Handle 0 was the first R open and is open still, and every other has
  // lived kShortLife commits at most.
  bool longAndShort_ = false;
};

int Schedule::Open(VrnDatabase* db, int mode) const {
  return VrnOpen(db, file_.c_str(), mode, kLayout[0], kLayout[1], kLayout[2],
                 kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
}

// Every record of the commit that `db` reads, by an ascending walk.
bool ReadAll(VrnDatabase& db, Records* records) {
  Key key{0, 0};
  Data data{0, 0};
  int rc = VrnGetNextMinRecord(&db, key.data(), data.data(), 1);
  while (rc == VRN_OK && records->size() < kMostRecords) {
    (*records)[key] = data;
    rc = VrnGetNextMinRecord(&db, key.data(), data.data(), 0);
  }
  return rc == VRN_NO_MORE;
}

bool Schedule::Start() {
  VrnDatabase db{};
  if (Open(&db, VRN_MODE_READ) != VRN_OK) return false;
  auto records = std::make_shared<Records>();
  bool sound =
      VrnVerifyContents(&db, 1) == VRN_OK && ReadAll(db, records.get());
  CommitId commit = DatabaseOf(db).committed().commit;
  VrnClose(&db);
  CommitRecord first;
  std::string problem;
  // A file that the verifier passes may still be one that no writer made,
  // such as a meta whose fallback the open did not take; this mode starts
  // from the files that a store writes.
  if (!sound || !ReadFilePages(file_, &first.pages, &problem) ||
      first.pages.commit != commit)
    return false;
  first.records = std::move(records);
  first_ = latest_ = commit;
  commits_[commit] = std::move(first);
  return true;
}

void Schedule::Run() { RunUntil(input_.scheduleSize); }

// The steps up to `end`, or as many as are left of kMostSteps.
void Schedule::RunUntil(size_t end) {
  while (at_ < end && step_ < kMostSteps && commits_.size() < kMostCommits) {
    ++step_;
    Step(NextByte());
  }
}

// A schedule of many commits, such as readers in relay, fits in few bytes.
void Schedule::Repeat(int times, size_t length) {
  size_t start = at_;
  size_t end = std::min(start + length, input_.scheduleSize);
  for (int n = 0; n < times; ++n) {
    at_ = start;
    RunUntil(end);
  }
  at_ = std::max(at_, end);
}

void Schedule::Step(uint8_t byte) {
  if (Tracing() && (byte & 15) != kOpenWriter)
    std::fprintf(stderr, "step %zu: %d argument %d\n", step_, byte & 15,
                 byte >> 4);
  int argument = byte >> 4;
  size_t slot = size_t(argument) % kReaders;
  bool descending = (argument & 4) != 0;
  switch (static_cast<ReaderStep>(byte & 15)) {
    case kOpenWriter:
      OpenWriter(argument % 2 ? VRN_MODE_TRUNCATE : VRN_MODE_WRITE);
      break;
    case kCloseWriter:
      CloseWriter();
      break;
    case kAdd:
    case kChange:
    case kDelete: {
      uint8_t key = NextByte();
      if (writer_.open) WriterChange(byte & 15, PickKey(writer_.records, key));
      break;
    }
    case kChangeMany:
      ChangeMany(4 * (argument + 1), NextByte());
      break;
    case kOpenReader:
      OpenReader(slot);
      break;
    case kCloseReader:
      CloseReader(slot);
      break;
    case kReaderGet:
      ReaderGet(slot, NextByte());
      break;
    case kReaderFirst:
      ReaderFirst(slot, descending);
      break;
    case kReaderWalk:
      ReaderWalk(slot, descending, 1 + NextByte() % 64);
      break;
    case kReaderVerify:
      if (readers_[slot].open) {
        Expect(VrnVerifyContents(&readers_[slot].db, 1), VRN_OK,
               "a reader's verify");
      }
      break;
    case kCommitCycle:
      CommitCycle(argument + 1, NextByte());
      break;
    case kRenewReader:
      RenewReader(1 + argument % 3);
      break;
    case kWriterRead:
      if (argument % 2)
        WriterWalk(NextByte());
      else
        WriterGet(NextByte());
      break;
    case kRepeat:
      Repeat(1 + 4 * argument, 1 + NextByte() % 64);
      break;
  }
}

// A byte below 128 picks a stored key, spread over the records; one above
// names a key of its own, stored or not.
Key Schedule::PickKey(const Records& records, uint8_t byte) {
  if (byte < 128 && !records.empty()) {
    auto at = records.begin();
    std::advance(at, long(byte * records.size() / 128));
    return at->first;
  }
  return Key{int32_t(byte) - 192, 7777};
}

void Schedule::OpenWriter(int mode) {
  if (writer_.open) return;
  Expect(Open(&writer_.db, mode), VRN_OK,
         mode == VRN_MODE_TRUNCATE ? "a T open" : "a W open");
  writer_.open = true;
  writer_.truncates = mode == VRN_MODE_TRUNCATE;
  writer_.changed = writer_.truncates;
  writer_.records = mode == VRN_MODE_TRUNCATE ? Records{} : Latest();
  writer_.readersAtOpen.clear();
  for (const Reader& reader : readers_)
    if (reader.open) writer_.readersAtOpen.push_back(reader.life);
}

void Schedule::WriterChange(uint8_t kind, Key key) {
  bool stored = writer_.records.count(key) != 0;
  Data data{int64_t(step_), int64_t(key[0]) * 3};
  int rc;
  int wanted;
  if (kind == kAdd) {
    rc = VrnAddRecord(&writer_.db, key.data(), data.data());
    wanted = stored ? VRN_EXISTS : VRN_OK;
  } else if (kind == kChange) {
    rc = VrnChangeData(&writer_.db, key.data(), data.data());
    wanted = stored ? VRN_OK : VRN_NOT_FOUND;
  } else {
    rc = VrnDeleteRecord(&writer_.db, key.data());
    wanted = stored ? VRN_OK : VRN_NOT_FOUND;
  }
  Expect(rc, wanted, "a writer's change");
  if (rc != VRN_OK) return;
  writer_.changed = true;
  if (kind == kDelete)
    writer_.records.erase(key);
  else
    writer_.records[key] = data;
}

// Changes spread over the whole tree, so that a commit frees many leaves.
void Schedule::ChangeMany(int count, uint8_t byte) {
  if (!writer_.open) return;
  for (int i = 0; i < count; ++i) {
    auto spread = uint8_t((byte + i * 37) % 128);
    WriterChange(kChange, PickKey(writer_.records, spread));
  }
}

void Schedule::CommitCycle(int changes, uint8_t byte) {
  OpenWriter(VRN_MODE_WRITE);
  ChangeMany(changes, byte);
  CloseWriter();
}

void Schedule::WriterGet(uint8_t byte) {
  if (!writer_.open) return;
  Key key = PickKey(writer_.records, byte);
  Data data{0, 0};
  int rc = VrnGetData(&writer_.db, key.data(), data.data());
  auto found = writer_.records.find(key);
  Expect(rc, found == writer_.records.end() ? VRN_NOT_FOUND : VRN_OK,
         "a writer's get");
  if (rc == VRN_OK && data != found->second)
    Finding("a writer's get read data it did not store");
}

void Schedule::WriterWalk(uint8_t byte) {
  if (!writer_.open) return;
  Key key{0, 0};
  Data data{0, 0};
  auto expected = writer_.records.begin();
  int rc = VrnGetNextMinRecord(&writer_.db, key.data(), data.data(), 1);
  for (int n = 0; n <= byte % 64; ++n) {
    if (expected == writer_.records.end()) {
      Expect(rc, VRN_NO_MORE, "a writer's step past its last record");
      return;
    }
    Expect(rc, VRN_OK, "a writer's step");
    if (key != expected->first || data != expected->second)
      Finding("a writer's step read a record it did not store");
    ++expected;
    rc = VrnGetNextMinRecord(&writer_.db, key.data(), data.data(), 0);
  }
}

void Schedule::CloseWriter() {
  if (!writer_.open) return;
  writer_.open = false;
  Expect(VrnClose(&writer_.db), VRN_OK, "the writer's close");
  VrnDatabase probe{};
  Expect(Open(&probe, VRN_MODE_READ), VRN_OK, "an R open after a commit");
  CommitId commit = DatabaseOf(probe).committed().commit;
  VrnClose(&probe);
  if (commit == latest_ && !writer_.changed) return;
  if (commit != latest_ + 1)
    Finding("a commit made commit " + std::to_string(commit) + " after " +
            std::to_string(latest_));
  RecordCommit(commit);
}

void Schedule::RecordCommit(CommitId commit) {
  CommitRecord record;
  record.records = std::make_shared<const Records>(writer_.records);
  std::string problem;
  if (!ReadFilePages(file_, &record.pages, &problem))
    Finding("the file after commit " + std::to_string(commit) +
            " does not read: " + problem);
  if (record.pages.commit != commit)
    Finding("the file's newest meta is not the commit just made");
  const PageSet& before = commits_.at(latest_).pages.used;
  std::set_difference(before.begin(), before.end(), record.pages.used.begin(),
                      record.pages.used.end(),
                      std::inserter(record.freed, record.freed.end()));
  record.truncated = writer_.truncates;
  for (PageNo pageNo : record.freed) freedBy_[pageNo] = commit;
  for (const Reader& reader : readers_)
    if (reader.open) NoteCommitBeside(reader);
  if (Tracing()) TraceCommit(commit, record);
  // The readers of the commit before hold its records, if any do.
  commits_.at(latest_).records.reset();
  commits_[commit] = std::move(record);
  latest_ = commit;
  CheckHeld(commit);
}

void Schedule::TraceCommit(CommitId commit, const CommitRecord& record) const {
  std::string readers;
  for (size_t life : writer_.readersAtOpen)
    readers += " " + std::to_string(lives_[life].commit);
  std::fprintf(stderr,
               "commit %llu: readers at the open:%s; freed:%s; %zu held:%s; "
               "%zu used:%s; %u pages\n",
               static_cast<unsigned long long>(commit), readers.c_str(),
               Pages(record.freed).c_str(), record.pages.held.size(),
               Pages(record.pages.held).c_str(), record.pages.used.size(),
               Pages(record.pages.used).c_str(), record.pages.fileSize);
}

void Schedule::CheckHeld(CommitId commit) {
  CheckReachedKept(commit);
  // Commits from kCommitsHeld on share one commit's slots in the reader
  // table, so that a reader of one holds back what any of them reaches.
  bool tableTellsCommits = commit < varnel::ReaderTable::kCommitsHeld;
  if (writer_.readersAtOpen.empty())
    CheckHeldAlone(commit);
  else if (longAndShort_ && tableTellsCommits)
    CheckHeldBeside(commit);
}

// No page that a live reader's commit reaches is free for the next writer
// to take, nor past the file's end (design.md, invariants 9 and 11).
void Schedule::CheckReachedKept(CommitId commit) const {
  const FilePages& pages = commits_.at(commit).pages;
  for (const Reader& reader : readers_) {
    if (!reader.open) continue;
    CommitId read = lives_[reader.life].commit;
    for (PageNo pageNo : commits_.at(read).pages.used) {
      if (pages.free.count(pageNo) == 0 && pageNo < pages.fileSize) continue;
      Finding("commit " + std::to_string(commit) + " left page " +
              std::to_string(pageNo) + ", which a live reader of commit " +
              std::to_string(read) + " reaches, free or past the file's end");
    }
  }
}

// A short reader that has seen more than kShortLife commits ends the
// schedule's shape of one long reader and short ones beside it.
void Schedule::NoteCommitBeside(const Reader& reader) {
  ReaderLife& life = lives_[reader.life];
  ++life.commitsSeen;
  if (reader.life != 0 && life.commitsSeen > kShortLife) longAndShort_ = false;
}

// With no reader at the writer's open, what the last commit held comes
// back: the commit holds what it freed itself, and only for a commit
// (doc/design.md, "The held lists"). The held pages of the first file may
// carry tags that no writer gave them.
void Schedule::CheckHeldAlone(CommitId commit) {
  const CommitRecord& record = commits_.at(commit);
  const PageSet& first = commits_.at(first_).pages.held;
  PageSet stale;
  for (PageNo pageNo : record.pages.held)
    if (!record.freed.count(pageNo) && !first.count(pageNo))
      stale.insert(pageNo);
  if (!stale.empty())
    Finding("commit " + std::to_string(commit) +
            ", made with no reader, holds " + std::to_string(stale.size()) +
            " pages that it did not free:" + Pages(stale));
}

// Beside one long reader, handle 0, opened before any other and open to the
// end, and readers that each live at most kShortLife commits, a held page
// that no live reader reaches and that no T freed or held on (T does not
// know which commits wrote what it frees, so any reader before it holds
// that back, and the held pages it keeps with it) was freed a few commits
// ago at most. A list takes pages only until another
// list is empty, which happens once the short readers in the older lists'
// spans close, and a list is taken back once those in its own span close:
// within 2 * kShortLife + 2 commits of the page's freeing (design.md, "The
// held lists"). A store whose held pages grow with the commits beside such
// readers fails this.
void Schedule::CheckHeldBeside(CommitId commit) {
  const CommitRecord& record = commits_.at(commit);
  PageSet reached = commits_.at(first_).pages.held;
  auto reach = [&reached](const PageSet& pages) {
    reached.insert(pages.begin(), pages.end());
  };
  reach(commits_.at(commit - 1).pages.used);
  for (size_t life : writer_.readersAtOpen)
    reach(commits_.at(lives_[life].commit).pages.used);
  CommitId longReader = lives_.front().commit;
  for (const auto& [id, earlier] : commits_) {
    if (!earlier.truncated || id <= longReader) continue;
    reach(earlier.freed);
    reach(commits_.at(id - 1).pages.held);
  }
  PageSet stale;
  for (PageNo pageNo : record.pages.held)
    if (!reached.count(pageNo) && freedBy_.at(pageNo) + kHeldFor < commit)
      stale.insert(pageNo);
  if (stale.empty()) return;
  Finding("commit " + std::to_string(commit) + " holds " +
          std::to_string(stale.size()) + " of its " +
          std::to_string(record.pages.held.size()) +
          " held pages that no live reader reaches, freed more than " +
          std::to_string(kHeldFor) +
          " commits before, beside a long reader of commit " +
          std::to_string(longReader) + " and short ones:" + Pages(stale));
}

void Schedule::OpenReader(size_t slot) {
  Reader& reader = readers_[slot];
  if (reader.open) return;
  Expect(Open(&reader.db, VRN_MODE_READ), VRN_OK, "an R open");
  reader.open = true;
  reader.records = commits_.at(latest_).records;
  reader.life = lives_.size();
  if (reader.life == 0) longAndShort_ = slot == 0;
  lives_.push_back(ReaderLife{latest_});
  CheckCommitOf(slot);
}

void Schedule::CloseReader(size_t slot) {
  Reader& reader = readers_[slot];
  if (!reader.open) return;
  CheckCommitOf(slot);
  reader.open = false;
  Expect(VrnClose(&reader.db), VRN_OK, "an R close");
  if (reader.life == 0) longAndShort_ = false;
}

// Handles 1 to 3 in relay beside handle 0: with `keep` of them open, the
// one opened first closes; then one opens. Each so lives `keep` renewals.
void Schedule::RenewReader(int keep) {
  int open = 0;
  size_t first = kReaders;
  size_t free = kReaders;
  for (size_t slot = 1; slot < kReaders; ++slot) {
    const Reader& reader = readers_[slot];
    if (!reader.open) {
      if (free == kReaders) free = slot;
      continue;
    }
    ++open;
    if (first == kReaders || reader.life < readers_[first].life) first = slot;
  }
  if (open >= keep) {
    CloseReader(first);
    free = first;
  }
  OpenReader(free);
}

void Schedule::CheckCommitOf(size_t slot) {
  CommitId commit = DatabaseOf(readers_[slot].db).committed().commit;
  if (commit != lives_[readers_[slot].life].commit)
    Finding("an R open of commit " +
            std::to_string(lives_[readers_[slot].life].commit) +
            " reads commit " + std::to_string(commit));
}

void CheckRecord(int rc, const Key& key, const Data& data,
                 const Records& records, Records::const_iterator expected,
                 const char* call) {
  if (expected == records.end()) {
    Expect(rc, VRN_NO_MORE, std::string(call) + " past the last record");
    return;
  }
  Expect(rc, VRN_OK, call);
  if (key != expected->first || data != expected->second)
    Finding(std::string(call) + " read a record that its commit does not hold");
}

void Schedule::ReaderGet(size_t slot, uint8_t byte) {
  Reader& reader = readers_[slot];
  if (!reader.open) return;
  CheckCommitOf(slot);
  Key key = PickKey(*reader.records, byte);
  Data data{0, 0};
  int rc = VrnGetData(&reader.db, key.data(), data.data());
  auto found = reader.records->find(key);
  Expect(rc, found == reader.records->end() ? VRN_NOT_FOUND : VRN_OK,
         "a reader's get");
  if (rc == VRN_OK && data != found->second)
    Finding("a reader's get read data that its commit does not hold");
  reader.cursor = key;
}

// The record after (or before) `key` in `records`, or the end.
Records::const_iterator Neighbour(const Records& records, const Key& key,
                                  bool descending) {
  if (!descending) return records.upper_bound(key);
  auto below = records.lower_bound(key);
  return below == records.begin() ? records.end() : std::prev(below);
}

void Schedule::ReaderFirst(size_t slot, bool descending) {
  Reader& reader = readers_[slot];
  if (!reader.open) return;
  CheckCommitOf(slot);
  Key key{0, 0};
  Data data{0, 0};
  int rc = descending
               ? VrnGetPrevMaxRecord(&reader.db, key.data(), data.data(), 1)
               : VrnGetNextMinRecord(&reader.db, key.data(), data.data(), 1);
  const Records& records = *reader.records;
  auto expected = records.empty() ? records.end()
                  : descending    ? std::prev(records.end())
                                  : records.begin();
  CheckRecord(rc, key, data, records, expected, "a reader's first step");
  if (rc == VRN_OK) reader.cursor = key;
}

void Schedule::ReaderWalk(size_t slot, bool descending, int steps) {
  Reader& reader = readers_[slot];
  if (!reader.open) return;
  CheckCommitOf(slot);
  const Records& records = *reader.records;
  for (int n = 0; n < steps; ++n) {
    Key key = reader.cursor;
    Data data{0, 0};
    int rc = descending
                 ? VrnGetPrevMaxRecord(&reader.db, key.data(), data.data(), 0)
                 : VrnGetNextMinRecord(&reader.db, key.data(), data.data(), 0);
    CheckRecord(rc, key, data, records,
                Neighbour(records, reader.cursor, descending),
                "a reader's step");
    if (rc != VRN_OK) return;
    reader.cursor = key;
  }
}

// The verifier's counts of the last commit, from an R open, against the
// pages read from the file: `varnel check` and `varnel stat` print the same.
void Schedule::CheckCounts() {
  VrnDatabase db{};
  Expect(Open(&db, VRN_MODE_READ), VRN_OK, "the last R open");
  varnel::TreeStats stats;
  int rc = DatabaseOf(db).Verify(&stats);
  std::string problem = DatabaseOf(db).problem();
  Records records;
  bool whole = ReadAll(db, &records);
  VrnClose(&db);
  Expect(rc, VRN_OK, "the verifier at the end (" + problem + ")");
  if (!whole || records != Latest())
    Finding("the file does not hold the last commit's records");
  const FilePages& pages = commits_.at(latest_).pages;
  uint64_t tree = uint64_t(stats.leaves) + stats.branches;
  bool addsUp = stats.pages == varnel::kMetaPages + tree + stats.freePages +
                                   stats.freeListPages &&
                stats.freePages == pages.freeEntries &&
                stats.heldPages == pages.held.size() &&
                stats.freeListPages == pages.listPages &&
                tree + pages.listPages == pages.used.size();
  if (!addsUp)
    Finding("the verifier counts " + std::to_string(stats.pages) + " pages, " +
            std::to_string(tree) + " in the tree, " +
            std::to_string(stats.freePages) + " free, " +
            std::to_string(stats.heldPages) + " held, " +
            std::to_string(stats.freeListPages) +
            " of lists; the file's pages give " +
            std::to_string(pages.used.size() - pages.listPages) + ", " +
            std::to_string(pages.freeEntries) + ", " +
            std::to_string(pages.held.size()) + ", " +
            std::to_string(pages.listPages));
}

// The writer commits, every reader closes, out of the order they opened in,
// and one more commit with no reader beside it must take back what the
// readers held.
void Schedule::Finish() {
  CloseWriter();
  for (size_t slot = kReaders; slot-- > 0;) CloseReader(slot);
  OpenWriter(VRN_MODE_WRITE);
  const Key last{-193, 7778};
  WriterChange(writer_.records.count(last) ? kDelete : kAdd, last);
  CloseWriter();
  CheckCounts();
}

}  // namespace

void RunReaderSchedule(const fs::path& file, const ReaderInput& input) {
  if (input.smallCache)
    setenv(varnel::kCacheSizeVariable, kSmallCache, 1);
  else
    unsetenv(varnel::kCacheSizeVariable);
  Schedule schedule(file, input);
  if (!schedule.Start()) return;
  schedule.Run();
  schedule.Finish();
}

}  // namespace fuzz
