// A store on a plain file for the tests of the conformance kit and of
// varnel-crashtest: each open reads the records whole, each T or W close
// writes them whole. One build serves every variant; the environment picks
// one per process:
//
//   VARNEL_DOUBLE_VARIANT  unset or empty for a sound store, else a name
//                          below. An unknown name aborts the process, so a
//                          misspelt variant never passes as the sound one.
//   VARNEL_LOCK_WAIT       as for the bundled store: how long T and W wait
//                          for the writer that holds the lock file, in
//                          milliseconds or `forever`; read at every open.
//   VARNEL_DOUBLE_PAUSE_US unset for none, else microseconds to wait
//                          between the 64 KiB pieces a close writes: a
//                          close as slow as a real disk's, whose length a
//                          loaded machine barely changes; in
//                          writers-overlap, also before a writer's close
//                          saves, so that writers overlap under any load.
//   VARNEL_DOUBLE_STATE_DIR in state-outside-folder, the folder where the
//                          records go, which the variant needs.
//
// Each fault is one the kit, or a kill inside a close, or a power cut, must
// catch; each allowed variant differs from the sound store only where the
// contract leaves the choice to the store, and the kit must pass it (without
// --strict). The sound store syncs nothing; `durable` makes each close
// durable, and the faults of durability each break one step of it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "varnel.h"

