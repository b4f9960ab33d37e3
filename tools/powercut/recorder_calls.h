// The recorder's state between two system calls of the workload: the
// folders and files it knows by name and by identity, each process's
// descriptors and mappings, and the operations it has recorded. recorder.cpp
// turns calls into operations, names.cpp resolves paths, mappings.cpp follows
// writes through mappings; only they include this.
#ifndef VARNEL_TOOLS_POWERCUT_RECORDER_CALLS_H
#define VARNEL_TOOLS_POWERCUT_RECORDER_CALLS_H

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording.h"
#include "tracee.h"

namespace powercut {

inline constexpr uint64_t kAtCwd =
    static_cast<uint64_t>(static_cast<int64_t>(AT_FDCWD));
inline constexpr uint64_t kCurrentPosition = ~uint64_t{0};
inline constexpr int kSynchronousFlags =
    O_SYNC | O_DSYNC;  // O_SYNC includes O_DSYNC
inline constexpr uint64_t kSynchronousWriteFlags =
    0x2 | 0x4;  // RWF_DSYNC, RWF_SYNC
// The unit in which a file and the recording are compared.
inline constexpr size_t kComparedSector = 512;
inline constexpr const char* kUnnamed =
    "(unnamed)";  // a file made with O_TMPFILE

// The link in /proc through which the tracer reaches the file a descriptor
// of the traced thread's process has open.
inline std::string DescriptorLink(pid_t thread, int fd) {
  return "/proc/" + std::to_string(thread) + "/fd/" + std::to_string(fd);
}

class Recorder {
 public:
  Recorder(const std::filesystem::path& folder, const Tracee& tracee,
           Recording& recording)
      : folder_(folder), tracee_(tracee), recording_(recording) {
    NewNode(true, ".");
    NoteFolder(kRootFolder);
  }

  void Handle(const SystemCall& call);
  // Compares every named file with the recording, for writes through a
  // mapping that no msync or fsync showed.
  void Finish();

 private:
  struct Place {
    NodeId folder;
    std::string name;  // "" for the folder itself
  };
  struct Descriptor {
    NodeId node;
    bool synchronous;
    bool writable;
    bool append;  // O_APPEND: every write goes to the end, pwrite's too
  };
  struct Mapping {
    uint64_t address;
    uint64_t length;
    uint64_t offset;  // in the file
    NodeId node;
    bool writable;  // PROT_WRITE now
  };
  // What a process holds: its threads share it, a fork copies it.
  struct Process {
    std::map<int, Descriptor> descriptors;
    std::vector<Mapping> mappings;
  };
  using Identity = std::pair<uint64_t, uint64_t>;  // device, inode

  NodeId NewNode(bool folder, std::string path);
  std::optional<Place> Resolve(pid_t thread, uint64_t dirfd,
                               uint64_t pathAddress);
  std::optional<NodeId> FolderAt(const std::string& path) const;
  std::optional<Identity> IdentityOf(const std::string& path) const;
  std::optional<NodeId> FileOpenedAs(pid_t thread, int fd);
  void NoteFile(pid_t thread, int fd, NodeId node);
  std::string LatestContents(NodeId node);
  void NoteFolder(NodeId node);
  void CopyRange(const SystemCall& call);
  void Remap(const SystemCall& call);
  std::optional<NodeId> Lookup(const Place& place) const;
  std::string PathOf(const Place& place) const;
  const Descriptor* DescriptorOf(uint64_t fd) const;
  // The node's latest name, for the calls' texts.
  std::string Name(NodeId node) const { return names_[node]; }
  void Fail(const std::string& why);

  void Emit(Op op, const std::string& call);
  uint32_t NameIndex(const std::string& name);
  void Write(NodeId node, uint64_t offset, std::string bytes, bool synchronous,
             std::string call);
  void SetSize(NodeId node, uint64_t size, std::string call);
  void EmitDifferences(NodeId node, uint64_t offset, const std::string& real,
                       const std::string& call);
  void CompareWithFile(NodeId node, const std::filesystem::path& path,
                       const std::string& when);
  void SeeMappedWrites(pid_t thread);
  void Protect(const SystemCall& call);

  void Open(const SystemCall& call, uint64_t dirfd, uint64_t path,
            uint64_t flags);
  void WriteCall(const SystemCall& call);
  void Allocate(const SystemCall& call);
  void Rename(const SystemCall& call, uint64_t fromDir, uint64_t from,
              uint64_t toDir, uint64_t to, uint64_t flags);
  void Link(const SystemCall& call, uint64_t fromDir, uint64_t from,
            uint64_t toDir, uint64_t to, uint64_t flags);
  void Unlink(const SystemCall& call, uint64_t dirfd, uint64_t path);
  void MakeFolder(const SystemCall& call, uint64_t dirfd, uint64_t path);
  void Sync(const SystemCall& call);
  void SyncRange(const SystemCall& call);
  void SyncAll(const SystemCall& call);
  void Duplicate(uint64_t from, int64_t to);
  void SetAppend(uint64_t fd, bool append);
  void Map(const SystemCall& call);
  void Unmap(uint64_t address, uint64_t length);
  void SyncMapping(const SystemCall& call);
  bool Marker(const SystemCall& call);

  std::filesystem::path folder_;
  const Tracee& tracee_;
  Recording& recording_;
  std::vector<std::map<std::string, NodeId>> entries_;  // of folder nodes
  std::map<Identity, NodeId> folderIds_;
  std::map<Identity, NodeId> fileIds_;
  std::map<std::string, uint32_t> nameIndex_;  // into recording_.names
  std::vector<uint64_t> sizes_;                // every file's latest size
  // The latest contents of the files a mapping may change, which a write
  // through it is found against.
  std::map<NodeId, std::string> images_;
  std::vector<std::string> names_;
  std::map<pid_t, std::shared_ptr<Process>> processes_;  // by thread
  std::shared_ptr<Process> current_;  // of the call being handled
};

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_RECORDER_CALLS_H
