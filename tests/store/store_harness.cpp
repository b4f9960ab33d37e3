#include "store_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace varnel_test {

namespace {

// Long enough for any child workload of these tests on a slow machine.
constexpr unsigned kChildAlarmSeconds = 60;

using Step = int (*)(VrnDatabase*, int32_t*, int64_t*, int);

// Walks in one direction; `before` says whether a key may follow the one
// returned before it.
int ReadAll(VrnDatabase* db, Step step, bool (*before)(const Key&, const Key&),
            Oracle* records) {
  records->clear();
  Key key{};
  Data data{};
  Key previous{};
  for (int first = 1;; first = 0) {
    int rc = step(db, key.data(), data.data(), first);
    if (rc == VRN_NO_MORE) return VRN_OK;
    if (rc != VRN_OK) return rc;
    if (!first && !before(previous, key)) return -1;
    records->emplace(key, data);
    previous = key;
  }
}

bool Ascends(const Key& a, const Key& b) { return a < b; }
bool Descends(const Key& a, const Key& b) { return b < a; }

std::string Describe(const Oracle& records) {
  std::ostringstream text;
  text << records.size() << " records";
  if (!records.empty()) {
    text << " from {" << records.begin()->first[0] << ","
         << records.begin()->first[1] << "} to {" << records.rbegin()->first[0]
         << "," << records.rbegin()->first[1] << "}";
  }
  return text.str();
}

// Names the first difference, so a failure says more than "not equal".
std::string FirstDifference(const Oracle& actual, const Oracle& expected) {
  auto a = actual.begin();
  auto e = expected.begin();
  while (a != actual.end() && e != expected.end() && *a == *e) ++a, ++e;
  std::ostringstream text;
  text << "store has " << Describe(actual) << ", expected "
       << Describe(expected) << "; first difference: ";
  if (a == actual.end() && e == expected.end()) return text.str() + "none";
  if (a == actual.end()) {
    text << "missing {" << e->first[0] << "," << e->first[1] << "}";
  } else if (e == expected.end() || a->first < e->first) {
    text << "extra {" << a->first[0] << "," << a->first[1] << "}";
  } else if (e->first < a->first) {
    text << "missing {" << e->first[0] << "," << e->first[1] << "}";
  } else {
    text << "data of {" << a->first[0] << "," << a->first[1] << "} is ("
         << a->second[0] << "," << a->second[1] << "), expected ("
         << e->second[0] << "," << e->second[1] << ")";
  }
  return text.str();
}

testing::AssertionResult Traverses(VrnDatabase* db, const Oracle& expected,
                                   const char* direction, Step step,
                                   bool (*before)(const Key&, const Key&)) {
  Oracle actual;
  int rc = ReadAll(db, step, before, &actual);
  if (rc == -1) {
    return testing::AssertionFailure()
           << direction << " traversal returned keys out of order";
  }
  if (rc != VRN_OK) {
    return testing::AssertionFailure()
           << direction << " traversal failed: " << rc << " "
           << VrnStatusText(rc);
  }
  if (actual != expected) {
    return testing::AssertionFailure()
           << direction << " traversal: " << FirstDifference(actual, expected);
  }
  return testing::AssertionSuccess();
}

}  // namespace

int OpenStore(VrnDatabase* db, const std::string& path, int mode,
              const Layout& layout) {
  return VrnOpen(db, path.c_str(), mode, layout[0], layout[1], layout[2],
                 layout[3], layout[4], layout[5], layout[6]);
}

int ReadAscending(VrnDatabase* db, Oracle* records) {
  return ReadAll(db, VrnGetNextMinRecord, Ascends, records);
}

int ReadDescending(VrnDatabase* db, Oracle* records) {
  return ReadAll(db, VrnGetPrevMaxRecord, Descends, records);
}