namespace {

enum class Variant {
  kSound,
  // Faults.
  kSubtractingCompare,    // halves compared by subtraction, which wraps
  kDataIn32Bits,          // data kept in 32 bits
  kTruncateKeepsRecords,  // T reads the old records as W does
  // A T close with no change writes nothing, so the file keeps its records.
  kTruncateAloneWritesNothing,
  // A transaction's deletes past its 100th hold in its own view only: its
  // close writes those records back.
  kDeletesPast100Lost,
  kReadAcceptsChange,    // R takes adds, changes and deletes
  kCloseWritesNothing,   // records kept in this process's memory only
  kTraversalLosesPlace,  // a step from a key no longer stored starts over
  kLockWaitIgnored,      // T and W never wait, whatever VARNEL_LOCK_WAIT
  // Faults of the close, which only a kill inside it shows.
  kRewriteInPlace,          // truncates the file and writes it again
  kCommitRecordBeforeData,  // names the new file before writing its records
  // Faults of opens side by side.
  kReaderSeesLaterCommit,  // R takes no lock and reads the file anew at the
                           // start of every traversal
  kReaderSeesUncommitted,  // R takes no lock; T and W write every change
                           // to the file at once
  kWritersOverlap,         // T and W share the lock, as R does
  kReaderTableByName,      // R registers beside the name it was given and
                           // reads its file anew at each traversal; a
                           // writer that finds no reader beside its own
                           // name rewrites the file in place
  // Faults of durability, which only a power cut shows.
  kRenameBeforeSync,      // no sync of the new file before its rename
  kNoFolderSync,          // no sync of the folder after the rename
  kSyncWrongDescriptor,   // syncs the lock file instead of the new file
  kSyncedRewriteInPlace,  // truncates the file, writes it again and syncs
                          // it and its folder
  kLaterCommitsInMemory,  // makes its first commit durable, then keeps every
                          // later one in this process's memory only
  // Allowed.
  kOtherOrder,               // key[1] descending, then key[0] as unsigned
  kOtherFailureValues,       // every failure returns its status negated
  kAddReplaces,              // an add of a stored key replaces its data
  kTraversalFromDescriptor,  // `first` 0 steps on from the record the last
                             // step returned, ignoring the key buffer
  kReadersBesideWriter,      // R takes no lock: it reads its records whole
                             // at its open, the last commit
  kDurable,  // writes the new file, syncs it, renames it into place and
             // syncs the folder
  // Keeps its records in VARNEL_DOUBLE_STATE_DIR, as a store on a server
  // does: the file at the path is a marker that names them, written by the
  // T open that finds none, so a copy of the folder names the same records.
  kStateOutsideFolder,
};

constexpr std::pair<const char*, Variant> kVariantNames[] = {
    {"", Variant::kSound},
    {"subtracting-compare", Variant::kSubtractingCompare},
    {"data-in-32-bits", Variant::kDataIn32Bits},
    {"truncate-keeps-records", Variant::kTruncateKeepsRecords},
    {"truncate-alone-writes-nothing", Variant::kTruncateAloneWritesNothing},
    {"deletes-past-100-lost", Variant::kDeletesPast100Lost},
    {"read-accepts-change", Variant::kReadAcceptsChange},
    {"close-writes-nothing", Variant::kCloseWritesNothing},
    {"traversal-loses-place-after-delete", Variant::kTraversalLosesPlace},
    {"lock-wait-ignored", Variant::kLockWaitIgnored},
    {"rewrite-in-place", Variant::kRewriteInPlace},
    {"commit-record-before-data", Variant::kCommitRecordBeforeData},
    {"reader-sees-later-commit", Variant::kReaderSeesLaterCommit},
    {"reader-sees-uncommitted", Variant::kReaderSeesUncommitted},
    {"writers-overlap", Variant::kWritersOverlap},
    {"reader-table-by-name", Variant::kReaderTableByName},
    {"rename-before-sync", Variant::kRenameBeforeSync},
    {"no-folder-sync", Variant::kNoFolderSync},
    {"sync-wrong-descriptor", Variant::kSyncWrongDescriptor},
    {"synced-rewrite-in-place", Variant::kSyncedRewriteInPlace},
    {"later-commits-in-memory", Variant::kLaterCommitsInMemory},
    {"other-order", Variant::kOtherOrder},
    {"other-failure-values", Variant::kOtherFailureValues},
    {"add-replaces", Variant::kAddReplaces},
    {"traversal-from-descriptor", Variant::kTraversalFromDescriptor},
    {"readers-beside-writer", Variant::kReadersBesideWriter},
    {"durable", Variant::kDurable},
    {"state-outside-folder", Variant::kStateOutsideFolder},
};

Variant ReadVariant() {
  const char* name = std::getenv("VARNEL_DOUBLE_VARIANT");
  if (!name) return Variant::kSound;
  for (const auto& [known, variant] : kVariantNames) {
    if (std::strcmp(name, known) == 0) return variant;
  }
  std::fprintf(stderr, "file_store: unknown VARNEL_DOUBLE_VARIANT \"%s\"\n",
               name);
  std::abort();
}

// Read once as the store is loaded: every comparison asks for it, and a
// guarded function-local static costs a tenth of a million-record run.
const Variant kActive = ReadVariant();

bool Is(Variant variant) { return kActive == variant; }

std::chrono::microseconds ReadPause() {
  const char* text = std::getenv("VARNEL_DOUBLE_PAUSE_US");
  if (!text) return std::chrono::microseconds{0};
  char* end = nullptr;
  long long pause = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || pause < 0) {
    std::fprintf(stderr, "file_store: bad VARNEL_DOUBLE_PAUSE_US \"%s\"\n",
                 text);
    std::abort();
  }
  return std::chrono::microseconds{pause};
}

const std::chrono::microseconds kPause = ReadPause();

int Fail(int status) {
  return Is(Variant::kOtherFailureValues) ? -status : status;
}

using Key = std::array<int32_t, 2>;
using Data = std::array<int64_t, 2>;

int Sign(int64_t value) { return (value > 0) - (value < 0); }

// The sign of a against b in the variant's order.
int Compare(const Key& a, const Key& b) {
  if (Is(Variant::kSubtractingCompare)) {
    // The subtraction wraps as 32-bit hardware would.
    auto minus = [](int32_t x, int32_t y) {
      return static_cast<int32_t>(static_cast<uint32_t>(x) -
                                  static_cast<uint32_t>(y));
    };
    int32_t high = minus(a[0], b[0]);
    return Sign(high != 0 ? high : minus(a[1], b[1]));
  }
  if (Is(Variant::kOtherOrder)) {
    if (a[1] != b[1]) return a[1] > b[1] ? -1 : 1;
    return Sign(int64_t(uint32_t(a[0])) - int64_t(uint32_t(b[0])));
  }
  return a < b ? -1 : b < a ? 1 : 0;
}

