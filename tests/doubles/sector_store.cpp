// A store on one file for the tests of varnel-powercut: an open reads the
// latest commit whole, a T or W close writes one. Each variant commits by
// its own pattern of writes and syncs, sound or broken under a power cut;
// the environment picks one per process:
//
//   VARNEL_DOUBLE_VARIANT  a name below; an unknown or missing name aborts
//                          the process, so a misspelt variant never passes.
//
// The first commit makes the file: it sizes the file for its layout, writes
// the commit, syncs the file and then its folder. Every later commit:
//
//   checksummed-slots   writes slot (commit % 2) whole, one pwrite of 16
//                       sectors, and syncs; a slot counts when its checksum
//                       holds, the highest stamp wins (sound)
//   stamp-ends          the same, a slot counting when the stamps in its
//                       first and last sectors agree (a scattered tear breaks
//                       it)
//   checked-log         appends one 512-byte block with a checksum and syncs;
//                       the last block whose checksum holds wins (sound)
//   unchecked-log       the same, the last block winning unchecked (a size
//                       grown over zeros breaks it)
//   dsync-slots         checksummed slots written through O_DSYNC, no other
//                       sync (sound)
//   dsync-in-place      one checksummed copy, rewritten in place through
//                       O_DSYNC (a tear while the write is under way breaks
//                       it)
//   range-synced-slots  checksummed slots in the sized file, each made
//                       durable by sync_file_range (sound)
//   range-synced-log    the checked log, each block made durable by
//                       sync_file_range (its size never is)
//   header-after-body   two one-sector slots: writes the records into the
//                       slot, then the stamp and count at its start, then
//                       syncs; no checksum (sound: one sector goes to the
//                       disk whole)
//   mapped-slots        checksummed slots written through a shared mapping,
//                       then msync of the slot (sound)
//   mapped-wrong-slot   the same, with msync of the other slot (the commit
//                       is never durable)
//   parent-named-folder checksummed slots, the folder opened for its sync as
//                       ../<its name> (sound)
//   canonical-path      checksummed slots, every path made absolute through
//                       realpath first, as under a symlinked TMPDIR (sound)

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "varnel.h"

