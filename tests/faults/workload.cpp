/*
 * Builds repeatable sequences of commits, plays them on a store and checks a file against the
 * states it may hold. WorkloadBuilder applies each step to its own model of the records as it
 * stores the step, so the steps suit the records at that point; it needs an Open before the first
 * step. RunWorkload plays the commits, follows them in a second model and returns the last
 * committed state and, after a failure, the attempted one. The checks read the file back against
 * such states, and TakesNewCommit goes on from the one that matched.
 */
#include "workload.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "database.h"
#include "varnel.h"

namespace varnel_faults {
namespace {

using varnel::Database;

Data RandomData(std::mt19937_64& rng) {
  return {int64_t(rng()), int64_t(rng())};
}

// A key that `records` does not hold, from the whole key range.
Key FreshKey(const Records& records, std::mt19937_64& rng) {
  // Each half keeps the low 32 bits of a draw, so negative values come up too; a key already held
  // is drawn again.
  for (;;) {
    Key key = {int32_t(uint32_t(rng())), int32_t(uint32_t(rng()))};
    if (records.count(key) == 0) return key;
  }
}

std::vector<Key> KeysOf(const Records& records) {
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (const auto& [key, data] : records) keys.push_back(key);
  return keys;
}

// Follows one step in the oracle.
void Apply(const Step& step, Records& records) {
  // Add and change both just store the data: the oracle does not check that the key was absent or
  // present, which the builder sees to.
  switch (step.change) {
    case Change::kAdd:
    case Change::kChange:
      records[step.key] = step.data;
      break;
    case Change::kDelete:
      records.erase(step.key);
      break;
  }
}

int ApplyToStore(Database& db, const Step& step) {
  switch (step.change) {
    case Change::kAdd:
      return db.Add(step.key.data(), step.data.data());
    case Change::kChange:
      return db.Change(step.key.data(), step.data.data());
    case Change::kDelete:
      return db.Delete(step.key.data());
  }
  return VRN_BAD_ARGUMENT;
}

std::string Describe(const State& state) {
  if (!state.exists) return "no database";
  return std::to_string(state.records.size()) + " records";
}

// Reads every record through an ascending traversal, checking the order.
testing::AssertionResult ReadAll(Database& db, Records* found) {
  Key key{};
  Data data{};
  bool first = true;
  for (;;) {
    int rc = db.Traverse(true, first, key.data(), data.data());
    if (rc == VRN_NO_MORE) return testing::AssertionSuccess();
    if (rc != VRN_OK)
      return testing::AssertionFailure()
             << "traversal step " << found->size() << ": " << StatusName(rc);
    // The comparison also refuses a repeated key. It relies on `found` starting out empty.
    if (!found->empty() && key <= found->rbegin()->first)
      return testing::AssertionFailure()
             << "traversal out of order after " << found->size() << " records";
    found->emplace(key, data);
    first = false;
  }
}

testing::AssertionResult EveryKeyFound(Database& db, const Records& records) {
  for (const auto& [key, data] : records) {
    Data got{};
    int rc = db.Get(key.data(), got.data());
    if (rc != VRN_OK || got != data)
      return testing::AssertionFailure()
             << "get (" << key[0] << "," << key[1] << "): " << StatusName(rc);
  }
  return testing::AssertionSuccess();
}

// The state "no database": a T open must be able to make one.
testing::AssertionResult BecomesDatabase(varnel::FileSystem& fs,
                                         const std::string& path) {
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs, path.c_str(), VRN_MODE_TRUNCATE, kLayout, &db);
  if (rc == VRN_OK) rc = db->Close();
  db.reset();
  if (rc != VRN_OK)
    return testing::AssertionFailure()
           << "no database, and a T open then fails: " << StatusName(rc);
  // The only allowed state exists, so this call cannot come back here: the recursion ends after
  // one level.
  return FileHoldsOneOf(fs, path, {State{true, {}}});
}

// An R open beside the workload's writer, held over two commits so that
// the second may take what the first freed: what it reads must stay the
// commit it opened on, whatever the writer's calls did.
class LiveReader {
 public:
  // On a real file system the cast gives null, and pausing and the power check are then skipped.
  LiveReader(varnel::FileSystem& fs, const std::string& path)
      : fs_(fs), faulty_(dynamic_cast<FaultyFileSystem*>(&fs)), path_(path) {}
  ~LiveReader() { Pause(false); }

