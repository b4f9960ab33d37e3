// workloads.cpp: each workload is a loop of interface calls over the stored
// indices, in key order or in a shuffled order, and every result it gets is
// checked. The checks cost the same on every store, so they shift no ratio.

#include "workloads.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/progress.h"

namespace varnel_bench {

namespace {

// The layout integers that the driver opens with; every store accepts them.
constexpr int kLayout[7] = {6, 2, 0, 7, 4, 0, 0};
// The calls of one mixed step at most: read, change, read back, add, delete,
// and the deleted key looked up in its transaction and in the next.
constexpr uint64_t kMixedCallsPerStep = 7;
// The deleted keys looked up after deleterandom, when there are more: a store
// that kept even 1% of them escapes a sample of this size with odds of
// 0.99^4096, below 10^-17.
constexpr uint64_t kDeletedSample = 4096;

struct Context {
  VrnDatabase* db;
  const Options& options;
  const WorkloadRequest& request;
  uint64_t seed;  // of this workload's shuffles and choices
  Contents& contents;
  Checker check;
  uint64_t operations = 0;
  std::optional<varnel_tools::Progress> progress;
  // The indices a workload deleted, [deletedFirst, deletedEnd), for the
  // check that follows it.
  uint64_t deletedFirst = 0;
  uint64_t deletedEnd = 0;