namespace {

enum class Variant {
  kChecksummedSlots,
  kStampEnds,
  kCheckedLog,
  kUncheckedLog,
  kDsyncSlots,
  kDsyncInPlace,
  kRangeSyncedSlots,
  kRangeSyncedLog,
  kHeaderAfterBody,
  kMappedSlots,
  kMappedWrongSlot,
  kParentNamedFolder,
  kCanonicalPath,
};

constexpr std::pair<const char*, Variant> kVariantNames[] = {
    {"checksummed-slots", Variant::kChecksummedSlots},
    {"stamp-ends", Variant::kStampEnds},
    {"checked-log", Variant::kCheckedLog},
    {"unchecked-log", Variant::kUncheckedLog},
    {"dsync-slots", Variant::kDsyncSlots},
    {"dsync-in-place", Variant::kDsyncInPlace},
    {"range-synced-slots", Variant::kRangeSyncedSlots},
    {"range-synced-log", Variant::kRangeSyncedLog},
    {"header-after-body", Variant::kHeaderAfterBody},
    {"mapped-slots", Variant::kMappedSlots},
    {"mapped-wrong-slot", Variant::kMappedWrongSlot},
    {"parent-named-folder", Variant::kParentNamedFolder},
    {"canonical-path", Variant::kCanonicalPath},
};

Variant ReadVariant() {
  const char* name = std::getenv("VARNEL_DOUBLE_VARIANT");
  for (const auto& [known, variant] : kVariantNames) {
    if (name && std::strcmp(name, known) == 0) return variant;
  }
  std::fprintf(stderr, "sector_store: unknown VARNEL_DOUBLE_VARIANT \"%s\"\n",
               name ? name : "(unset)");
  std::abort();
}

const Variant kActive = ReadVariant();

bool Is(Variant variant) { return kActive == variant; }

using Key = std::array<int32_t, 2>;
using Data = std::array<int64_t, 2>;
using Records = std::map<Key, Data>;

// The three layouts: two slots of 16 sectors, or one; a log of one-sector
// blocks; two one-sector slots.
enum class Layout { kSlots, kOneCopy, kLog, kSectorSlots };

Layout LayoutOf() {
  if (Is(Variant::kDsyncInPlace)) return Layout::kOneCopy;
  if (Is(Variant::kCheckedLog) || Is(Variant::kUncheckedLog) ||
      Is(Variant::kRangeSyncedLog))
    return Layout::kLog;
  if (Is(Variant::kHeaderAfterBody)) return Layout::kSectorSlots;
  return Layout::kSlots;
}

const Layout kLayout = LayoutOf();

constexpr size_t kSector = 512;
constexpr size_t kRecordSize = sizeof(Key) + sizeof(Data);

// A commit of one sector: stamp (8 bytes), checksum (8), count (4), records
// (24 each). In a commit of 16 sectors the records start at the second
// sector and the count and the stamp again end the last, so that a tear
// that keeps both ends keeps none of the records. A sector slot holds stamp
// and count at 0 and its records from byte 16.
size_t CommitSize() {
  return kLayout == Layout::kSlots || kLayout == Layout::kOneCopy ? 16 * kSector
                                                                  : kSector;
}
bool Spread() { return CommitSize() > kSector; }
size_t RecordsAt() { return Spread() ? kSector : 20; }
size_t CountAt() { return Spread() ? CommitSize() - 16 : 16; }
constexpr size_t kSectorRecordsAt = 16;

size_t Capacity() {
  size_t end = Spread() ? CountAt() : CommitSize();
  return (end - RecordsAt()) / kRecordSize;
}

uint64_t Checksum(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) hash = (hash ^ uint8_t(c)) * 1099511628211ull;
  return hash | 1;  // never 0, which zeros would match
}

uint64_t Get64(const std::string& bytes, size_t at) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
void Put(std::string& bytes, size_t at, const void* value, size_t size) {
  std::memcpy(bytes.data() + at, value, size);
}

std::string RecordBytes(const Records& records) {
  std::string bytes;
  for (const auto& [key, data] : records) {
    bytes.append(reinterpret_cast<const char*>(key.data()), sizeof key);
    bytes.append(reinterpret_cast<const char*>(data.data()), sizeof data);
  }
  return bytes;
}

bool ParseRecords(const std::string& bytes, size_t at, uint32_t count,
                  Records* records) {
  if (count > Capacity()) return false;
  records->clear();
  for (uint32_t n = 0; n < count; ++n, at += kRecordSize) {
    Key key;
    Data data;
    std::memcpy(key.data(), bytes.data() + at, sizeof key);
    std::memcpy(data.data(), bytes.data() + at + sizeof key, sizeof data);
    (*records)[key] = data;
  }
  return true;
}

// One commit's bytes in the slot or block layout.
std::string CommitBytes(uint64_t stamp, const Records& records) {
  std::string commit(CommitSize(), '\0');
  uint32_t count = uint32_t(records.size());
  Put(commit, 0, &stamp, sizeof stamp);
  Put(commit, CountAt(), &count, sizeof count);
  std::string body = RecordBytes(records);
  Put(commit, RecordsAt(), body.data(), body.size());
  if (Spread()) Put(commit, CommitSize() - 8, &stamp, 8);
  uint64_t sum = Checksum(std::string_view(commit).substr(16));
  Put(commit, 8, &sum, sizeof sum);
  return commit;
}

// The stamp of the commit at `at`, 0 when it does not count.
uint64_t ValidStamp(const std::string& file, size_t at) {
  if (at + CommitSize() > file.size()) return 0;
  uint64_t stamp = Get64(file, at);
  if (Is(Variant::kUncheckedLog)) return at + CommitSize() == file.size();
  if (Is(Variant::kStampEnds))
    return Get64(file, at + CommitSize() - 8) == stamp ? stamp : 0;
  std::string_view covered =
      std::string_view(file).substr(at + 16, CommitSize() - 16);
  return Get64(file, at + 8) == Checksum(covered) ? stamp : 0;
}