struct Before {
  bool operator()(const Key& a, const Key& b) const {
    return Compare(a, b) < 0;
  }
};

using Records = std::map<Key, Data, Before>;

struct Open {
  std::string path;
  int mode;
  int lockFd;
  Records records;
  Records::iterator position;  // the last record a step returned
  bool positioned = false;
  int fileFd = -1;  // what an R open of reader-table-by-name reads
  // Whether a change call has succeeded since the open.
  bool changed = false;
  // deletes-past-100-lost: the deletes so far, and what the close writes back.
  size_t deletes = 0;
  Records undeleted;
};

bool ReadersTakeNoLock() {
  return Is(Variant::kReadersBesideWriter) ||
         Is(Variant::kReaderSeesLaterCommit) ||
         Is(Variant::kReaderSeesUncommitted) || Is(Variant::kReaderTableByName);
}

// Where reader-table-by-name's readers register: found by name, so a reader
// and a writer that name one file differently never meet there.
std::string ReaderTablePath(const std::string& path) {
  return path + ".readers";
}

// How long a writer waits for the lock: none, a time, or without end.
struct LockWait {
  bool forever = false;
  std::chrono::milliseconds time{0};
};

// What VARNEL_LOCK_WAIT asks for; false for a value that is no wait.
bool ReadLockWait(LockWait* wait) {
  *wait = LockWait{};
  const char* text = std::getenv("VARNEL_LOCK_WAIT");
  if (!text || Is(Variant::kLockWaitIgnored)) return true;
  if (std::strcmp(text, "forever") == 0) {
    wait->forever = true;
    return true;
  }
  char* end = nullptr;
  long long milliseconds = std::strtoll(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0') return false;
  wait->time = std::chrono::milliseconds(milliseconds);
  return true;
}

// A double's wait for a flock: tried again every millisecond until the
// time is up, or blocked in the kernel without end.
bool FlockWithin(int fd, int kind, const LockWait& wait) {
  if (wait.forever) return flock(fd, kind) == 0;
  const auto until = std::chrono::steady_clock::now() + wait.time;
  while (flock(fd, kind | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes `kind` of flock on the file at `lockPath`, waiting for a conflict
// up to `wait`; the lock dies with the process that held it.
int TakeFileLock(const std::string& lockPath, int kind, int* fd,
                 const LockWait& wait = {}) {
  *fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (*fd < 0) return Fail(VRN_IO_ERROR);
  if (FlockWithin(*fd, kind, wait)) return VRN_OK;
  ::close(*fd);
  *fd = -1;
  return Fail(VRN_LOCKED);
}

// T and W take a lock file beside the database exclusively, waiting as
// VARNEL_LOCK_WAIT asks, R shares it without waiting.
int Lock(const std::string& path, int mode, int* fd) {
  *fd = -1;
  if (mode == VRN_MODE_READ && Is(Variant::kReaderTableByName)) {
    return TakeFileLock(ReaderTablePath(path), LOCK_SH, fd);
  }
  if (mode == VRN_MODE_READ && ReadersTakeNoLock()) return VRN_OK;
  if (mode == VRN_MODE_READ) return TakeFileLock(path + ".lock", LOCK_SH, fd);
  LockWait wait;
  if (!ReadLockWait(&wait)) return Fail(VRN_BAD_ARGUMENT);
  int kind = Is(Variant::kWritersOverlap) ? LOCK_SH : LOCK_EX;
  return TakeFileLock(path + ".lock", kind, fd, wait);
}

// What close-writes-nothing keeps instead of a file, by path.
std::map<std::string, Records>& Memory() {
  static std::map<std::string, Records> memory;
  return memory;
}

constexpr char kMagic[] = "varnel file double 1\n";
constexpr size_t kMagicSize = sizeof kMagic - 1;
constexpr size_t kRecordSize = sizeof(Key) + sizeof(Data);

int Parse(const std::string& bytes, Records* records) {
  if (bytes.size() < kMagicSize || bytes.compare(0, kMagicSize, kMagic) != 0 ||
      (bytes.size() - kMagicSize) % kRecordSize != 0) {
    return Fail(VRN_CORRUPT);
  }
  for (size_t at = kMagicSize; at < bytes.size(); at += kRecordSize) {
    Key key;
    Data data;
    std::memcpy(key.data(), &bytes[at], sizeof key);
    std::memcpy(data.data(), &bytes[at + sizeof key], sizeof data);
    // Saved in the map's own order, so each record goes at the end.
    records->emplace_hint(records->end(), key, data);
  }
  return VRN_OK;
}

bool KeepsInMemory() {
  return Is(Variant::kCloseWritesNothing) || Is(Variant::kLaterCommitsInMemory);
}

int Load(const std::string& path, Records* records) {
  if (KeepsInMemory() && Memory().contains(path)) {
    *records = Memory()[path];
    return VRN_OK;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(VRN_NO_FILE);
  std::ostringstream whole;
  whole << in.rdbuf();
  return Parse(std::move(whole).str(), records);
}

// Reads the file open at `fd` whole, from its start, whatever has been
// written to it since it was opened.
int LoadDescriptor(int fd, Records* records) {
  std::string bytes;
  char piece[64 * 1024];
  while (true) {
    ssize_t got = ::pread(fd, piece, sizeof piece, off_t(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(VRN_IO_ERROR);
    if (got == 0) return Parse(bytes, records);
    bytes.append(piece, size_t(got));
  }
}

// Writes `bytes` at the end of the open file `fd`, in pieces of the size a
// store would write, so that a kill can land between them.
int WriteAll(int fd, std::string_view bytes) {
  constexpr size_t kPiece = 64 * 1024;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), std::min(kPiece, bytes.size()));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Fail(VRN_IO_ERROR);
    bytes.remove_prefix(static_cast<size_t>(written));
    if (!bytes.empty() && kPause.count() > 0)
      std::this_thread::sleep_for(kPause);
  }
  return VRN_OK;
}

// Whether the close syncs: the durable store, and the faults of durability,
// so that each of those differs from it in one step. The faults of the close
// sync nothing, as the sound store: the kill tests time their kills by it.
bool Syncs() {
  return Is(Variant::kDurable) || Is(Variant::kRenameBeforeSync) ||
         Is(Variant::kNoFolderSync) || Is(Variant::kSyncWrongDescriptor) ||
         Is(Variant::kLaterCommitsInMemory) ||
         Is(Variant::kSyncedRewriteInPlace);
}

// Writes `bytes` to `path`: a new file, or the end of the one there. With
// `sync`, syncs it before closing it, or, in sync-wrong-descriptor, the
// descriptor `other`.
int WriteFile(const std::string& path, std::string_view bytes, int flags,
              bool sync, int other) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return Fail(VRN_IO_ERROR);
  int rc = WriteAll(fd, bytes);
  int syncFd = Is(Variant::kSyncWrongDescriptor) ? other : fd;
  if (rc == VRN_OK && sync && ::fsync(syncFd) != 0) rc = Fail(VRN_IO_ERROR);
  if (::close(fd) != 0 && rc == VRN_OK) rc = Fail(VRN_IO_ERROR);
  return rc;
}

// Makes the names in the folder of `path` durable.
int SyncFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(VRN_IO_ERROR);
  int rc = ::fsync(fd) == 0 ? int{VRN_OK} : Fail(VRN_IO_ERROR);
  ::close(fd);
  return rc;
}

// Gives the new file its name; a store that syncs makes the name durable.
int Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(VRN_IO_ERROR);
  if (Syncs() && !Is(Variant::kNoFolderSync)) return SyncFolder(to);
  return VRN_OK;
}

std::string RecordBytes(const Records& records) {
  std::string bytes;
  bytes.reserve(records.size() * kRecordSize);
  for (const auto& [key, data] : records) {
    bytes.append(reinterpret_cast<const char*>(key.data()), sizeof key);
    bytes.append(reinterpret_cast<const char*>(data.data()), sizeof data);
  }
  return bytes;
}

// Written beside the file and renamed over it, so a reader never meets half
// a file and one that holds the old file keeps it; the rename is the commit.
int SaveBeside(const std::string& path, std::string_view bytes, int lockFd) {
  const std::string temporary = path + ".tmp";
  bool syncBeforeRename = Syncs() && !Is(Variant::kRenameBeforeSync);
  int rc = WriteFile(temporary, bytes, O_TRUNC, syncBeforeRename, lockFd);
  if (rc != VRN_OK) return rc;
  return Rename(temporary, path);
}

// reader-table-by-name: with no reader registered beside `path`, the file is
// rewritten in place, under the readers of any other name. The table is held
// meanwhile, so that no reader of this name registers halfway.
int SaveByReaderTable(const std::string& path, std::string_view bytes,
                      int lockFd) {
  int tableFd = -1;
  int rc = TakeFileLock(ReaderTablePath(path), LOCK_EX, &tableFd);
  if (rc == Fail(VRN_LOCKED)) return SaveBeside(path, bytes, lockFd);
  if (rc != VRN_OK) return rc;
  rc = WriteFile(path, bytes, O_TRUNC, false, lockFd);
  ::close(tableFd);
  return rc;
}

// The sound store syncs nothing: a kill keeps what reached the operating
// system, and these are test files. `lockFd` is the open's lock file, the
// wrong descriptor that sync-wrong-descriptor syncs.
int Save(const std::string& path, const Records& records, int lockFd) {
  static int commits = 0;
  bool later = ++commits > 1;
  if (Is(Variant::kCloseWritesNothing) ||
      (later && Is(Variant::kLaterCommitsInMemory))) {
    Memory()[path] = records;
    return VRN_OK;
  }
  const std::string magic(kMagic, kMagicSize);
  const std::string body = RecordBytes(records);
  if (Is(Variant::kRewriteInPlace)) {
    return WriteFile(path, magic + body, O_TRUNC, false, lockFd);
  }
  if (Is(Variant::kSyncedRewriteInPlace)) {
    int rc = WriteFile(path, magic + body, O_TRUNC, true, lockFd);
    return rc == VRN_OK ? SyncFolder(path) : rc;
  }
  if (Is(Variant::kReaderTableByName)) {
    return SaveByReaderTable(path, magic + body, lockFd);
  }
  const std::string temporary = path + ".tmp";
  if (Is(Variant::kCommitRecordBeforeData)) {
    int rc = WriteFile(temporary, magic, O_TRUNC, false, lockFd);
    if (rc != VRN_OK) return rc;
    rc = Rename(temporary, path);
    if (rc != VRN_OK) return rc;
    return WriteFile(path, body, O_APPEND, false, lockFd);
  }
  return SaveBeside(path, magic + body, lockFd);
}

Open* OpenOf(VrnDatabase* db) { return static_cast<Open*>(db->state); }

Data Stored(const int64_t data[2]) {
  if (Is(Variant::kDataIn32Bits)) {
    return {static_cast<int32_t>(data[0]), static_cast<int32_t>(data[1])};
  }
  return {data[0], data[1]};
}

bool ReadersRereadAtTraversal() {
  return Is(Variant::kReaderSeesLaterCommit) || Is(Variant::kReaderTableByName);
}

// What an R open that rereads reads at each traversal: the file its name
// has now, or in reader-table-by-name the file it opened, as a store reads
// its pages on demand.
int Reload(Open& open) {
  open.records.clear();
  open.positioned = false;
  if (open.fileFd >= 0) return LoadDescriptor(open.fileFd, &open.records);
  return Load(open.path, &open.records);
}

int OpenForRereading(Open& open) {
  open.fileFd = ::open(open.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (open.fileFd < 0) return Fail(VRN_NO_FILE);
  return Reload(open);
}

void Release(Open* open) {
  if (open->lockFd >= 0) ::close(open->lockFd);
  if (open->fileFd >= 0) ::close(open->fileFd);
  delete open;
}

// Checks the descriptor and the pointers, then runs `call` on the open
// database; `change` calls are refused in R.
template <typename Call>
int WithOpen(VrnDatabase* db, bool pointersGiven, bool change, Call call) {
  if (!db) return Fail(VRN_BAD_ARGUMENT);
  Open* open = OpenOf(db);
  if (!open) return Fail(VRN_NOT_OPEN);
  if (!pointersGiven) return Fail(VRN_BAD_ARGUMENT);
  if (change && open->mode == VRN_MODE_READ &&
      !Is(Variant::kReadAcceptsChange)) {
    return Fail(VRN_READ_ONLY);
  }
  int rc = call(*open);
  if (rc == VRN_OK && change) open->changed = true;
  if (rc == VRN_OK && change && Is(Variant::kReaderSeesUncommitted)) {
    rc = Save(open->path, open->records, open->lockFd);
  }
  return rc;
}

// Where a step lands, or end() when it goes past the last record.
Records::iterator Landing(Open& open, const Key& from, bool first,
                          bool ascending) {
  Records& records = open.records;
  if (!first && Is(Variant::kTraversalFromDescriptor)) {
    if (!open.positioned) return records.end();
    if (ascending) return std::next(open.position);
    return open.position == records.begin() ? records.end()
                                            : std::prev(open.position);
  }
  if (Is(Variant::kTraversalLosesPlace) && !records.contains(from)) {
    first = true;
  }
  if (ascending) return first ? records.begin() : records.upper_bound(from);
  auto it = first ? records.end() : records.lower_bound(from);
  return it == records.begin() ? records.end() : std::prev(it);
}

int Step(VrnDatabase* db, int32_t key[2], int64_t data[2], int first,
         bool ascending) {
  return WithOpen(db, key && data, false, [&](Open& open) {
    if (first && open.mode == VRN_MODE_READ && ReadersRereadAtTraversal()) {
      int rc = Reload(open);
      if (rc != VRN_OK) return rc;
    }
    auto it = Landing(open, {key[0], key[1]}, first != 0, ascending);
    if (it == open.records.end()) return Fail(VRN_NO_MORE);
    open.position = it;
    open.positioned = true;
    key[0] = it->first[0];
    key[1] = it->first[1];
    data[0] = it->second[0];
    data[1] = it->second[1];
    return int{VRN_OK};
  });
}

// Whether the close of `open` writes its records.
bool Saves(const Open& open) {
  if (open.mode == VRN_MODE_READ) return false;
  return !(Is(Variant::kTruncateAloneWritesNothing) &&
           open.mode == VRN_MODE_TRUNCATE && !open.changed);
}

constexpr char kMarker[] = "varnel file double marker ";

// state-outside-folder: where the records of the marker at `path` live, or
// for a T open that finds no marker there, of a new one that it writes.
int StatePath(const std::string& path, int mode, std::string* state) {
  const char* folder = std::getenv("VARNEL_DOUBLE_STATE_DIR");
  if (!folder) {
    std::fprintf(stderr, "file_store: state-outside-folder needs "
                         "VARNEL_DOUBLE_STATE_DIR\n");
    std::abort();
  }
  std::string marker;
  std::ifstream in(path, std::ios::binary);
  const bool found = in && std::getline(in, marker) &&
                     marker.starts_with(kMarker);
  if (!found && mode != VRN_MODE_TRUNCATE) {
    return Fail(in ? VRN_CORRUPT : VRN_NO_FILE);
  }
  if (!found) {
    static int made = 0;
    marker = kMarker + std::to_string(getpid()) + "-" +
             std::to_string(std::chrono::system_clock::now()
                                .time_since_epoch().count()) +
             "-" + std::to_string(++made);
    int rc = WriteFile(path, marker + "\n", O_TRUNC, false, -1);
    if (rc != VRN_OK) return rc;
  }
  *state = std::string(folder) + "/" + marker.substr(sizeof kMarker - 1);
  return VRN_OK;
}

int ParseMode(int mode) {
  return mode == VRN_MODE_TRUNCATE || mode == VRN_MODE_READ ||
                 mode == VRN_MODE_WRITE
             ? VRN_OK
             : Fail(VRN_BAD_ARGUMENT);
}

}  // namespace

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int, int, int, int,
            int, int, int) {
  if (!db || !fileName || db->state) return Fail(VRN_BAD_ARGUMENT);
  int rc = ParseMode(mode);
  if (rc != VRN_OK) return rc;
  std::string path = fileName;
  if (Is(Variant::kStateOutsideFolder)) rc = StatePath(fileName, mode, &path);
  if (rc != VRN_OK) return rc;
  fileName = path.c_str();
  int lockFd = -1;
  rc = Lock(fileName, mode, &lockFd);
  if (rc != VRN_OK) return rc;
  auto open =
      new Open{fileName, mode, lockFd, Records{}, {}, false, -1, false, 0, {}};
  if (mode == VRN_MODE_READ && Is(Variant::kReaderTableByName)) {
    rc = OpenForRereading(*open);
  } else if (mode != VRN_MODE_TRUNCATE) {
    rc = Load(fileName, &open->records);
  } else if (Is(Variant::kTruncateKeepsRecords)) {
    Load(fileName, &open->records);
  } else if (Is(Variant::kReaderSeesUncommitted)) {
    rc = Save(fileName, open->records, lockFd);
  }
  if (rc != VRN_OK) {
    Release(open);
    return rc;
  }
  db->state = open;
  return VRN_OK;
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2], const int64_t data[2]) {
  return WithOpen(db, key && data, true, [&](Open& open) {
    auto [it, added] = open.records.emplace(Key{key[0], key[1]}, Stored(data));
    if (added) return int{VRN_OK};
    if (!Is(Variant::kAddReplaces)) return Fail(VRN_EXISTS);
    it->second = Stored(data);
    return int{VRN_OK};
  });
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  return WithOpen(db, key && data, false, [&](Open& open) {
    auto it = open.records.find({key[0], key[1]});
    if (it == open.records.end()) return Fail(VRN_NOT_FOUND);
    data[0] = it->second[0];
    data[1] = it->second[1];
    return int{VRN_OK};
  });
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  return WithOpen(db, key && data, true, [&](Open& open) {
    auto it = open.records.find({key[0], key[1]});
    if (it == open.records.end()) return Fail(VRN_NOT_FOUND);
    it->second = Stored(data);
    return int{VRN_OK};
  });
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  return WithOpen(db, key != nullptr, true, [&](Open& open) {
    auto it = open.records.find({key[0], key[1]});
    if (it == open.records.end()) return Fail(VRN_NOT_FOUND);
    if (open.positioned && open.position == it) open.positioned = false;
    if (Is(Variant::kDeletesPast100Lost) && ++open.deletes > 100) {
      open.undeleted.insert(*it);
    }
    open.records.erase(it);
    return int{VRN_OK};
  });
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return Step(db, key, data, first, true);
}

