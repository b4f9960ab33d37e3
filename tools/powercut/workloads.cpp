#include "workloads.h"

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "recorder.h"
#include "varnel.h"

// The driver's code, built into this tool with its main renamed, its side
// taken from this variable, and its closes, writes and reads passed through
// the hooks below.
int varnelDriverSide = 1000;
int VarnelDriverMain();

namespace {
int closesMade = 0;
// The close whose phase last added or changed a record: its number rides in
// the high half of every datum written, so that the records after each
// writing phase differ and a lost commit shows.
int dataPhase = 0;

int64_t PhaseTag(int phase) { return int64_t(phase) << 32; }

// Tags `data` with the phase under way, which now holds the latest data.
std::array<int64_t, 2> Tagged(const int64_t data[2]) {
  dataPhase = closesMade + 1;
  return {data[0] + PhaseTag(dataPhase), data[1] + PhaseTag(dataPhase)};
}

void StripTag(int rc, int64_t data[2]) {
  if (rc != VRN_OK) return;
  data[0] -= PhaseTag(dataPhase);
  data[1] -= PhaseTag(dataPhase);
}
}  // namespace

// Every close of a workload goes through here, so that the recording shows
// when it began and what it returned.
extern "C" int VarnelPowercutClose(VrnDatabase* db) {
  int close = ++closesMade;
  powercut::MarkCloseBegin(close);
  int rc = VrnClose(db);
  powercut::MarkCloseEnd(close, rc);
  return rc;
}

// The driver's writes tag their data with the phase under way and its reads
// take the tag off again, so that its own checks see the data it chose.
extern "C" int VarnelPowercutAddRecord(VrnDatabase* db, const int32_t key[2],
                                       const int64_t data[2]) {
  return VrnAddRecord(db, key, Tagged(data).data());
}

extern "C" int VarnelPowercutChangeData(VrnDatabase* db, const int32_t key[2],
                                        const int64_t data[2]) {
  return VrnChangeData(db, key, Tagged(data).data());
}

extern "C" int VarnelPowercutGetData(VrnDatabase* db, const int32_t key[2],
                                     int64_t data[2]) {
  int rc = VrnGetData(db, key, data);
  StripTag(rc, data);
  return rc;
}

extern "C" int VarnelPowercutGetNextMinRecord(VrnDatabase* db, int32_t key[2],
                                              int64_t data[2], int first) {
  int rc = VrnGetNextMinRecord(db, key, data, first);
  StripTag(rc, data);
  return rc;
}

extern "C" int VarnelPowercutGetPrevMaxRecord(VrnDatabase* db, int32_t key[2],
                                              int64_t data[2], int first) {
  int rc = VrnGetPrevMaxRecord(db, key, data, first);
  StripTag(rc, data);
  return rc;
}

