// peer_adapter.cpp: the ten entry points of include/varnel.h, once for every
// adapter, on top of the PeerStore that the linked adapter's PeerOpen makes.
//
// The layout integers are accepted and not recorded: a peer has its own file
// format, and the driver passes the same seven integers to every open.

#include "peer_adapter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

namespace varnel_bench {

namespace {

constexpr uint32_t kSignBit = 0x80000000u;

// What the descriptor's `state` points to while a database is open.
struct Session {
  std::unique_ptr<PeerStore> store;
  OpenMode mode = OpenMode::kRead;
  // The traversal steps the peer's cursor only while the caller's key buffer
  // still holds the key that the last step returned, in the same direction;
  // otherwise (first call, a change, another key) it seeks afresh.
  bool positioned = false;
  Direction direction = Direction::kAscending;
  int32_t returnedKey[2] = {0, 0};
};

uint32_t OrderedHalf(int32_t half) {
  return static_cast<uint32_t>(half) ^ kSignBit;
}

int32_t SignedHalf(uint32_t ordered) {
  return static_cast<int32_t>(ordered ^ kSignBit);
}

EncodedKey Encode(const int32_t key[2]) {
  uint64_t ordinal = static_cast<uint64_t>(OrderedHalf(key[0])) << 32 |
                     OrderedHalf(key[1]);
  return EncodedKey::FromOrdinal(ordinal);
}

void Decode(const EncodedKey& encoded, int32_t key[2]) {
  uint64_t ordinal = encoded.Ordinal();
  key[0] = SignedHalf(static_cast<uint32_t>(ordinal >> 32));
  key[1] = SignedHalf(static_cast<uint32_t>(ordinal));
}

EncodedData Encode(const int64_t data[2]) {
  EncodedData encoded;
  std::memcpy(encoded.data(), data, encoded.size());
  return encoded;
}

void Decode(const EncodedData& encoded, int64_t data[2]) {
  std::memcpy(data, encoded.data(), encoded.size());
}

int ParseMode(int mode, OpenMode* parsed) {
  switch (mode) {
    case VRN_MODE_TRUNCATE: *parsed = OpenMode::kTruncate; return VRN_OK;
    case VRN_MODE_READ: *parsed = OpenMode::kRead; return VRN_OK;
    case VRN_MODE_WRITE: *parsed = OpenMode::kWrite; return VRN_OK;
    default: return VRN_BAD_ARGUMENT;
  }
}

Session* SessionOf(VrnDatabase* db) {
  return static_cast<Session*>(db->state);
}

// The peers' libraries may throw (std::bad_alloc at least); none of it may
// cross the C interface.
template <typename Call>
int Guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return VRN_NO_MEMORY;
  } catch (...) {
    return VRN_IO_ERROR;
  }
}

// Checks the descriptor and the pointers of a call, then runs `call` on the
// open session.
template <typename Call>
int WithSession(VrnDatabase* db, bool pointersGiven, Call call) {
  if (!db) return VRN_BAD_ARGUMENT;
  Session* session = SessionOf(db);
  if (!session) return VRN_NOT_OPEN;
  if (!pointersGiven) return VRN_BAD_ARGUMENT;
  return Guarded([&]() -> int { return call(*session); });
}

// As WithSession, for the calls that change records.
template <typename Call>
int WithChange(VrnDatabase* db, bool pointersGiven, Call call) {
  return WithSession(db, pointersGiven, [&](Session& session) -> int {
    if (session.mode == OpenMode::kRead) return VRN_READ_ONLY;
    session.positioned = false;
    return call(*session.store);
  });
}

bool StillHoldsReturnedKey(const Session& session, const int32_t key[2],
                           Direction direction) {
  return session.positioned && session.direction == direction &&
         key[0] == session.returnedKey[0] && key[1] == session.returnedKey[1];
}

int MoveCursor(Session& session, const int32_t key[2], bool first,
               Direction direction, Record* record) {
  PeerStore& store = *session.store;
  if (first) return store.SeekEnd(direction, record);
  if (StillHoldsReturnedKey(session, key, direction)) {
    return store.Step(direction, record);
  }
  return store.SeekBeyond(Encode(key), direction, record);
}

int Traverse(Session& session, int32_t key[2], int64_t data[2], bool first,
             Direction direction) {
  Record record;
  int rc = MoveCursor(session, key, first, direction, &record);
  session.positioned = rc == VRN_OK;
  if (rc != VRN_OK) return rc;
  Decode(record.key, key);
  Decode(record.data, data);
  session.direction = direction;
  session.returnedKey[0] = key[0];
  session.returnedKey[1] = key[1];
  return VRN_OK;
}

int SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return VRN_IO_ERROR;
  int rc = ::fsync(fd) == 0 ? VRN_OK : VRN_IO_ERROR;
  ::close(fd);
  return rc;
}

int CompareSigned(const int32_t a[2], const int32_t b[2]) {
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
  return 0;
}