int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return Step(db, key, data, first, false);
}

int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]) {
  return WithOpen(db, result && a && b, false, [&](Open&) {
    *result = Compare({a[0], a[1]}, {b[0], b[1]});
    return int{VRN_OK};
  });
}

int VrnVerifyContents(VrnDatabase* db, int) {
  return WithOpen(db, true, false, [](Open&) { return int{VRN_OK}; });
}

int VrnClose(VrnDatabase* db) {
  if (!db) return Fail(VRN_BAD_ARGUMENT);
  Open* open = OpenOf(db);
  if (!open) return Fail(VRN_NOT_OPEN);
  db->state = nullptr;
  // Overlapping writers lose a commit only when one opens while another is
  // between its open and its save: the pause widens that window, so that a
  // loaded machine that runs the writers one after another still overlaps them.
  if (Is(Variant::kWritersOverlap) && open->mode != VRN_MODE_READ &&
      kPause.count() > 0)
    std::this_thread::sleep_for(kPause);
  // deletes-past-100-lost: what the late deletes took out comes back,
  // unless added again.
  open->records.insert(open->undeleted.begin(), open->undeleted.end());
  int rc = Saves(*open) ? Save(open->path, open->records, open->lockFd)
                        : int{VRN_OK};
  Release(open);
  return rc;
}

}  // extern "C"
