// mapfile_adapter.cpp: the plain-file baseline. A std::map that an open reads
// whole from a flat file and a T or W close writes whole back: what a store
// costs that keeps everything in memory and only loads and saves.
//
// The file is the records in ascending key order, each the 8 encoded key
// bytes then the 16 data bytes. Close writes a temporary file beside it,
// syncs it, renames it over the old one and syncs the folder, so a crash
// leaves either the old file or the new one, whole. T and W take an
// exclusive lock on "<file>.lock" beside it, so that two writers never
// overlap (the file itself is replaced at every commit, so it cannot carry
// the lock); R takes none, as the records it read at its open are its own.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "map_store.h"

namespace varnel_bench {

namespace {

constexpr size_t kKeySize = sizeof(EncodedKey::bytes);
constexpr size_t kDataSize = sizeof(EncodedData);
constexpr size_t kRecordSize = kKeySize + kDataSize;

// Owns a file descriptor, closing it on every path.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Closes now, for the writes whose close must be checked.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? VRN_OK : VRN_IO_ERROR;
  }

 private:
  int fd_;
};

int ReadWhole(const std::string& path, std::vector<unsigned char>* bytes) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return errno == ENOENT ? VRN_NO_FILE : VRN_IO_ERROR;
  // The size of the file this descriptor opened: a writer's close may
  // have renamed another over the path since.
  struct stat status;
  if (::fstat(file.fd(), &status) != 0) return VRN_IO_ERROR;
  bytes->resize(size_t(status.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t got = ::read(file.fd(), bytes->data() + done, bytes->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return VRN_IO_ERROR;
    done += static_cast<size_t>(got);
  }
  return VRN_OK;
}

int WriteWhole(int fd, const std::vector<unsigned char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return VRN_IO_ERROR;
    done += static_cast<size_t>(put);
  }
  return VRN_OK;
}

// A file whose size is no whole number of records, or whose keys do not
// ascend, is not one that Save wrote.
int Parse(const std::vector<unsigned char>& bytes, MapRecords* records) {
  if (bytes.size() % kRecordSize != 0) return VRN_CORRUPT;
  for (size_t at = 0; at < bytes.size(); at += kRecordSize) {
    EncodedKey key;
    EncodedData data;
    std::memcpy(key.bytes.data(), &bytes[at], kKeySize);
    std::memcpy(data.data(), &bytes[at + kKeySize], kDataSize);
    uint64_t ordinal = key.Ordinal();
    if (!records->empty() && records->rbegin()->first >= ordinal) {
      return VRN_CORRUPT;
    }
    records->emplace_hint(records->end(), ordinal, data);
  }
  return VRN_OK;
}

std::vector<unsigned char> Serialize(const MapRecords& records) {
  std::vector<unsigned char> bytes(records.size() * kRecordSize);
  size_t at = 0;
  for (const auto& [ordinal, data] : records) {
    EncodedKey key = EncodedKey::FromOrdinal(ordinal);
    std::memcpy(&bytes[at], key.bytes.data(), kKeySize);
    std::memcpy(&bytes[at + kKeySize], data.data(), kDataSize);
    at += kRecordSize;
  }
  return bytes;
}

int Save(const std::string& path, const MapRecords& records) {
  std::string temporary = path + ".tmp";
  FileHandle file(::open(temporary.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.fd() < 0) return VRN_IO_ERROR;
  int rc = WriteWhole(file.fd(), Serialize(records));
  if (rc != VRN_OK) return rc;
  if (::fsync(file.fd()) != 0) return VRN_IO_ERROR;
  rc = file.Close();
  if (rc != VRN_OK) return rc;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return VRN_IO_ERROR;
  return SyncFolderOf(path);
}

// The records come first among the bases, so they are built before the
// MapStore that refers to them.
struct OwnedRecords {
  MapRecords owned;
};

class FileStore : private OwnedRecords, public MapStore {
 public:
  explicit FileStore(std::string path)
      : MapStore(owned), path_(std::move(path)) {}

  // Held until the store is destroyed, after its commit.
  int LockForWriting() {
    lock_ = std::make_unique<FileHandle>(::open(
        (path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock_->fd() < 0) return VRN_IO_ERROR;
    if (::flock(lock_->fd(), LOCK_EX | LOCK_NB) == 0) return VRN_OK;
    return errno == EWOULDBLOCK ? VRN_LOCKED : VRN_IO_ERROR;
  }

  int Load() {
    std::vector<unsigned char> bytes;
    int rc = ReadWhole(path_, &bytes);
    if (rc != VRN_OK) return rc;
    return Parse(bytes, &owned);
  }

  int Commit() override { return Save(path_, owned); }

 private:
  std::string path_;
  std::unique_ptr<FileHandle> lock_;
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  auto opened = std::make_unique<FileStore>(fileName);
  if (mode != OpenMode::kRead) {
    int rc = opened->LockForWriting();
    if (rc != VRN_OK) return rc;
  }
  if (mode != OpenMode::kTruncate) {
    int rc = opened->Load();
    if (rc != VRN_OK) return rc;
  }
  *store = std::move(opened);
  return VRN_OK;
}

}  // namespace varnel_bench