// T empties whatever the file held. A plain file that the peer refuses as
// not its own holds nothing worth keeping, so it goes and the open is made
// afresh.
int OpenPeer(const char* fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  int rc = Guarded([&] { return PeerOpen(fileName, mode, store); });
  if (rc != VRN_CORRUPT || mode != OpenMode::kTruncate) return rc;
  std::error_code error;
  if (!std::filesystem::is_regular_file(fileName, error)) return rc;
  if (!std::filesystem::remove(fileName, error)) return VRN_IO_ERROR;
  return Guarded([&] { return PeerOpen(fileName, mode, store); });
}

}  // namespace

uint64_t EncodedKey::Ordinal() const {
  uint64_t ordinal = 0;
  for (unsigned char byte : bytes) ordinal = ordinal << 8 | byte;
  return ordinal;
}

EncodedKey EncodedKey::FromOrdinal(uint64_t ordinal) {
  EncodedKey encoded;
  for (size_t i = encoded.bytes.size(); i-- > 0; ordinal >>= 8) {
    encoded.bytes[i] = static_cast<unsigned char>(ordinal & 0xff);
  }
  return encoded;
}

int PeerStore::Verify() {
  Record record;
  int rc = SeekEnd(Direction::kAscending, &record);
  while (rc == VRN_OK) {
    EncodedKey previous = record.key;
    rc = Step(Direction::kAscending, &record);
    if (rc == VRN_OK && !(previous.bytes < record.key.bytes)) {
      return VRN_CORRUPT;
    }
  }
  return rc == VRN_NO_MORE ? VRN_OK : rc;
}

int RequireExisting(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kTruncate) return VRN_OK;
  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) return VRN_IO_ERROR;
  return exists ? VRN_OK : VRN_NO_FILE;
}

int SyncFolderOf(const std::string& path) {
  return SyncFolder(std::filesystem::absolute(path).parent_path().string());
}

int SyncCreated(const std::string& path) {
  std::error_code error;
  bool folder = std::filesystem::is_directory(path, error);
  if (error) return VRN_IO_ERROR;
  int rc = folder ? SyncFolder(path) : VRN_OK;
  if (rc != VRN_OK) return rc;
  return SyncFolderOf(path);
}

}  // namespace varnel_bench

using varnel_bench::Direction;
using varnel_bench::Session;

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int, int, int,
            int, int, int, int) {
  if (!db || !fileName || db->state) return VRN_BAD_ARGUMENT;
  auto session = std::make_unique<Session>();
  int rc = varnel_bench::ParseMode(mode, &session->mode);
  if (rc != VRN_OK) return rc;
  rc = varnel_bench::OpenPeer(fileName, session->mode, &session->store);
  if (rc != VRN_OK) return rc;
  db->state = session.release();
  return VRN_OK;
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2],
                 const int64_t data[2]) {
  return varnel_bench::WithChange(db, key && data, [&](auto& store) -> int {
    return store.Add(varnel_bench::Encode(key), varnel_bench::Encode(data));
  });
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  return varnel_bench::WithSession(db, key && data, [&](Session& session) -> int {
    varnel_bench::EncodedData found;
    int rc = session.store->Get(varnel_bench::Encode(key), &found);
    if (rc != VRN_OK) return rc;
    varnel_bench::Decode(found, data);
    return VRN_OK;
  });
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  return varnel_bench::WithChange(db, key && data, [&](auto& store) -> int {
    return store.Change(varnel_bench::Encode(key), varnel_bench::Encode(data));
  });
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  return varnel_bench::WithChange(db, key != nullptr, [&](auto& store) -> int {
    return store.Delete(varnel_bench::Encode(key));
  });
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return varnel_bench::WithSession(db, key && data, [&](Session& session) -> int {
    return varnel_bench::Traverse(session, key, data, first != 0,
                                  Direction::kAscending);
  });
}

int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return varnel_bench::WithSession(db, key && data, [&](Session& session) -> int {
    return varnel_bench::Traverse(session, key, data, first != 0,
                                  Direction::kDescending);
  });
}

int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]) {
  return varnel_bench::WithSession(db, result && a && b, [&](Session&) -> int {
    *result = varnel_bench::CompareSigned(a, b);
    return VRN_OK;
  });
}

int VrnVerifyContents(VrnDatabase* db, int) {
  return varnel_bench::WithSession(db, true, [&](Session& session) -> int {
    // The walk moves the cursor, so the next traversal step seeks.
    session.positioned = false;
    return session.store->Verify();
  });
}

int VrnClose(VrnDatabase* db) {
  if (!db) return VRN_BAD_ARGUMENT;
  std::unique_ptr<Session> session(varnel_bench::SessionOf(db));
  if (!session) return VRN_NOT_OPEN;
  db->state = nullptr;
  if (session->mode == varnel_bench::OpenMode::kRead) return VRN_OK;
  return varnel_bench::Guarded([&] { return session->store->Commit(); });
}

}  // extern "C"
