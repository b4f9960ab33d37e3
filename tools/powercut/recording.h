// What the recorder hands the state builder: every change and sync that a
// workload made to the files and folders of its folder, in the order the
// system calls returned, with the workload's own marks of its closes.
#ifndef VARNEL_TOOLS_POWERCUT_RECORDING_H
#define VARNEL_TOOLS_POWERCUT_RECORDING_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace powercut {

// A file or a folder, as the file system's inode: names come and go, the
// node keeps its data. Node 0 is the workload's folder itself.
using NodeId = uint32_t;
constexpr NodeId kRootFolder = 0;

struct Node {
  bool folder = false;
  std::string firstPath;  // the path it was created under, for reports
};

enum class OpKind {
  kWrite,       // node: bytes at offset (a hole punched is a write of zeros)
  kSetSize,     // node: size (ftruncate, O_TRUNC, a fallocate that grows)
  kLink,        // folder, name: now names node (a create, link or mkdir)
  kUnlink,      // folder, name: removed
  kRename,      // folder, name: moved to folder2, name2; it names node
  kSyncFile,    // node: its data and size durable (fsync, fdatasync)
  kSyncRange,   // node: the data of writes within offset, size durable
  kSyncFolder,  // node: its entries durable
  kSyncAll,     // everything durable (sync, syncfs)
  kCloseBegin,  // the workload's close number `offset` begins
  kCloseEnd,    // it returned `size` (as int)
};

struct Op {
  Op() = default;
  explicit Op(OpKind opKind) : kind(opKind) {}

  OpKind kind = OpKind::kWrite;
  NodeId node = 0;
  NodeId folder = 0;
  NodeId folder2 = 0;
  // A folder change's entry names, as places in Recording::names.
  uint32_t name = 0;
  uint32_t name2 = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  // kWrite: `length` bytes, kept at `dataAt` in the recording's WrittenData.
  uint64_t length = 0;
  uint64_t dataAt = 0;
  // A write through O_SYNC, O_DSYNC, RWF_SYNC or RWF_DSYNC: durable when the
  // call returns.
  bool synchronous = false;
  // kSyncRange: the file's size durable too. msync syncs as fdatasync does
  // within its range, and the size is what reading that data needs;
  // sync_file_range leaves it.
  bool withSize = false;
  // The system call in words, for reports, kept in the WrittenData too.
  uint32_t callLength = 0;
  uint64_t callAt = 0;
};

inline bool IsSync(const Op& op) {
  return op.kind == OpKind::kSyncFile || op.kind == OpKind::kSyncRange ||
         op.kind == OpKind::kSyncFolder || op.kind == OpKind::kSyncAll ||
         op.synchronous;
}

inline bool IsFolderChange(const Op& op) {
  return op.kind == OpKind::kLink || op.kind == OpKind::kUnlink ||
         op.kind == OpKind::kRename;
}

inline bool IsDataChange(const Op& op) {
  return op.kind == OpKind::kWrite || op.kind == OpKind::kSetSize;
}

// The bytes of every write, in an unnamed file rather than in memory, so
// that a workload that writes gigabytes is recorded in little memory.
// Processes forked after it read it too.
class WrittenData {
 public:
  WrittenData();  // in the temporary folder; ok() says whether it could be
  ~WrittenData();
  WrittenData(const WrittenData&) = delete;
  WrittenData& operator=(const WrittenData&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Appends `bytes`; sets `at` to where they went. False on a failed write.
  bool Append(std::string_view bytes, uint64_t* at);
  // Reads `size` bytes from `at` into `out`; false on a failed read.
  bool Read(uint64_t at, uint64_t size, char* out) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct Recording {
  std::vector<Node> nodes;  // by NodeId
  std::vector<Op> ops;
  std::shared_ptr<WrittenData> data;
  std::vector<std::string> names;  // of folder entries, each once
  int exitStatus = 0;              // the workload's raw wait status
  std::string error;               // why the recording could not be made, or ""
};

// [from, to)
using Range = std::pair<uint64_t, uint64_t>;

// Plays one data change on `content`, whole; returns the range it touched,
// or sets `ok` false when the write's bytes could not be read.
Range PlayWhole(const WrittenData& data, std::string& content, const Op& op,
                bool* ok);

// The system call of `op` in words ("write(test.dbf, 512 bytes at 0)").
std::string CallOf(const Recording& recording, const Op& op);

// Reads a write's bytes from `from` to `to` in its file into `bytes`; false
// on a failed read.
bool WrittenBytes(const WrittenData& data, const Op& op, uint64_t from,
                  uint64_t to, std::string* bytes);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_RECORDING_H
