// The workloads that the fault sweeps interrupt, the runner that plays one
// against the store while a std::map oracle follows it, and the check that
// a file holds exactly one of the states the oracle allows.
#ifndef VARNEL_TESTS_FAULTS_WORKLOAD_H
#define VARNEL_TESTS_FAULTS_WORKLOAD_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "file.h"
#include "page.h"
#include "settings.h"
#include "varnel.h"

namespace varnel_faults {

using Key = std::array<int32_t, 2>;  // std::array orders as the store must
using Data = std::array<int64_t, 2>;
using Records = std::map<Key, Data>;

// The driver's layout integers.
inline constexpr int32_t kLayout[varnel::kLayoutCount] = {6, 2, 0, 7, 4, 0, 0};
inline constexpr const char* kDatabasePath = "/db/faults.dbf";

enum class Change { kAdd, kChange, kDelete };

struct Step {
  Change change;
  Key key;
  Data data;
};

// One transaction: an open in `mode` ('T' or 'W'), its changes, the close.
struct Commit {
  int mode;
  std::vector<Step> steps;
};

struct Workload {
  std::string name;
  std::vector<Commit> commits;
  uint32_t deepest;  // the depth that the tree must reach on the way
  size_t cacheBytes = varnel::kDefaultCacheBytes;  // of every open
  // An R open beside the writer from before each second commit to after
  // the next, which must see the commit it opened on throughout.
  bool liveReader = false;
};

// A cache of a few pages: every call writes pages out and reads them back.
inline constexpr size_t kTinyCacheBytes = 8 * varnel::kPageSize;

// Builds commits on a model of the records, so that every step is valid
// where it stands: adds of missing keys, changes and deletes of stored ones.
class WorkloadBuilder {
 public:
  explicit WorkloadBuilder(uint64_t seed);
  // Begins a commit; a T open empties the model.
  void Open(int mode);
  void AddRandom(size_t count);
  // Keys next to each other, in one direction: the splits that follow runs.
  void AddRun(int32_t high, int32_t from, int32_t count, int32_t stride);
  // Deletes the stored keys of such a run.
  void DeleteRun(int32_t high, int32_t from, int32_t count, int32_t stride);
  void ChangeSome(size_t count) { Pick(Change::kChange, count); }
  void DeleteSome(size_t count) { Pick(Change::kDelete, count); }
  void DeleteAll() { Pick(Change::kDelete, records_.size()); }
  size_t size() const { return records_.size(); }
  // The commits built since the last Take; the model carries on.
  std::vector<Commit> Take();

 private:
  void Push(Change change, const Key& key);
  void Pick(Change change, size_t count);

  std::mt19937_64 rng_;
  Records records_;
  std::vector<Commit> commits_;
};

// Starts from no file: a T open creates the database and fills it until
// leaves and branches split, W opens add, change and delete (a large mixed
// commit, then small ones that reuse scattered free pages, then one that
// deletes until pages merge and the tree shrinks to a root leaf), a T open of
// the full file drops its tree for ascending runs, and a commit empties it;
// with `shrinkAtEnd`, three small ones follow, the last of which gives the
// file's tail back. `records` sets the size of the first fill.
Workload MakeWorkload(const std::string& name, size_t records, uint32_t deepest,
                      uint64_t seed,
                      size_t cacheBytes = varnel::kDefaultCacheBytes,
                      bool shrinkAtEnd = false);
// Depth 2 with a few thousand records, quick enough to interrupt at every
// call; depth 3 with 45 000 records, for the deepest splits and merges; the
// small one again with a tiny cache, so that changed pages go to the file
// and come back before every commit, and with the file shrinking at the end.
const Workload& SmallWorkload();
const Workload& DeepWorkload();
const Workload& SpillingWorkload();
// The small one with a live reader beside the writer.
const Workload& ReaderWorkload();

// A database state: no database at all, or one holding these records.
struct State {
  bool exists = false;
  Records records;
};

// What a run did, as far as the oracle follows it.
struct Outcome {
  size_t commitsDone = 0;
  bool interrupted = false;  // an open, a change or a close failed
  int firstFailure = VRN_OK;
  // The first later change or close that did not report VRN_IO_ERROR.
  std::string notIoError;
  State committed;       // what the last successful close committed
  State attempted;       // what the interrupted commit was committing
  uint32_t deepest = 0;  // the greatest depth that Verify saw before a close
};

// Plays `workload` on the database at `path` of `fs`, which holds `start`.
// After the first failure the run still makes every change of that commit
// and its close, which must all report VRN_IO_ERROR, and then stops. With
// `verifyBeforeClose` each transaction is verified, and its depth noted, just
// before its close.
Outcome RunWorkload(varnel::FileSystem& fs, const Workload& workload,
                    bool verifyBeforeClose = false, const State& start = {},
                    const std::string& path = kDatabasePath);

// How many calls of `call` the workload makes when no call fails; 0, with a
// test failure, if the clean run itself fails.
uint64_t CleanCallCount(const Workload& workload, Call call);

// Opens the database read-only, verifies it and compares every record with
// each of `allowed`; succeeds when it matches one, whose index goes to
// `matched`. "No database" matches a missing file, or one that is not a
// database yet (VRN_CORRUPT), provided a T open then makes it one.
testing::AssertionResult HoldsOneOf(varnel::FileSystem& fs,
                                    const std::vector<State>& allowed,
                                    size_t* matched = nullptr);
// The same, for the database at `path`.
testing::AssertionResult FileHoldsOneOf(varnel::FileSystem& fs,
                                        const std::string& path,
                                        const std::vector<State>& allowed,
                                        size_t* matched = nullptr);

// After any fault has been checked: the file takes one more commit (a few
// adds and deletes in mode W, or a T open when there is no database) and
// holds its result, which goes to `after`.
testing::AssertionResult TakesNewCommit(varnel::FileSystem& fs,
                                        const State& current,
                                        State* after = nullptr);

const char* StatusName(int status);

// Names a parameterised case in test listings after its `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace varnel_faults

#endif  // VARNEL_TESTS_FAULTS_WORKLOAD_H