  // Before commit `index`, on the state the last close left.
  void BeforeCommit(size_t index, const State& committed) {
    // Counting from 0, an open made before commit 2 is checked after commits 2 and 3 and replaced
    // before commit 4. A workload that starts without a database has no reader until commit 2.
    if (index % 2 != 0 || !committed.exists) return;
    db_.reset();
    // The reader's reads and opens stay out of the count, so that they do not shift which of the
    // writer's calls is the k-th.
    Pause(true);
    // A cache of a few pages, so that every check reads the file again.
    int rc = Database::Open(fs_, path_.c_str(), VRN_MODE_READ, kLayout, &db_,
                            kTinyCacheBytes);
    if (rc != VRN_OK) ADD_FAILURE() << "the reader's open: " << StatusName(rc);
    if (rc != VRN_OK) db_.reset();
    sees_ = committed.records;
    Pause(false);
    Check("at its open");
  }

  // After a close, or a failure, unless the power went: then it is gone.
  void Check(const char* when) {
    if (db_ == nullptr || (faulty_ != nullptr && faulty_->powerIsOut())) return;
    Pause(true);
    Records found;
    varnel::TreeStats stats;
    // Verify, walk and comparison run in this order, and the first problem ends the check.
    // ADD_FAILURE marks the test as failed but lets the workload go on.
    int rc = db_->Verify(&stats);
    if (rc != VRN_OK)
      ADD_FAILURE() << "the reader's verify " << when << ": "
                    << StatusName(rc) << ": " << db_->problem();
    else if (testing::AssertionResult read = ReadAll(*db_, &found); !read)
      ADD_FAILURE() << "the reader's walk " << when << ": " << read.message();
    else if (found != sees_)
      ADD_FAILURE() << "the reader's view changed " << when << ": "
                    << found.size() << " records, it opened on "
                    << sees_.size();
    Pause(false);
  }

 private:
  void Pause(bool paused) {
    if (faulty_ != nullptr) faulty_->PauseCounting(paused);
  }
  varnel::FileSystem& fs_;
  FaultyFileSystem* faulty_;
  std::string path_;
  std::unique_ptr<Database> db_;
  Records sees_;
};

}  // namespace

WorkloadBuilder::WorkloadBuilder(uint64_t seed) : rng_(seed) {}

// Starts a commit that takes the steps up to the next Open. Only a truncating open forgets the
// records, so the steps of a write commit build on those of the commits before it.
void WorkloadBuilder::Open(int mode) {
  if (mode == VRN_MODE_TRUNCATE) records_.clear();
  commits_.push_back(Commit{mode, {}});
}

void WorkloadBuilder::AddRandom(size_t count) {
  for (size_t i = 0; i < count; ++i)
    Push(Change::kAdd, FreshKey(records_, rng_));
}

void WorkloadBuilder::AddRun(int32_t high, int32_t from, int32_t count,
                             int32_t stride) {
  // A negative stride gives descending keys: from 0 with stride -1 come 0, -1, -2. Keys already
  // held are skipped, so fewer than `count` steps may result.
  for (int32_t i = 0; i < count; ++i) {
    Key key = {high, from + i * stride};
    if (records_.count(key) == 0) Push(Change::kAdd, key);
  }
}

void WorkloadBuilder::DeleteRun(int32_t high, int32_t from, int32_t count,
                                int32_t stride) {
  for (int32_t i = 0; i < count; ++i) {
    Key key = {high, from + i * stride};
    if (records_.count(key) != 0) Push(Change::kDelete, key);
  }
}

void WorkloadBuilder::Push(Change change, const Key& key) {
  // Data is drawn for deletes too, which ignore it; leaving it out would shift the random sequence
  // and so change the later steps that a seed gives.
  Step step{change, key, RandomData(rng_)};
  Apply(step, records_);
  commits_.back().steps.push_back(step);
}

void WorkloadBuilder::Pick(Change change, size_t count) {
  // Works on a copy of the keys, since pushing a delete erases from records_. Asking for more than
  // are held takes all of them, each once.
  std::vector<Key> keys = KeysOf(records_);
  std::shuffle(keys.begin(), keys.end(), rng_);
  keys.resize(std::min(count, keys.size()));
  for (const Key& key : keys) Push(change, key);
}

std::vector<Commit> WorkloadBuilder::Take() {
  // records_ is kept, so the builder can go on from the state these commits lead to, as the
  // full-disk test does. The clear is needed because a moved-from vector has no specified content.
  std::vector<Commit> commits = std::move(commits_);
  commits_.clear();
  return commits;
}

uint64_t CleanCallCount(const Workload& workload, Call call) {
  FaultyFileSystem counted;
  Outcome clean = RunWorkload(counted, workload);
  if (clean.interrupted) {
    ADD_FAILURE() << "the clean run failed: " << StatusName(clean.firstFailure);
    // Zero makes the sweep of power cuts stop at its check of the total.
    return 0;
  }
  return counted.count(call);
}