namespace powercut {
namespace {

// The driver's records after a phase that wrote them, walked as the driver
// walks its keys: one sign flips at every outer and every inner step, so the
// signs depend on the side's parity. The data are the magnitudes, tagged
// with the phase.
std::shared_ptr<const Contents> DriverContents(int side, int phase) {
  auto contents = std::make_shared<Contents>();
  contents->reserve(size_t(side) * size_t(side));
  int64_t tag = PhaseTag(phase);
  int sign = 1;
  for (int i = 1; i <= side; ++i) {
    sign = -sign;
    int32_t outer = i * sign;
    for (int j = 1; j <= side; ++j) {
      sign = -sign;
      contents->push_back({{outer, j * sign}, {i + tag, j + tag}});
    }
  }
  std::sort(contents->begin(), contents->end(),
            [](const Record& a, const Record& b) { return a.key < b.key; });
  return contents;
}

struct Change {
  enum Kind { kAdd, kChange, kDelete } kind;
  Key key;
  Data data;
};

struct Transaction {
  int mode;
  std::vector<Change> changes;
};

using Held = std::map<Key, Data>;

void Apply(const Change& change, Held& held) {
  if (change.kind == Change::kDelete) {
    held.erase(change.key);
  } else {
    held[change.key] = change.data;
  }
}

Key StoredKey(const Held& held, std::mt19937_64& random) {
  auto it = held.begin();
  std::advance(it, int64_t(random() % held.size()));
  return it->first;
}

Change RandomChange(const Held& held, std::mt19937_64& random) {
  Data data{int64_t(random() >> 1), -int64_t(random() >> 1)};
  uint64_t draw = held.empty() ? 0 : random() % 3;
  if (draw == 1) return {Change::kChange, StoredKey(held, random), data};
  if (draw == 2) return {Change::kDelete, StoredKey(held, random), {}};
  for (;;) {
    Key key{int32_t(random() % 2001) - 1000, int32_t(random() % 2001) - 1000};
    if (!held.contains(key)) return {Change::kAdd, key, data};
  }
}

std::vector<Transaction> SmallPlan(int records, uint64_t seed,
                                   std::vector<Held>* after) {
  std::mt19937_64 random(seed);
  Held held;
  std::vector<Transaction> plan;
  Transaction first{VRN_MODE_TRUNCATE, {}};
  for (int n = 0; n < records; ++n) {
    Change change = RandomChange({}, random);
    while (held.contains(change.key)) change = RandomChange({}, random);
    first.changes.push_back(change);
    Apply(change, held);
  }
  plan.push_back(first);
  after->push_back(held);
  for (int t = 0; t < records; ++t) {
    Transaction transaction{VRN_MODE_WRITE, {}};
    int count = 1 + int(random() % 8);
    for (int n = 0; n < count; ++n) {
      transaction.changes.push_back(RandomChange(held, random));
      Apply(transaction.changes.back(), held);
    }
    plan.push_back(transaction);
    after->push_back(held);
  }
  return plan;
}

int RunChange(VrnDatabase& db, const Change& change) {
  switch (change.kind) {
    case Change::kAdd:
      return VrnAddRecord(&db, change.key.data(), change.data.data());
    case Change::kChange:
      return VrnChangeData(&db, change.key.data(), change.data.data());
    case Change::kDelete:
      return VrnDeleteRecord(&db, change.key.data());
  }
  return VRN_BAD_ARGUMENT;
}

int RunPlan(const std::vector<Transaction>& plan) {
  for (const Transaction& transaction : plan) {
    VrnDatabase db{};
    int rc =
        VrnOpen(&db, kDatabaseFile, transaction.mode, kLayout[0], kLayout[1],
                kLayout[2], kLayout[3], kLayout[4], kLayout[5], kLayout[6]);
    if (rc != VRN_OK) return 1;
    for (const Change& change : transaction.changes) {
      if (RunChange(db, change) != VRN_OK) rc = 1;
    }
    if (VarnelPowercutClose(&db) != VRN_OK || rc != VRN_OK) return 1;
  }
  return 0;
}

std::shared_ptr<const Contents> ContentsOf(const Held& held) {
  auto contents = std::make_shared<Contents>();
  contents->reserve(held.size());
  for (const auto& [key, data] : held) contents->push_back({key, data});
  return contents;
}

}  // namespace

Workload DriverWorkload(int side) {
  Workload workload;
  workload.name = "driver";
  workload.run = [side] {
    varnelDriverSide = side;
    return VarnelDriverMain();
  };
  // Create, read, traverse, then delete and recreate: the reads leave the
  // records of the create, the recreate writes them again tagged anew.
  std::shared_ptr<const Contents> created = DriverContents(side, 1);
  workload.afterClose = {created, created, created, DriverContents(side, 4)};
  return workload;
}

Workload SmallTransactions(int records, uint64_t seed) {
  std::vector<Held> after;
  std::vector<Transaction> plan = SmallPlan(records, seed, &after);
  Workload workload;
  workload.name = "smalltx";
  workload.run = [plan] { return RunPlan(plan); };
  for (const Held& held : after)
    workload.afterClose.push_back(ContentsOf(held));
  return workload;
}

}  // namespace powercut