// The winning commit of a slot or log file: its place, or SIZE_MAX.
size_t Winner(const std::string& file, uint64_t* stamp) {
  size_t best = SIZE_MAX;
  *stamp = 0;
  for (size_t at = 0; at + CommitSize() <= file.size(); at += CommitSize()) {
    uint64_t found = ValidStamp(file, at);
    if (found != 0 && found >= *stamp) {
      best = at;
      *stamp = found;
    }
  }
  return best;
}

int ParseSectorSlots(const std::string& file, uint64_t* stamp,
                     Records* records) {
  if (file.size() != 2 * kSector) return VRN_CORRUPT;
  size_t at = Get64(file, 0) >= Get64(file, kSector) ? 0 : kSector;
  *stamp = Get64(file, at);
  if (*stamp == 0) return VRN_CORRUPT;
  return ParseRecords(file, at + kSectorRecordsAt, Get32(file, at + 8), records)
             ? VRN_OK
             : VRN_CORRUPT;
}

int Parse(const std::string& file, uint64_t* stamp, Records* records) {
  if (kLayout == Layout::kSectorSlots)
    return ParseSectorSlots(file, stamp, records);
  size_t at = Winner(file, stamp);
  if (at == SIZE_MAX) return VRN_CORRUPT;
  return ParseRecords(file, at + RecordsAt(), Get32(file, at + CountAt()),
                      records)
             ? VRN_OK
             : VRN_CORRUPT;
}

int ReadFile(const char* path, std::string* bytes) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return VRN_NO_FILE;
  char piece[64 * 1024];
  ssize_t got;
  while ((got = ::read(fd, piece, sizeof piece)) > 0)
    bytes->append(piece, size_t(got));
  ::close(fd);
  return got == 0 ? VRN_OK : VRN_IO_ERROR;
}

bool WriteAt(int fd, const std::string& bytes, size_t at) {
  return ::pwrite(fd, bytes.data(), bytes.size(), off_t(at)) ==
         ssize_t(bytes.size());
}

// The working folder, as canonical-path and parent-named-folder spell it.
std::string FolderPath() {
  char* real = ::realpath(".", nullptr);
  if (!real) return ".";
  std::string path = real;
  std::free(real);
  if (Is(Variant::kCanonicalPath)) return path;
  if (Is(Variant::kParentNamedFolder))
    return "../" + path.substr(path.rfind('/') + 1);
  return ".";
}

std::string FilePath(const char* fileName) {
  return Is(Variant::kCanonicalPath) ? FolderPath() + "/" + fileName
                                     : std::string(fileName);
}

