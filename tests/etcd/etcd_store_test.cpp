// etcd_store_test.cpp: what the etcd store promises beyond the kit's cases,
// on the suites' cluster: a staged commit killed half way leaves nothing
// visible and the next writer undoes it; a reader keeps its snapshot beside
// the writers' compactions, and one whose snapshot is compacted away anyway
// gets a failure, not other records.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "etcd/etcd_client.h"
#include "etcd/etcd_layout.h"
#include "etcd/etcd_snapshot.h"
#include "varnel.h"

namespace {

using varnel_bench::Direction;
using namespace varnel_bench::etcd;
using Records = std::map<int32_t, int64_t>;  // key (k, 0): data (k, value)

int Open(VrnDatabase* db, const char* path, int mode) {
  return VrnOpen(db, path, mode, 0, 0, 0, 0, 0, 0, 0);
}

void Write(const char* path, int mode, const Records& records, bool add) {
  VrnDatabase db{};
  ASSERT_EQ(Open(&db, path, mode), VRN_OK);
  for (const auto& [k, value] : records) {
    int32_t key[2] = {k, 0};
    int64_t data[2] = {k, value};
    ASSERT_EQ(add ? VrnAddRecord(&db, key, data) : VrnChangeData(&db, key, data),
              VRN_OK);
  }
  ASSERT_EQ(VrnClose(&db), VRN_OK);
}

// Every record of an open database, by a traversal.
Records Traversed(VrnDatabase* db) {
  Records found;
  int32_t key[2];
  int64_t data[2];
  for (int rc = VrnGetNextMinRecord(db, key, data, 1); rc == VRN_OK;
       rc = VrnGetNextMinRecord(db, key, data, 0)) {
    found[key[0]] = data[1];
  }
  return found;
}

Records ReadAll(const char* path) {
  VrnDatabase db{};
  EXPECT_EQ(Open(&db, path, VRN_MODE_READ), VRN_OK);
  Records found = Traversed(&db);
  EXPECT_EQ(VrnClose(&db), VRN_OK);
  return found;
}

struct Namespaced {
  Client client;
  Namespace space;
  Meta meta;
};

void Look(const char* path, Namespaced* at) {
  ASSERT_EQ(at->client.Configure(), VRN_OK);
  ASSERT_EQ(ReadMarker(path, &at->space), VRN_OK);
  Json reply;
  ASSERT_EQ(at->client.Post("/v3/kv/txn",
                            {{"success", {RangeOf(at->space.MetaKey())}}},
                            &reply),
            VRN_OK);
  std::string key, text;
  ASSERT_TRUE(DecodeKv(FirstKvOf(reply, 0), &key, &text));
  ASSERT_TRUE(ParseMeta(text, &at->meta));
}

// The records of `epoch` at the latest revision, staged ones included.
size_t LatestRecordCount(Namespaced* at, uint64_t epoch) {
  Snapshot latest(&at->client, at->space.EpochPrefix(epoch), 0);
  size_t count = 0;
  Entry entry;
  uint64_t from = 0;
  while (latest.Find(from, Direction::kAscending, &entry) == VRN_OK) {
    ++count;
    if (entry.ordinal == UINT64_MAX) break;
    from = entry.ordinal + 1;
  }
  return count;
}

bool PinPresent(Namespaced* at) {
  Json reply;
  return at->client.Post("/v3/kv/txn",
                         {{"success", {RangeOf(at->space.PinKey())}}},
                         &reply) == VRN_OK &&
         !FirstKvOf(reply, 0).is_null();
}

Records Numbered(int32_t first, int32_t count, int64_t value) {
  Records records;
  for (int32_t k = first; k < first + count; ++k) records[k] = value;
  return records;
}

// Starts a commit in `mode` far past one txn's operations, so staged, in a
// child, and kills it once its pin is up and some batches are in.
void KillStagedCommit(const char* path, const Records& base, int mode,
                      Namespaced* at) {
  Write(path, VRN_MODE_TRUNCATE, base, true);
  Look(path, at);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VrnDatabase db{};
    if (Open(&db, path, mode) != VRN_OK) _exit(1);
    for (const auto& [k, value] : Numbered(200, 20000, 2)) {
      int32_t key[2] = {k, 0};
      int64_t data[2] = {k, value};
      if (VrnAddRecord(&db, key, data) != VRN_OK) _exit(1);
    }
    _exit(VrnClose(&db) == VRN_OK ? 0 : 1);
  }
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!PinPresent(at) && std::chrono::steady_clock::now() < giveUp &&
         waitpid(child, nullptr, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  Look(path, at);
  ASSERT_TRUE(at->meta.staging) << "the child's commit was not caught staged";
  // A W stages over the records, a T beside them in an epoch of its own.
  size_t kept = mode == VRN_MODE_WRITE ? base.size() : 0;
  size_t staged = LatestRecordCount(at, at->meta.stagingEpoch);
  ASSERT_GT(staged, kept) << "no batch of the commit had been sent";
  ASSERT_LT(staged, kept + 20000) << "every batch had been sent";
}

// The killed commit is undone by the next writer of its database, which
// sees the records before it meanwhile, or, when none comes, by the upkeep
// of another database's commits once the dead writer's lease is gone. A T
// leaves the records it replaces whole until its last txn.
TEST(EtcdStore, StagedCommitKilledHalfWayLeavesNothingVisible) {
  const Records base = Numbered(0, 200, 1);
  struct Case {
    const char* path;
    int mode;
    bool nextWriter;
  };
  for (const Case& c : {Case{"staged.dbf", VRN_MODE_WRITE, true},
                        Case{"abandoned.dbf", VRN_MODE_WRITE, false},
                        Case{"replaced.dbf", VRN_MODE_TRUNCATE, true}}) {
    SCOPED_TRACE(std::string(c.path) +
                 (c.nextWriter ? ": undone by the next writer"
                               : ": undone by the upkeep"));
    const char* path = c.path;
    const bool nextWriter = c.nextWriter;
    Namespaced at;
    KillStagedCommit(path, base, c.mode, &at);
    EXPECT_EQ(ReadAll(path), base) << "a reader saw part of the killed commit";
    if (nextWriter) {
      VrnDatabase db{};
      ASSERT_EQ(Open(&db, path, VRN_MODE_WRITE), VRN_OK);
      EXPECT_EQ(Traversed(&db), base);
      ASSERT_EQ(VrnClose(&db), VRN_OK);
    } else {
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (PinPresent(&at) && std::chrono::steady_clock::now() < giveUp) {
        Write("other.dbf", VRN_MODE_TRUNCATE, Numbered(0, 1, 0), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ASSERT_FALSE(PinPresent(&at)) << "no upkeep finished the dead commit";
    }
    Look(path, &at);
    EXPECT_FALSE(at.meta.staging);
    EXPECT_EQ(LatestRecordCount(&at, at.meta.epoch), base.size());
    EXPECT_EQ(ReadAll(path), base);
  }
}

int64_t CompactedRevision(Client* client) {
  Json reply;
  if (client->Post("/v3/kv/txn", {{"success", {RangeOf(kCompactedKey)}}},
                   &reply) != VRN_OK) {
    return -1;
  }
  std::string key, text;
  return DecodeKv(FirstKvOf(reply, 0), &key, &text) ? std::atoll(text.c_str())
                                                     : 0;
}

int64_t LatestRevision(Client* client) {
  Json reply;
  if (client->Post("/v3/kv/range", {{"key", Base64Encode("-")}}, &reply) !=
      VRN_OK) {
    return -1;
  }
  return IntegerOf(reply["header"], "revision");
}

// Keys 1000 apart in their first half, so that each lookup of a reader that
// has read a few reads a window of its own from the cluster.
int32_t Spread(int32_t k) { return k * 1000; }

void ExpectData(VrnDatabase* db, int32_t k, int64_t value, int status) {
  int32_t key[2] = {Spread(k), 0};
  int64_t data[2] = {0, 0};
  ASSERT_EQ(VrnGetData(db, key, data), status) << "key " << k;
  if (status == VRN_OK) {
    EXPECT_EQ(data[1], value) << "key " << k;
  }
}

TEST(EtcdStore, ReaderBesideCompactionKeepsItsSnapshot) {
  const char* path = "compacted.dbf";
  Records first;
  for (int32_t k = 0; k < 100; ++k) first[Spread(k)] = 0;
  Write(path, VRN_MODE_TRUNCATE, first, true);
  Client client;
  ASSERT_EQ(client.Configure(), VRN_OK);

  // Revisions that no compaction took yet, more than the writers' step
  // (100), so that the writers compact as soon as the readers let them.
  Json put;
  while (LatestRevision(&client) < CompactedRevision(&client) + 120) {
    ASSERT_EQ(client.Post("/v3/kv/put",
                          {{"key", Base64Encode("varnel-test/filler")},
                           {"value", Base64Encode("")}},
                          &put),
              VRN_OK);
  }
  // The readers read at a later revision than this one.
  const int64_t opened = LatestRevision(&client);
  VrnDatabase kept{}, lost{};
  ASSERT_EQ(Open(&kept, path, VRN_MODE_READ), VRN_OK);
  ASSERT_EQ(Open(&lost, path, VRN_MODE_READ), VRN_OK);
  for (int32_t k = 0; k < 10; ++k) {
    ExpectData(&kept, k, 0, VRN_OK);
    ExpectData(&lost, k, 0, VRN_OK);
  }
  // Commits until the writers' compaction reaches the readers' revision.
  int64_t round = 0;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (CompactedRevision(&client) < opened &&
         std::chrono::steady_clock::now() < giveUp) {
    Records next;
    for (const auto& [k, value] : first) next[k] = ++round;
    Write(path, VRN_MODE_WRITE, next, false);
  }
  ASSERT_GE(CompactedRevision(&client), opened)
      << "no compaction reached the readers' revision";
  EXPECT_EQ(Traversed(&kept), first) << "the reader's snapshot changed";

  // A compaction past the readers, as no writer here does: the reader whose
  // snapshot it takes fails from then on, rather than read other records.
  Json reply;
  ASSERT_EQ(client.Post("/v3/kv/compaction",
                        {{"revision", LatestRevision(&client)}}, &reply),
            VRN_OK);
  ExpectData(&lost, 90, 0, VRN_IO_ERROR);
  ExpectData(&lost, 91, 0, VRN_IO_ERROR);
  EXPECT_EQ(VrnClose(&lost), VRN_OK);
  EXPECT_EQ(VrnClose(&kept), VRN_OK);
  EXPECT_EQ(ReadAll(path).size(), first.size());
}

}  // namespace