  void Begin(uint64_t total) { progress.emplace(request.Label(), total); }
  void Count() { progress->Tick(++operations); }
};

bool Open(Context& context, int mode) {
  int rc = VrnOpen(context.db, context.options.file.c_str(), mode, kLayout[0],
                   kLayout[1], kLayout[2], kLayout[3], kLayout[4], kLayout[5],
                   kLayout[6]);
  return context.check.Status("VrnOpen", rc, VRN_OK);
}

bool Close(Context& context) {
  return context.check.Status("VrnClose", VrnClose(context.db), VRN_OK);
}

// Runs `step` for the positions [0, steps) in transactions of `batch`
// steps: a W open, `begin`, the steps, and the close that commits them. A
// failed open or close ends the workload, since nothing after it would be
// meaningful.
template <typename Step, typename Begin>
void InTransactions(Context& context, uint64_t steps, Step step, Begin begin) {
  for (uint64_t done = 0; done < steps;) {
    if (!Open(context, VRN_MODE_WRITE)) return;
    begin();
    uint64_t end = std::min(steps, done + context.request.batch);
    for (; done < end; ++done) step(done);
    if (!Close(context)) return;
    // A store whose commits rewrite its file spends its time here.
    context.progress->Show(context.operations);
  }
}

template <typename Step>
void InTransactions(Context& context, uint64_t steps, Step step) {
  InTransactions(context, steps, step, [] {});
}

void Add(Context& context, uint64_t index, int64_t generation) {
  Key key = context.contents.Keys().KeyOf(index);
  Data data = DataOf(key, generation);
  int rc = VrnAddRecord(context.db, key.data(), data.data());
  context.check.Status("VrnAddRecord", rc, VRN_OK, &key);
  context.Count();
}

void Lookup(Context& context, const Key& key, int64_t oldest, int64_t newest) {
  Data data{};
  int rc = VrnGetData(context.db, key.data(), data.data());
  if (context.check.Status("VrnGetData", rc, VRN_OK, &key))
    context.check.RecordData(key, data, oldest, newest);
  context.Count();
}

// A lookup of a key that is not stored: VRN_NOT_FOUND.
void CheckMissing(Context& context, const Key& key) {
  Data data{};
  int rc = VrnGetData(context.db, key.data(), data.data());
  context.check.Status("VrnGetData", rc, VRN_NOT_FOUND, &key);
}

void LookupMissing(Context& context, const Key& key) {
  CheckMissing(context, key);
  context.Count();
}

void Change(Context& context, const Key& key, int64_t generation) {
  Data data = DataOf(key, generation);
  int rc = VrnChangeData(context.db, key.data(), data.data());
  context.check.Status("VrnChangeData", rc, VRN_OK, &key);
  context.Count();
}

void Delete(Context& context, const Key& key) {
  int rc = VrnDeleteRecord(context.db, key.data());
  context.check.Status("VrnDeleteRecord", rc, VRN_OK, &key);
  context.Count();
}

// The key at `position` of this workload's shuffle of the stored records.
Key ShuffledKey(const Context& context, const Shuffle& order,
                uint64_t position) {
  const Contents& contents = context.contents;
  return contents.Keys().KeyOf(contents.first + order.At(position));
}

void Fill(Context& context, Layout layout) {
  uint64_t num = context.options.num;
  context.contents = Contents{layout, num, 0, num, 0, 0, context.options.seed};
  context.Begin(num);
  if (!Open(context, VRN_MODE_TRUNCATE)) return;
  for (uint64_t index = 0; index < num; ++index) Add(context, index, 0);
  Close(context);
}

void FillSeq(Context& context) { Fill(context, Layout::kAscending); }
void FillRandom(Context& context) { Fill(context, Layout::kScattered); }

// Checks one record of a traversal; `previous` is the record before it, if
// there was one.
void CheckStep(Context& context, const Key& key, const Data& data,
               const Key* previous, bool ascending) {
  const Contents& contents = context.contents;
  if (context.check.StoredKey(key, contents)) {
    context.check.RecordData(key, data, contents.oldestGeneration,
                             contents.newestGeneration);
  }
  if (!previous) return;
  int comparison = 0;
  int rc =
      VrnCompareKeys(context.db, &comparison, key.data(), previous->data());
  if (context.check.Status("VrnCompareKeys", rc, VRN_OK, &key))
    context.check.Order(*previous, key, comparison, ascending);
}

void Traverse(Context& context, bool ascending) {
  uint64_t stored = context.contents.Size();
  context.Begin(stored);
  if (!Open(context, VRN_MODE_READ)) return;
  auto step = ascending ? VrnGetNextMinRecord : VrnGetPrevMaxRecord;
  const char* name = ascending ? "VrnGetNextMinRecord" : "VrnGetPrevMaxRecord";
  Key key{};
  Key previous{};
  Data data{};
  for (uint64_t found = 0;; ++found) {
    int rc = step(context.db, key.data(), data.data(), found == 0);
    if (rc != VRN_OK) {
      context.check.Status(name, rc, VRN_NO_MORE);
      context.check.RecordCount(found, stored);
      break;
    }
    context.Count();
    CheckStep(context, key, data, found ? &previous : nullptr, ascending);
    // A store that invents or repeats records must still come to an end.
    if (found == stored) {
      context.check.TooManyRecords(stored);
      break;
    }
    previous = key;
  }
  Close(context);
}

void ReadSeq(Context& context) { Traverse(context, true); }
void ReadReverse(Context& context) { Traverse(context, false); }

void ReadRandom(Context& context) {
  const Contents& contents = context.contents;
  Shuffle order(contents.Size(), context.seed);
  context.Begin(contents.Size());
  if (!Open(context, VRN_MODE_READ)) return;
  for (uint64_t position = 0; position < contents.Size(); ++position) {
    Lookup(context, ShuffledKey(context, order, position),
           contents.oldestGeneration, contents.newestGeneration);
  }
  Close(context);
}

void ReadMissing(Context& context) {
  uint64_t num = context.options.num;
  Shuffle order(num, context.seed);
  KeySpace keys = context.contents.Keys();
  context.Begin(num);
  if (!Open(context, VRN_MODE_READ)) return;
  for (uint64_t position = 0; position < num; ++position)
    LookupMissing(context, keys.KeyOf(kFirstMissingIndex + order.At(position)));
  Close(context);
}

void Overwrite(Context& context) {
  Contents& contents = context.contents;
  Shuffle order(contents.Size(), context.seed);
  int64_t generation = contents.newestGeneration + 1;
  context.Begin(contents.Size());
  InTransactions(context, contents.Size(), [&](uint64_t position) {
    Change(context, ShuffledKey(context, order, position), generation);
  });
  contents.oldestGeneration = contents.newestGeneration = generation;
}

void DeleteRandom(Context& context) {
  Contents& contents = context.contents;
  Shuffle order(contents.Size(), context.seed);
  context.Begin(contents.Size());
  InTransactions(context, contents.Size(), [&](uint64_t position) {
    Delete(context, ShuffledKey(context, order, position));
  });
  context.deletedFirst = contents.first;
  context.deletedEnd = contents.end;
  contents.first = contents.end;
}

// After deleterandom, untimed: the deleted keys, every one or a sample in
// another random order, are looked up and found missing, and a traversal
// each way finds nothing.
void CheckDeleted(Context& context) {
  uint64_t deleted = context.deletedEnd - context.deletedFirst;
  Shuffle order(deleted, context.seed + 1);
  KeySpace keys = context.contents.Keys();
  if (!Open(context, VRN_MODE_READ)) return;
  for (uint64_t position = 0; position < std::min(deleted, kDeletedSample);
       ++position)
    CheckMissing(context, keys.KeyOf(context.deletedFirst + order.At(position)));
  for (bool ascending : {true, false}) {
    Key key{};
    Data data{};
    int rc = (ascending ? VrnGetNextMinRecord : VrnGetPrevMaxRecord)(
        context.db, key.data(), data.data(), 1);
    if (!context.check.Status(ascending ? "VrnGetNextMinRecord"
                                        : "VrnGetPrevMaxRecord",
                              rc, VRN_NO_MORE))
      context.check.TooManyRecords(context.contents.Size());
  }
  Close(context);
}

void Txn(Context& context) {
  Contents& contents = context.contents;
  uint64_t records = context.options.count * context.request.batch;
  context.Begin(records);
  InTransactions(context, records, [&](uint64_t) {
    Add(context, contents.end++, contents.newestGeneration);
  });
}

// One step of the mixed workload: a stored record picked at random is read,
// changed and read back in the same transaction, then a new record is added
// and the oldest deleted, so the file keeps its size as it would under a
// steady load; the deleted key must be missing at once.
void MixedStep(Context& context, Random& random, int64_t generation) {
  Contents& contents = context.contents;
  KeySpace keys = contents.Keys();
  if (contents.Size() > 0) {
    Key key = keys.KeyOf(contents.first + random.Below(contents.Size()));
    Lookup(context, key, contents.oldestGeneration, generation);
    Change(context, key, generation);
    Lookup(context, key, generation, generation);
  }
  Add(context, contents.end++, generation);
  Key deleted = keys.KeyOf(contents.first++);
  Delete(context, deleted);
  LookupMissing(context, deleted);
}

// The keys that each transaction deleted are missing in the next one too,
// and those of the last in a read-only open after it.
void Mixed(Context& context) {
  Contents& contents = context.contents;
  Random random(context.seed);
  int64_t generation = contents.newestGeneration + 1;
  uint64_t steps = context.options.count * context.request.batch;
  context.Begin(steps * kMixedCallsPerStep);
  uint64_t deletedBefore = contents.first;
  auto lookUpDeleted = [&] {
    KeySpace keys = contents.Keys();
    for (uint64_t index = deletedBefore; index < contents.first; ++index)
      LookupMissing(context, keys.KeyOf(index));
    deletedBefore = contents.first;
  };
  InTransactions(
      context, steps,
      [&](uint64_t) { MixedStep(context, random, generation); },
      lookUpDeleted);
  if (Open(context, VRN_MODE_READ)) {
    lookUpDeleted();
    Close(context);
  }
  contents.newestGeneration = generation;
}

struct Workload {
  const char* name;
  void (*run)(Context&);
  void (*check)(Context&) = nullptr;  // after the timing, of what it left
};

constexpr Workload kWorkloads[] = {
    {"fillseq", FillSeq},
    {"fillrandom", FillRandom},
    {"readseq", ReadSeq},
    {"readreverse", ReadReverse},
    {"readrandom", ReadRandom},
    {"readmissing", ReadMissing},
    {"overwrite", Overwrite},
    {"txn", Txn},
    {"mixed", Mixed},
    {"deleterandom", DeleteRandom, CheckDeleted},
};

}  // namespace

std::vector<std::string> WorkloadNames() {
  std::vector<std::string> names;
  for (const Workload& workload : kWorkloads) names.push_back(workload.name);
  return names;
}

bool IsFill(const std::string& name) {
  return name == "fillseq" || name == "fillrandom";
}

Result RunWorkload(VrnDatabase* db, const Options& options,
                   const WorkloadRequest& request, size_t position,
                   Contents* contents) {
  Context context{db,        options,
                  request,   Random(options.seed + position).Next(),
                  *contents, Checker(request.Label()),
                  0,         std::nullopt};
  auto found = std::find_if(
      std::begin(kWorkloads), std::end(kWorkloads),
      [&](const Workload& workload) { return request.name == workload.name; });
  auto start = std::chrono::steady_clock::now();
  found->run(context);
  std::chrono::duration<double> seconds =
      std::chrono::steady_clock::now() - start;
  context.progress.reset();
  uint64_t operations = context.operations;
  if (found->check) found->check(context);
  return Result{request.Label(),         operations,
                seconds.count(),         PeakRssBytes(),
                FileBytes(options.file), context.check.mismatches()};
}

}  // namespace varnel_bench
