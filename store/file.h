// The seam between the store and the operating system. Every open, lock,
// read, write, sync, size and truncate goes through these interfaces, so
// that tests can put a faulty file system in place of the real one.
#ifndef VARNEL_STORE_FILE_H_
#define VARNEL_STORE_FILE_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "settings.h"

namespace varnel {

// Every call returns a VRN_* status.
class File {
 public:
  virtual ~File() = default;
  // Reads exactly `length` bytes; VRN_CORRUPT when the file ends first.
  virtual int ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
  // Writes the parts back to back from `offset`, all of them or fails.
  virtual int WriteAt(uint64_t offset, const iovec* parts, int count) = 0;
  // `full` also persists the file's size and metadata (fsync); otherwise
  // only its data (fdatasync).
  virtual int Sync(bool full) = 0;
  virtual int Size(uint64_t* size) = 0;
  // The size that the open found, with no call: a writer's, found once it
  // held the lock, changes only by its own writes; a reader's may be old.
  virtual uint64_t sizeAtOpen() const = 0;
  virtual int Truncate(uint64_t size) = 0;
  // Maps the first `length` bytes read-only, for the life of the File; the
  // caller has checked that the file holds them. A File that cannot map
  // returns VRN_IO_ERROR, and the caller reads instead.
  virtual int Map(uint64_t length, const void** base);

  // Byte locks that belong to this open of the file: every other open of
  // the same file, by any name, in this process or another, sees them, and
  // they go with the open or with its process. They may lie far past the
  // file's end and take no room in it.
  //
  // Locks byte `at` shared, without waiting; an open for reading can.
  // Returns VRN_OK, VRN_LOCKED when another open holds it exclusively,
  // VRN_IO_ERROR.
  virtual int LockShared(uint64_t at) = 0;
  virtual int Unlock(uint64_t at) = 0;
  // The lowest byte in [from, to) that another open holds locked, or `to`
  // when there is none. Returns VRN_OK or VRN_IO_ERROR.
  virtual int LowestLocked(uint64_t from, uint64_t to, uint64_t* found) = 0;
};

enum class OpenKind {
  kRead,    // must exist; read-only, without the writer's lock
  kWrite,   // must exist; the writer's lock
  kCreate,  // created when missing; the writer's lock
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens and locks `path`; a writer waits up to `wait` for another to let
  // go, a reader never waits. Returns VRN_OK, VRN_NO_FILE, VRN_LOCKED when
  // the wait ends with the lock still held, VRN_CORRUPT when the path is not
  // a regular file, VRN_NO_MEMORY or VRN_IO_ERROR; `created` tells whether
  // the file is new.
  virtual int Open(const char* path, OpenKind kind, const LockWait& wait,
                   std::unique_ptr<File>* file, bool* created) = 0;
  // Makes the directory entry of `path` durable.
  virtual int SyncDirectoryOf(const char* path) = 0;
};

// The operating system's own file system.
FileSystem& PosixFileSystem();

}  // namespace varnel

#endif  // VARNEL_STORE_FILE_H_