int SyncFolder() {
  int fd = ::open(FolderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return VRN_IO_ERROR;
  int rc = ::fsync(fd) == 0 ? VRN_OK : VRN_IO_ERROR;
  ::close(fd);
  return rc;
}

size_t FileSize() {
  switch (kLayout) {
    case Layout::kSlots:
      return 2 * CommitSize();
    case Layout::kOneCopy:
      return CommitSize();
    case Layout::kSectorSlots:
      return 2 * kSector;
    case Layout::kLog:
      return 0;
  }
  return 0;
}

// Where commit `stamp` goes in a file of `size` bytes.
size_t CommitPlace(uint64_t stamp, size_t size) {
  switch (kLayout) {
    case Layout::kSlots:
      return (stamp % 2) * CommitSize();
    case Layout::kSectorSlots:
      return (stamp % 2) * kSector;
    case Layout::kOneCopy:
      return 0;
    case Layout::kLog:
      return size;
  }
  return 0;
}

// header-after-body's commit: the records, then stamp and count before them
// in the same sector.
bool WriteSectorSlot(int fd, uint64_t stamp, const Records& records,
                     size_t at) {
  uint32_t count = uint32_t(records.size());
  std::string header(12, '\0');
  Put(header, 0, &stamp, sizeof stamp);
  Put(header, 8, &count, sizeof count);
  return WriteAt(fd, RecordBytes(records), at + kSectorRecordsAt) &&
         WriteAt(fd, header, at);
}

bool SyncByRange() {
  return Is(Variant::kRangeSyncedSlots) || Is(Variant::kRangeSyncedLog);
}

bool SyncedByWrite() {
  return Is(Variant::kDsyncSlots) || Is(Variant::kDsyncInPlace);
}

bool ThroughMapping() {
  return Is(Variant::kMappedSlots) || Is(Variant::kMappedWrongSlot);
}

// The commit copied into a shared mapping of the file, then one slot synced.
int CommitMapped(int fd, uint64_t stamp, const Records& records) {
  void* map =
      ::mmap(nullptr, FileSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return VRN_IO_ERROR;
  char* bytes = static_cast<char*>(map);
  std::string commit = CommitBytes(stamp, records);
  std::memcpy(bytes + CommitPlace(stamp, 0), commit.data(), commit.size());
  uint64_t synced = Is(Variant::kMappedWrongSlot) ? stamp + 1 : stamp;
  int rc = ::msync(bytes + CommitPlace(synced, 0), CommitSize(), MS_SYNC) == 0
               ? VRN_OK
               : VRN_IO_ERROR;
  if (::munmap(map, FileSize()) != 0 && rc == VRN_OK) rc = VRN_IO_ERROR;
  return rc;
}

// A later commit: its writes, then the variant's sync.
int CommitLater(int fd, uint64_t stamp, const Records& records, size_t size) {
  if (ThroughMapping()) return CommitMapped(fd, stamp, records);
  size_t at = CommitPlace(stamp, size);
  bool written = kLayout == Layout::kSectorSlots
                     ? WriteSectorSlot(fd, stamp, records, at)
                     : WriteAt(fd, CommitBytes(stamp, records), at);
  if (!written) return VRN_IO_ERROR;
  if (SyncedByWrite()) return VRN_OK;
  if (SyncByRange()) {
    constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE |
                               SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER;
    return ::sync_file_range(fd, off_t(at), off_t(CommitSize()), kWait) == 0
               ? VRN_OK
               : VRN_IO_ERROR;
  }
  return ::fsync(fd) == 0 ? VRN_OK : VRN_IO_ERROR;
}

// The first commit: the file sized, the commit written, both synced, then
// the folder that names it.
int CommitFirst(int fd, const Records& records) {
  if (::ftruncate(fd, off_t(FileSize())) != 0) return VRN_IO_ERROR;
  bool written = kLayout == Layout::kSectorSlots
                     ? WriteSectorSlot(fd, 1, records, CommitPlace(1, 0))
                     : WriteAt(fd, CommitBytes(1, records), CommitPlace(1, 0));
  if (!written || ::fsync(fd) != 0) return VRN_IO_ERROR;
  return SyncFolder();
}

struct Open {
  std::string path;
  int mode;
  uint64_t stamp;  // of the commit read, 0 for a new file
  size_t size;     // of the file read
  Records records;
};

int Commit(const Open& open) {
  if (open.records.size() > Capacity()) return VRN_NO_MEMORY;  // no room
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (SyncedByWrite() ? O_DSYNC : 0);
  int fd = ::open(open.path.c_str(), flags, 0644);
  if (fd < 0) return VRN_IO_ERROR;
  int rc = open.stamp == 0
               ? CommitFirst(fd, open.records)
               : CommitLater(fd, open.stamp + 1, open.records, open.size);
  if (::close(fd) != 0 && rc == VRN_OK) rc = VRN_IO_ERROR;
  return rc;
}

Open* OpenOf(VrnDatabase* db) {
  return db ? static_cast<Open*>(db->state) : nullptr;
}

// Runs `call` on the open database; `change` calls are refused in R.
template <typename Call>
int WithOpen(VrnDatabase* db, bool pointersGiven, bool change, Call call) {
  Open* open = OpenOf(db);
  if (!db) return VRN_BAD_ARGUMENT;
  if (!open) return VRN_NOT_OPEN;
  if (!pointersGiven) return VRN_BAD_ARGUMENT;
  if (change && open->mode == VRN_MODE_READ) return VRN_READ_ONLY;
  return call(*open);
}

int Step(VrnDatabase* db, int32_t key[2], int64_t data[2], int first,
         bool ascending) {
  return WithOpen(db, key && data, false, [&](Open& open) {
    Records& records = open.records;
    Key from{key[0], key[1]};
    auto it = ascending ? (first ? records.begin() : records.upper_bound(from))
                        : (first ? records.end() : records.lower_bound(from));
    if (!ascending) it = it == records.begin() ? records.end() : std::prev(it);
    if (it == records.end()) return int{VRN_NO_MORE};
    key[0] = it->first[0];
    key[1] = it->first[1];
    data[0] = it->second[0];
    data[1] = it->second[1];
    return int{VRN_OK};
  });
}

}  // namespace

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int, int, int, int,
            int, int, int) {
  if (!db || !fileName || db->state) return VRN_BAD_ARGUMENT;
  if (mode != VRN_MODE_TRUNCATE && mode != VRN_MODE_READ &&
      mode != VRN_MODE_WRITE)
    return VRN_BAD_ARGUMENT;
  auto open = new Open{FilePath(fileName), mode, 0, 0, {}};
  std::string file;
  int rc = ReadFile(open->path.c_str(), &file);
  if (rc == VRN_OK) {
    open->size = file.size();
    rc = Parse(file, &open->stamp, &open->records);
  }
  // T empties whatever the file held, or makes it.
  if (mode == VRN_MODE_TRUNCATE && (rc == VRN_OK || rc == VRN_NO_FILE)) {
    open->records.clear();
    rc = VRN_OK;
  }
  if (rc != VRN_OK) {
    delete open;
    return rc;
  }
  db->state = open;
  return VRN_OK;
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2], const int64_t data[2]) {
  return WithOpen(db, key && data, true, [&](Open& open) {
    bool added =
        open.records.emplace(Key{key[0], key[1]}, Data{data[0], data[1]})
            .second;
    return added ? int{VRN_OK} : int{VRN_EXISTS};
  });
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  return WithOpen(db, key && data, false, [&](Open& open) {
    auto it = open.records.find({key[0], key[1]});
    if (it == open.records.end()) return int{VRN_NOT_FOUND};
    data[0] = it->second[0];
    data[1] = it->second[1];
    return int{VRN_OK};
  });
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  return WithOpen(db, key && data, true, [&](Open& open) {
    auto it = open.records.find({key[0], key[1]});
    if (it == open.records.end()) return int{VRN_NOT_FOUND};
    it->second = {data[0], data[1]};
    return int{VRN_OK};
  });
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  return WithOpen(db, key != nullptr, true, [&](Open& open) {
    return open.records.erase({key[0], key[1]}) ? int{VRN_OK}
                                                : int{VRN_NOT_FOUND};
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
    Key x{a[0], a[1]}, y{b[0], b[1]};
    *result = x < y ? -1 : y < x ? 1 : 0;
    return int{VRN_OK};
  });
}

int VrnVerifyContents(VrnDatabase* db, int) {
  return WithOpen(db, true, false, [](Open&) { return int{VRN_OK}; });
}

int VrnClose(VrnDatabase* db) {
  Open* open = OpenOf(db);
  if (!db) return VRN_BAD_ARGUMENT;
  if (!open) return VRN_NOT_OPEN;
  db->state = nullptr;
  int rc = open->mode == VRN_MODE_READ ? VRN_OK : Commit(*open);
  delete open;
  return rc;
}

}  // extern "C"