const char* StatusName(int status) { return VrnStatusText(status); }

Workload MakeWorkload(const std::string& name, size_t records, uint32_t deepest,
                      uint64_t seed, size_t cacheBytes, bool shrinkAtEnd) {
  // With 6000 records there are 9000 after the two adds, 7500 after the deletes, and still 7500
  // after each small commit, which adds and deletes 375.
  WorkloadBuilder build(seed);
  build.Open(VRN_MODE_TRUNCATE);
  build.AddRandom(records);
  build.Open(VRN_MODE_WRITE);
  build.AddRandom(records / 2);
  build.ChangeSome(records / 4);
  build.DeleteSome(records / 4);
  // Small mixed commits reuse free pages all over the file, so that their
  // writes come in many runs.
  for (int i = 0; i < 3; ++i) {
    build.Open(VRN_MODE_WRITE);
    build.AddRandom(records / 16);
    build.ChangeSome(records / 16);
    build.DeleteSome(records / 16);
  }
  // Down to less than a leaf: merges at every level, then the root shrinks.
  build.Open(VRN_MODE_WRITE);
  // For 6000 records this takes 7500 down to 100. The subtraction needs at least 100 records to be
  // left here.
  build.DeleteSome(build.size() - 100);
  build.ChangeSome(50);
  build.Open(VRN_MODE_TRUNCATE);
  auto run = int32_t(records / 4);
  // One run of keys ascends and the other descends, and random keys follow; for 6000 records that
  // is 1500, 1500 and 750.
  build.AddRun(1, 0, run, 1);
  build.AddRun(2, 0, run, -1);
  build.AddRandom(records / 8);
  build.Open(VRN_MODE_WRITE);
  build.DeleteAll();
  // Small commits on the emptied file: the third gives the file's free tail
  // back, once neither meta counts it.
  for (int i = 0; shrinkAtEnd && i < 3; ++i) {
    build.Open(VRN_MODE_WRITE);
    build.AddRandom(20);
  }
  return Workload{name, build.Take(), deepest, cacheBytes};
}

const Workload& SmallWorkload() {
  static const Workload workload = MakeWorkload("depth2", 6000, 2, 20240601);
  return workload;
}

const Workload& DeepWorkload() {
  static const Workload workload = MakeWorkload("depth3", 45000, 3, 20240602);
  return workload;
}

const Workload& ReaderWorkload() {
  static const Workload workload = [] {
    // Same size and seed as SmallWorkload, hence the same commits: only the reader beside them
    // differs.
    Workload w = MakeWorkload("depth2-reader", 6000, 2, 20240601);
    w.liveReader = true;
    return w;
  }();
  return workload;
}

const Workload& SpillingWorkload() {
  static const Workload workload =
      MakeWorkload("depth2-spill", 6000, 2, 20240605, kTinyCacheBytes, true);
  return workload;
}

Outcome RunWorkload(varnel::FileSystem& fs, const Workload& workload,
                    bool verifyBeforeClose, const State& start,
                    const std::string& path) {
  Outcome out;
  out.committed = start;
  std::optional<LiveReader> reader;
  if (workload.liveReader) reader.emplace(fs, path);
  for (const Commit& commit : workload.commits) {
    if (reader) reader->BeforeCommit(out.commitsDone, out.committed);
    // The state this commit is to reach is followed in a copy, so out.committed stays as it was
    // until the close succeeds.
    Records pending =
        commit.mode == VRN_MODE_TRUNCATE ? Records{} : out.committed.records;
    std::unique_ptr<Database> db;
    int rc = Database::Open(fs, path.c_str(), commit.mode, kLayout, &db,
                            workload.cacheBytes);
    if (rc != VRN_OK) {
      out.interrupted = true;
      out.firstFailure = rc;
      // A T open that creates the file may get as far as an empty database.
      out.attempted = out.committed.exists ? out.committed : State{true, {}};
      return out;
    }
    // The open of a new file has committed an empty database by now.
    if (!out.committed.exists) out.committed = State{true, {}};
    // The first bad status goes to firstFailure. After it, changes and the close are passed in
    // whatever they returned, and the first status that is not VRN_IO_ERROR, VRN_OK included, goes
    // to notIoError: a store that has failed must keep failing.
    auto fail = [&](int status, const std::string& where) {
      if (!out.interrupted) {
        out.interrupted = true;
        out.firstFailure = status;
      } else if (status != VRN_IO_ERROR && out.notIoError.empty()) {
        out.notIoError =
            where + " returned " + StatusName(status) + " after the failure";
      }
    };
    for (size_t i = 0; i < commit.steps.size(); ++i) {
      rc = ApplyToStore(*db, commit.steps[i]);
      if (rc != VRN_OK || out.interrupted)
        fail(rc, "change " + std::to_string(i));
      // Applied even when the store refused the step, so that `pending` becomes the whole commit,
      // which may be on disk even though the close reported a failure.
      Apply(commit.steps[i], pending);
    }
    if (verifyBeforeClose && !out.interrupted) {
      varnel::TreeStats stats;
      rc = db->Verify(&stats);
      if (rc != VRN_OK) fail(rc, "verify");
      out.deepest = std::max(out.deepest, stats.depth);
    }
    rc = db->Close();
    if (rc != VRN_OK || out.interrupted) fail(rc, "close");
    // Comes before the return below, so the reader is checked after a failure too.
    if (reader) reader->Check("after a commit");
    if (out.interrupted) {
      out.attempted = State{true, std::move(pending)};
      return out;
    }
    out.committed = State{true, std::move(pending)};
    ++out.commitsDone;
  }
  return out;
}

