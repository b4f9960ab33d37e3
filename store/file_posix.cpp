// The real file layer: POSIX calls. The writer's lock is a flock, the
// readers' are open-file-description byte locks on the database file: both
// belong to the open file description, so they conflict within one process
// too, between threads as between processes, do not vanish when some other
// descriptor of the file is closed, and go when their process dies. Both
// belong to the file, not to a name: a symlink, a hard link or another
// mount of it reaches the same locks. On Linux the two kinds never meet.
//
// A writer that meets another waits in the kernel, in a blocking flock: the
// kernel queues the waiters behind each other and wakes the first as the
// holder's lock goes, by its close or its death. No flock takes a deadline
// and none can be called off without a signal, and a library installs no
// signal handler: a wait with a deadline blocks in a thread of its own on a
// duplicate of the descriptor (the lock belongs to the open file
// description that both share), while the open waits for that thread until
// the deadline. An open that gives up leaves the thread to let go of the
// lock, and of the duplicate, once it gets through.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "file.h"
#include "varnel.h"

namespace varnel {

int File::Map(uint64_t, const void**) { return VRN_IO_ERROR; }

namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, uint64_t sizeAtOpen) : fd_(fd), sizeAtOpen_(sizeAtOpen) {}
  ~PosixFile() override {
    if (map_ != nullptr) munmap(map_, mapLength_);
    close(fd_);
  }

  int ReadAt(uint64_t offset, void* buffer, size_t length) override {
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
      ssize_t got = pread(fd_, at, length, off_t(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return VRN_IO_ERROR;
      if (got == 0) return VRN_CORRUPT;
      at += got;
      offset += uint64_t(got);
      length -= size_t(got);
    }
    return VRN_OK;
  }

  int WriteAt(uint64_t offset, const iovec* parts, int count) override {
    iovec rest[IOV_MAX];
    while (count > 0) {
      int batch = count < IOV_MAX ? count : IOV_MAX;
      for (int i = 0; i < batch; ++i) rest[i] = parts[i];
      int rc = WriteBatch(offset, rest, batch);
      if (rc != VRN_OK) return rc;
      for (int i = 0; i < batch; ++i) offset += parts[i].iov_len;
      parts += batch;
      count -= batch;
    }
    return VRN_OK;
  }

  int Sync(bool full) override {
    int rc = full ? fsync(fd_) : fdatasync(fd_);
    return rc == 0 ? VRN_OK : VRN_IO_ERROR;
  }

  int Size(uint64_t* size) override {
    struct stat info;
    if (fstat(fd_, &info) != 0) return VRN_IO_ERROR;
    *size = uint64_t(info.st_size);
    return VRN_OK;
  }

  uint64_t sizeAtOpen() const override { return sizeAtOpen_; }

  int Truncate(uint64_t size) override {
    return ftruncate(fd_, off_t(size)) == 0 ? VRN_OK : VRN_IO_ERROR;
  }

  int Map(uint64_t length, const void** base) override {
    if (map_ != nullptr || length == 0) return VRN_IO_ERROR;
    void* at = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) return VRN_IO_ERROR;
    // Tree pages are reached one at a time, rarely next to each other in the
    // file: reading around each fault would fill memory with pages nobody
    // asked for, which under memory pressure evicts the ones in use. The
    // advice is only a hint, so its failure changes nothing.
    madvise(at, length, MADV_RANDOM);
    map_ = at;
    mapLength_ = length;
    *base = at;
    return VRN_OK;
  }

  int LockShared(uint64_t at) override {
    struct flock lock = ByteLock(F_RDLCK, at, 1);
    if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) return VRN_OK;
    return errno == EAGAIN || errno == EACCES ? VRN_LOCKED : VRN_IO_ERROR;
  }

  int Unlock(uint64_t at) override {
    struct flock lock = ByteLock(F_UNLCK, at, 1);
    return fcntl(fd_, F_OFD_SETLK, &lock) == 0 ? VRN_OK : VRN_IO_ERROR;
  }

  // The kernel names one conflicting lock, not the lowest: each probe then
  // looks below the one it found, until none is left there. A probe for an
  // exclusive lock meets shared ones too, and needs no write access.
  int LowestLocked(uint64_t from, uint64_t to, uint64_t* found) override {
    *found = to;
    while (from < *found) {
      struct flock probe = ByteLock(F_WRLCK, from, *found - from);
      if (fcntl(fd_, F_OFD_GETLK, &probe) != 0) return VRN_IO_ERROR;
      if (probe.l_type == F_UNLCK) return VRN_OK;
      *found = std::max(from, uint64_t(probe.l_start));
    }
    return VRN_OK;
  }

 private:
  static struct flock ByteLock(short type, uint64_t at, uint64_t length) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(at);
    lock.l_len = off_t(length);
    return lock;
  }

  // Writes one batch, resuming after short writes; the batch is modified.
  int WriteBatch(uint64_t offset, iovec* parts, int count) {
    while (count > 0) {
      ssize_t put = pwritev(fd_, parts, count, off_t(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return VRN_IO_ERROR;
      offset += uint64_t(put);
      auto left = size_t(put);
      while (count > 0 && left >= parts->iov_len) {
        left -= parts->iov_len;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + left;
        parts->iov_len -= left;
      }
    }
    return VRN_OK;
  }

  int fd_;
  uint64_t sizeAtOpen_;
  void* map_ = nullptr;
  size_t mapLength_ = 0;
};

// Blocks until the writer's lock is this open's.
int LockBlocking(int fd) {
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return VRN_IO_ERROR;
  return VRN_OK;
}

// What a waiting thread and the open that started it share.
struct LockAttempt {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;   // the thread's flock returned
  int status = VRN_OK;     // and what it gave
  bool abandoned = false;  // the open gave up on it
};

// What the thread does: takes the lock and tells the open, or, when the
// open gave up, lets go of the lock at once, so that the next writer gets it.
void WaitInThread(int copy, const std::shared_ptr<LockAttempt>& attempt) {
  int rc = LockBlocking(copy);
  std::lock_guard<std::mutex> hold(attempt->mutex);
  if (attempt->abandoned && rc == VRN_OK) flock(copy, LOCK_UN);
  close(copy);
  attempt->status = rc;
  attempt->finished = true;
  attempt->done.notify_one();
}

int LockWithin(int fd, std::chrono::milliseconds wait) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return VRN_IO_ERROR;
  std::shared_ptr<LockAttempt> attempt;
  try {
    attempt = std::make_shared<LockAttempt>();
    std::thread(WaitInThread, copy, attempt).detach();
  } catch (const std::bad_alloc&) {
    close(copy);
    return VRN_NO_MEMORY;
  } catch (const std::system_error&) {
    close(copy);
    return VRN_IO_ERROR;
  }
  std::unique_lock<std::mutex> hold(attempt->mutex);
  if (attempt->done.wait_for(hold, wait, [&] { return attempt->finished; }))
    return attempt->status;
  attempt->abandoned = true;
  return VRN_LOCKED;
}