testing::AssertionResult Holds(VrnDatabase* db, const Oracle& expected) {
  testing::AssertionResult result =
      Traverses(db, expected, "ascending", VrnGetNextMinRecord, Ascends);
  if (!result) return result;
  result = Traverses(db, expected, "descending", VrnGetPrevMaxRecord, Descends);
  if (!result) return result;
  for (const auto& [key, data] : expected) {
    Data found = kUntouchedData;
    int rc = VrnGetData(db, key.data(), found.data());
    if (rc != VRN_OK || found != data) {
      return testing::AssertionFailure()
             << "get {" << key[0] << "," << key[1] << "}: " << rc << " "
             << VrnStatusText(rc);
    }
  }
  int rc = VrnVerifyContents(db, 1);
  if (rc != VRN_OK) {
    return testing::AssertionFailure()
           << "verifier: " << rc << " " << VrnStatusText(rc);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult FileHolds(const std::string& path,
                                   const Oracle& expected) {
  VrnDatabase db{};
  int rc = OpenStore(&db, path, VRN_MODE_READ);
  if (rc != VRN_OK) {
    return testing::AssertionFailure()
           << "open R: " << rc << " " << VrnStatusText(rc);
  }
  testing::AssertionResult result = Holds(&db, expected);
  rc = VrnClose(&db);
  if (result && rc != VRN_OK) {
    return testing::AssertionFailure()
           << "close R: " << rc << " " << VrnStatusText(rc);
  }
  return result;
}

testing::AssertionResult WriteDatabase(const std::string& path,
                                       const Oracle& records) {
  VrnDatabase db{};
  int rc = OpenStore(&db, path, VRN_MODE_TRUNCATE);
  if (rc != VRN_OK) {
    return testing::AssertionFailure()
           << "open T: " << rc << " " << VrnStatusText(rc);
  }
  for (const auto& [key, data] : records) {
    rc = VrnAddRecord(&db, key.data(), data.data());
    if (rc != VRN_OK) {
      VrnClose(&db);
      return testing::AssertionFailure()
             << "add: " << rc << " " << VrnStatusText(rc);
    }
  }
  rc = VrnClose(&db);
  if (rc != VRN_OK) {
    return testing::AssertionFailure()
           << "close T: " << rc << " " << VrnStatusText(rc);
  }
  return testing::AssertionSuccess();
}

Data RandomData(std::mt19937_64& rng) {
  return {int64_t(rng()), int64_t(rng())};
}

Oracle RandomRecords(size_t count, std::mt19937_64& rng) {
  std::uniform_int_distribution<int32_t> any(
      std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  std::uniform_int_distribution<int32_t> few(-8, 8);
  Oracle records;
  while (records.size() < count) {
    // Half the keys share a few key[0] values, so that key[1] decides.
    int32_t high = rng() % 2 ? few(rng) : any(rng);
    records.emplace(Key{high, any(rng)}, RandomData(rng));
  }
  return records;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

uint64_t TestSeed() {
  static const uint64_t seed = [] {
    const char* given = std::getenv("VARNEL_TEST_SEED");
    uint64_t value =
        given
            ? std::strtoull(given, nullptr, 10)
            : (uint64_t(std::random_device{}()) << 32 | std::random_device{}());
    std::printf("seed %llu (rerun with VARNEL_TEST_SEED=%llu)\n",
                static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(value));
    return value;
  }();
  return seed;
}

pid_t StartChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // or the child would flush the parent's output again
  pid_t pid = fork();
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    _exit(body());
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

Pipe::Pipe() {
  if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (ends_[0] >= 0) close(ends_[0]);
  ends_[0] = -1;
}

void Pipe::CloseWrite() {
  if (ends_[1] >= 0) close(ends_[1]);
  ends_[1] = -1;
}

bool WriteInt(int fd, int value) {
  return write(fd, &value, sizeof value) == ssize_t(sizeof value);
}

bool ReadInt(int fd, int* value) {
  size_t done = 0;
  auto* bytes = reinterpret_cast<char*>(value);
  while (done < sizeof *value) {
    ssize_t got = read(fd, bytes + done, sizeof *value - done);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

void StoreTest::SetUp() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "varnel-store-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  directory_ = pattern;
  dbPath_ = PathOf("test.dbf");
}

void StoreTest::TearDown() {
  if (!HasFailure() && FileExists(dbPath_)) {
    VrnDatabase db{};
    int rc = OpenStore(&db, dbPath_, VRN_MODE_READ);
    EXPECT_EQ(rc, VRN_OK) << "the test left a database that does not open";
    if (rc == VRN_OK) {
      EXPECT_EQ(VrnVerifyContents(&db, 1), VRN_OK);
      EXPECT_EQ(VrnClose(&db), VRN_OK);
    }
  }
  if (!directory_.empty()) std::filesystem::remove_all(directory_);
}

std::string StoreTest::PathOf(const std::string& name) const {
  return directory_ + "/" + name;
}

}  // namespace varnel_test