testing::AssertionResult HoldsOneOf(varnel::FileSystem& fs,
                                    const std::vector<State>& allowed,
                                    size_t* matched) {
  return FileHoldsOneOf(fs, kDatabasePath, allowed, matched);
}

testing::AssertionResult FileHoldsOneOf(varnel::FileSystem& fs,
                                        const std::string& path,
                                        const std::vector<State>& allowed,
                                        size_t* matched) {
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs, path.c_str(), VRN_MODE_READ, kLayout, &db);
  // A missing or corrupt file is right only if some allowed state is no database; otherwise this
  // falls through to the failure below.
  if (rc == VRN_NO_FILE || rc == VRN_CORRUPT) {
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (allowed[i].exists) continue;
      if (matched != nullptr) *matched = i;
      return BecomesDatabase(fs, path);
    }
  }
  if (rc != VRN_OK)
    return testing::AssertionFailure()
           << "read-only open returned " << StatusName(rc);
  varnel::TreeStats stats;
  rc = db->Verify(&stats);
  if (rc != VRN_OK)
    return testing::AssertionFailure()
           << "verify returned " << StatusName(rc) << ": " << db->problem();
  Records found;
  testing::AssertionResult read = ReadAll(*db, &found);
  if (!read) return read;
  std::ostringstream allowedText;
  for (size_t i = 0; i < allowed.size(); ++i) {
    allowedText << (i ? " or " : "") << Describe(allowed[i]);
    // The first equal state wins, so if the commit under way changed nothing, `matched` names the
    // earlier of the two.
    if (!allowed[i].exists || allowed[i].records != found) continue;
    if (matched != nullptr) *matched = i;
    return EveryKeyFound(*db, found);
  }
  return testing::AssertionFailure() << "the file holds " << found.size()
                                     << " records, none of the allowed states ("
                                     << allowedText.str() << ")";
}

testing::AssertionResult TakesNewCommit(varnel::FileSystem& fs,
                                        const State& current, State* after) {
  // Seeded by the record count, so a failing case repeats with the same keys.
  std::mt19937_64 rng(current.records.size());
  int mode = current.exists ? VRN_MODE_WRITE : VRN_MODE_TRUNCATE;
  std::unique_ptr<Database> db;
  int rc = Database::Open(fs, kDatabasePath, mode, kLayout, &db);
  if (rc != VRN_OK)
    return testing::AssertionFailure()
           << "the next open returned " << StatusName(rc);
  Records expected = current.records;
  std::vector<Key> stored = KeysOf(expected);
  std::shuffle(stored.begin(), stored.end(), rng);
  // At most 40 deletes, and then 60 adds: 100 records become 120, and an empty database gets 60.
  stored.resize(std::min<size_t>(stored.size(), 40));
  for (const Key& key : stored) {
    rc = db->Delete(key.data());
    if (rc != VRN_OK)
      return testing::AssertionFailure()
             << "the next commit's delete returned " << StatusName(rc);
    expected.erase(key);
  }
  for (int i = 0; i < 60; ++i) {
    Key key = FreshKey(expected, rng);
    Data data = RandomData(rng);
    rc = db->Add(key.data(), data.data());
    if (rc != VRN_OK)
      return testing::AssertionFailure()
             << "the next commit's add returned " << StatusName(rc);
    expected[key] = data;
  }
  rc = db->Close();
  db.reset();
  if (rc != VRN_OK)
    return testing::AssertionFailure()
           << "the next close returned " << StatusName(rc);
  State next{true, std::move(expected)};
  testing::AssertionResult holds = HoldsOneOf(fs, {next});
  // Moved out only now, after the check had its own copy, and set even when the check failed.
  if (after != nullptr) *after = std::move(next);
  return holds;
}

}  // namespace varnel_faults