class Posix final : public FileSystem {
 public:
  int Open(const char* path, OpenKind kind, const LockWait& wait,
           std::unique_ptr<File>* file, bool* created) override {
    *created = false;
    int fd = OpenExisting(path, kind);
    if (fd < 0 && errno == ENOENT && kind == OpenKind::kCreate) {
      fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      // Another process may have made it between the two opens.
      if (fd < 0 && errno == EEXIST) fd = OpenExisting(path, kind);
      else *created = fd >= 0;
    }
    if (fd < 0) return StatusOfOpen(errno);
    uint64_t size = 0;
    int rc = kind == OpenKind::kRead ? CheckRegular(fd, &size)
                                     : LockWriter(fd, wait, &size);
    if (rc == VRN_OK) rc = Own(fd, size, file);
    if (rc != VRN_OK) {
      close(fd);
      return rc;
    }
    // Pages are read one at a time at scattered places, so reading ahead
    // would only push pages in use out of a tight page cache; a hint.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return VRN_OK;
  }

  int SyncDirectoryOf(const char* path) override {
    std::string name(path);
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : name.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return VRN_IO_ERROR;
    int rc = fsync(fd);
    close(fd);
    return rc == 0 ? VRN_OK : VRN_IO_ERROR;
  }

 private:
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
  // changes nothing for a regular file, the only kind that is kept.
  static int OpenExisting(const char* path, OpenKind kind) {
    int flags = kind == OpenKind::kRead ? O_RDONLY : O_RDWR;
    return open(path, flags | O_CLOEXEC | O_NONBLOCK);
  }

  // A folder cannot be opened for writing, nor a socket at all: neither is
  // a database.
  static int StatusOfOpen(int error) {
    if (error == ENOENT) return VRN_NO_FILE;
    return error == EISDIR || error == ENXIO ? VRN_CORRUPT : VRN_IO_ERROR;
  }

  // A FIFO, a socket, a device or a folder is no database, and none is
  // read, waited for or emptied as one; `size` gets its size.
  static int CheckRegular(int fd, uint64_t* size) {
    struct stat info;
    if (fstat(fd, &info) != 0) return VRN_IO_ERROR;
    *size = uint64_t(info.st_size);
    return S_ISREG(info.st_mode) ? VRN_OK : VRN_CORRUPT;
  }

  // The object owns the descriptor only once it exists: until then the
  // caller closes it.
  static int Own(int fd, uint64_t size, std::unique_ptr<File>* file) {
    try {
      *file = std::make_unique<PosixFile>(fd, size);
    } catch (const std::bad_alloc&) {
      return VRN_NO_MEMORY;
    }
    return VRN_OK;
  }

  // The writer's lock; readers take none on the database. Once it holds
  // the lock, no other writer changes the file: one fstat then gives its
  // kind and its size. A writer that gets it at once, as most do, starts
  // no thread; one that is to wait first makes sure that it waits for a
  // database.
  static int LockWriter(int fd, const LockWait& wait, uint64_t* size) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return VRN_IO_ERROR;
      if (!wait.forever && wait.milliseconds == 0) return VRN_LOCKED;
      int rc = CheckRegular(fd, size);
      if (rc == VRN_OK) rc = Wait(fd, wait);
      if (rc != VRN_OK) return rc;
    }
    return CheckRegular(fd, size);
  }

  static int Wait(int fd, const LockWait& wait) {
    if (wait.forever) return LockBlocking(fd);
    return LockWithin(fd, std::chrono::milliseconds(wait.milliseconds));
  }
};

}  // namespace

FileSystem& PosixFileSystem() {
  static Posix posix;
  return posix;
}

}  // namespace varnel
