#include "recorder.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "tracee.h"

namespace fs = std::filesystem;

namespace powercut {
namespace {

// The descriptor on /dev/null through which the recorded child marks its
// closes; opened before the fork, so both sides know its number.
int markerFd = -1;

constexpr uint32_t kMarkerMagic = 0x7063746d;
struct Marker {
  uint32_t magic;
  uint32_t end;  // 0: the close begins, 1: it returned `status`
  int32_t close;
  int32_t status;
};

void WriteMarker(uint32_t end, int close, int status) {
  if (markerFd < 0) return;
  Marker marker{kMarkerMagic, end, close, status};
  ssize_t written = write(markerFd, &marker, sizeof marker);
  (void)written;  // /dev/null takes everything
}

constexpr uint64_t kAtCwd =
    static_cast<uint64_t>(static_cast<int64_t>(AT_FDCWD));
constexpr uint64_t kCurrentPosition = ~uint64_t{0};
constexpr int kSynchronousFlags = O_SYNC | O_DSYNC;  // O_SYNC includes O_DSYNC
constexpr uint64_t kSynchronousWriteFlags = 0x2 | 0x4;  // RWF_DSYNC, RWF_SYNC
constexpr size_t kSector = 512;
constexpr const char* kUnnamed = "(unnamed)";  // a file made with O_TMPFILE

// The link in /proc through which the tracer reaches the file a descriptor
// of the traced thread's process has open.
std::string DescriptorLink(pid_t thread, int fd) {
  return "/proc/" + std::to_string(thread) + "/fd/" + std::to_string(fd);
}

class Recorder {
 public:
  Recorder(const fs::path& folder, const Tracee& tracee, Recording& recording)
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
  void Write(NodeId node, uint64_t offset, std::string bytes, bool synchronous,
             std::string call);
  void SetSize(NodeId node, uint64_t size, std::string call);
  void EmitDifferences(NodeId node, uint64_t offset, const std::string& real,
                       const std::string& call);
  void CompareWithFile(NodeId node, const fs::path& path,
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

  fs::path folder_;
  const Tracee& tracee_;
  Recording& recording_;
  std::vector<std::map<std::string, NodeId>> entries_;  // of folder nodes
  std::map<Identity, NodeId> folderIds_;
  std::map<Identity, NodeId> fileIds_;
  std::vector<uint64_t> sizes_;  // every file's latest size
  // The latest contents of the files a mapping may change, which a write
  // through it is found against.
  std::map<NodeId, std::string> images_;
  std::vector<std::string> names_;
  std::map<pid_t, std::shared_ptr<Process>> processes_;  // by thread
  std::shared_ptr<Process> current_;  // of the call being handled
};

NodeId Recorder::NewNode(bool folder, std::string path) {
  NodeId node = static_cast<NodeId>(recording_.nodes.size());
  names_.push_back(path);
  recording_.nodes.push_back({folder, std::move(path)});
  entries_.emplace_back();
  sizes_.push_back(0);
  return node;
}

void Recorder::Fail(const std::string& why) {
  if (recording_.error.empty())
    recording_.error = "cannot record the workload: " + why;
}

// The folder node that `path` names, found by the file it is (device and
// inode), so that any spelling reaches it.
std::optional<NodeId> Recorder::FolderAt(const std::string& path) const {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::nullopt;
  auto found = folderIds_.find({status.st_dev, status.st_ino});
  if (found == folderIds_.end()) return std::nullopt;
  return found->second;
}

std::optional<Recorder::Identity> Recorder::IdentityOf(
    const std::string& path) const {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return Identity{status.st_dev, status.st_ino};
}

// The recorded file, still named in the folder, that descriptor `fd` of the
// thread's process has open, found by identity: a symlink to it, or a path
// from outside, reaches it.
std::optional<NodeId> Recorder::FileOpenedAs(pid_t thread, int fd) {
  std::optional<Identity> identity = IdentityOf(DescriptorLink(thread, fd));
  if (!identity) return std::nullopt;
  auto found = fileIds_.find(*identity);
  if (found == fileIds_.end()) return std::nullopt;
  // A file whose every name is gone may have passed its inode number on.
  for (const auto& entries : entries_) {
    for (const auto& [name, node] : entries) {
      if (node == found->second) return node;
    }
  }
  return std::nullopt;
}

void Recorder::NoteFile(pid_t thread, int fd, NodeId node) {
  std::optional<Identity> identity = IdentityOf(DescriptorLink(thread, fd));
  if (identity) fileIds_[*identity] = node;
}

void Recorder::NoteFolder(NodeId node) {
  struct stat status;
  std::string path = (folder_ / Name(node)).lexically_normal().string();
  if (stat(path.c_str(), &status) == 0)
    folderIds_[{status.st_dev, status.st_ino}] = node;
}

// Where a path names, if inside the recorded folder: its parent folder found
// by identity, through .., symlinks, a folder's descriptor or /proc/self, as
// the thread that made the call sees them; a path whose parent is outside
// may still name a recorded folder itself ("../run").
std::optional<Recorder::Place> Recorder::Resolve(pid_t thread, uint64_t dirfd,
                                                 uint64_t pathAddress) {
  std::string text;
  if (!tracee_.ReadString(thread, pathAddress, &text)) return std::nullopt;
  std::string own = "/proc/" + std::to_string(thread) + "/";
  for (const char* self : {"/proc/self/", "/proc/thread-self/"}) {
    if (text.starts_with(self)) text = own + text.substr(std::strlen(self));
  }
  if (text.empty()) return std::nullopt;
  if (text[0] != '/') {
    std::string from = static_cast<int>(dirfd) == AT_FDCWD
                           ? own + "cwd"
                           : own + "fd/" + std::to_string(int(dirfd));
    text = from + "/" + text;
  }
  fs::path path(text);
  std::string name = path.filename().string();
  if (name != "." && name != ".." && !name.empty()) {
    if (std::optional<NodeId> parent = FolderAt(path.parent_path().string()))
      return Place{*parent, name};
  }
  if (std::optional<NodeId> folder = FolderAt(text)) return Place{*folder, ""};
  return std::nullopt;
}

std::optional<NodeId> Recorder::Lookup(const Place& place) const {
  if (place.name.empty()) return place.folder;
  auto found = entries_[place.folder].find(place.name);
  if (found == entries_[place.folder].end()) return std::nullopt;
  return found->second;
}

std::string Recorder::PathOf(const Place& place) const {
  if (place.folder == kRootFolder) return place.name;
  return Name(place.folder) + "/" + place.name;
}

const Recorder::Descriptor* Recorder::DescriptorOf(uint64_t fd) const {
  auto found = current_->descriptors.find(static_cast<int>(fd));
  return found == current_->descriptors.end() ? nullptr : &found->second;
}

void Recorder::Emit(Op op, const std::string& call) {
  op.callLength = static_cast<uint32_t>(call.size());
  if (!recording_.data->Append(call, &op.callAt))
    return Fail("cannot keep the text of a call");
  recording_.ops.push_back(std::move(op));
}

void Recorder::Write(NodeId node, uint64_t offset, std::string bytes,
                     bool synchronous, std::string call) {
  Op op{OpKind::kWrite};
  if (!recording_.data->Append(bytes, &op.dataAt))
    return Fail("cannot keep the data of a write");
  op.node = node;
  op.offset = offset;
  op.length = bytes.size();
  op.synchronous = synchronous;
  sizes_[node] = std::max(sizes_[node], offset + bytes.size());
  auto image = images_.find(node);
  if (image != images_.end()) {
    std::string& content = image->second;
    if (content.size() < offset + bytes.size())
      content.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin() + int64_t(offset));
  }
  Emit(std::move(op), call);
}

void Recorder::SetSize(NodeId node, uint64_t size, std::string call) {
  sizes_[node] = size;
  auto image = images_.find(node);
  if (image != images_.end()) image->second.resize(size);
  Op op{OpKind::kSetSize};
  op.node = node;
  op.size = size;
  Emit(std::move(op), call);
}

// The file's contents after every change recorded so far, played again from
// the recording's data.
std::string Recorder::LatestContents(NodeId node) {
  std::string content;
  bool ok = true;
  for (const Op& op : recording_.ops) {
    if (IsDataChange(op) && op.node == node)
      PlayWhole(*recording_.data, content, op, &ok);
  }
  if (!ok) Fail("cannot read the data of a write");
  return content;
}

// Turns whatever differs between `real`, the bytes from `offset` on, and the
// recording into unsynced writes, sector by sector.
void Recorder::EmitDifferences(NodeId node, uint64_t offset,
                               const std::string& real,
                               const std::string& call) {
  auto differs = [&](size_t sector) {
    const std::string& image = images_.at(node);
    size_t end = std::min(real.size(), sector + kSector);
    if (offset + end > image.size()) return true;
    return std::memcmp(real.data() + sector, image.data() + offset + sector,
                       end - sector) != 0;
  };
  for (size_t at = 0; at < real.size();) {
    if (!differs(at)) {
      at += kSector;
      continue;
    }
    size_t end = at;
    while (end < real.size() && differs(end)) end += kSector;
    end = std::min(end, real.size());
    Write(node, offset + at, real.substr(at, end - at), false, call);
    at = end;
  }
}

// The file on disk against the recording, for writes through a mapping
// that no system call came after.
void Recorder::CompareWithFile(NodeId node, const fs::path& path,
                               const std::string& when) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string real((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::string call =
      "writes through a mapping of " + Name(node) + ", seen " + when;
  // A file no mapping changed is compared once, from its played contents.
  bool unmapped = !images_.contains(node);
  if (unmapped) images_[node] = LatestContents(node);
  if (real.size() < sizes_[node]) SetSize(node, real.size(), call);
  EmitDifferences(node, 0, real, call);
  if (unmapped) images_.erase(node);
}

// What the thread's process wrote through its writable shared mappings
// since its last system call: an unsynced write from the moment the page
// changed, as far as a tracer sees moments.
void Recorder::SeeMappedWrites(pid_t thread) {
  for (const Mapping& mapping : current_->mappings) {
    uint64_t size = sizes_[mapping.node];
    if (!mapping.writable || mapping.offset >= size) continue;
    // Pages past the file's end cannot hold its data.
    uint64_t length = std::min(mapping.length, size - mapping.offset);
    std::string memory;
    if (!tracee_.Read(thread, mapping.address, length, &memory)) continue;
    EmitDifferences(mapping.node, mapping.offset, memory,
                    "writes through a mapping of " + Name(mapping.node));
  }
}

void Recorder::Open(const SystemCall& call, uint64_t dirfd, uint64_t path,
                    uint64_t flags) {
  if (call.result < 0) return;
  int fd = static_cast<int>(call.result);
  current_->descriptors.erase(fd);
  int openFlags = static_cast<int>(flags);
  bool writable = (openFlags & O_ACCMODE) != O_RDONLY;
  bool synchronous = (openFlags & kSynchronousFlags) != 0;
  bool append = (openFlags & O_APPEND) != 0;
  std::optional<NodeId> known = FileOpenedAs(call.thread, fd);
  std::optional<Place> place = Resolve(call.thread, dirfd, path);
  if (!place) {
    if (known)
      current_->descriptors[fd] = {*known, synchronous, writable, append};
    return;
  }
  if ((openFlags & O_TMPFILE) == O_TMPFILE) {
    std::string where =
        place->folder == kRootFolder ? "" : Name(place->folder) + "/";
    NodeId node = NewNode(false, where + kUnnamed);
    NoteFile(call.thread, fd, node);
    current_->descriptors[fd] = {node, synchronous, writable, false};
    return;
  }
  std::optional<NodeId> node = Lookup(*place);
  if (!node) node = known;  // a name the recording never made: a symlink
  if (!node) {
    if (!(openFlags & O_CREAT)) return;  // made by something not traced
    node = NewNode(false, PathOf(*place));
    NoteFile(call.thread, fd, *node);
    entries_[place->folder][place->name] = *node;
    Op op{OpKind::kLink};
    op.folder = place->folder;
    op.name = place->name;
    op.node = *node;
    Emit(std::move(op), "open(" + PathOf(*place) + ", O_CREAT) creates it");
  } else if ((openFlags & O_TRUNC) && writable &&
             !recording_.nodes[*node].folder) {
    SetSize(*node, 0, "open(" + PathOf(*place) + ", O_TRUNC)");
  }
  current_->descriptors[fd] = {*node, synchronous, writable, append};
}

void Recorder::WriteCall(const SystemCall& call) {
  const Descriptor* descriptor = DescriptorOf(call.args[0]);
  if (!descriptor || call.result <= 0) return;
  size_t written = static_cast<size_t>(call.result);
  bool vectored = call.number == SYS_writev || call.number == SYS_pwritev ||
                  call.number == SYS_pwritev2;
  std::string bytes;
  if (!vectored) {
    if (!tracee_.Read(call.thread, call.args[1], written, &bytes))
      return Fail("cannot read the data of a write");
  } else {
    std::string vector;
    size_t count = static_cast<size_t>(call.args[2]);
    if (!tracee_.Read(call.thread, call.args[1], count * sizeof(iovec),
                      &vector))
      return Fail("cannot read the buffers of a vectored write");
    for (size_t n = 0; n < count && bytes.size() < written; ++n) {
      iovec piece;
      std::memcpy(&piece, vector.data() + n * sizeof piece, sizeof piece);
      size_t take = std::min(piece.iov_len, written - bytes.size());
      std::string part;
      if (!tracee_.Read(call.thread, reinterpret_cast<uint64_t>(piece.iov_base),
                        take, &part))
        return Fail("cannot read the data of a vectored write");
      bytes += part;
    }
  }
  bool positioned =
      call.number == SYS_pwrite64 || call.number == SYS_pwritev ||
      (call.number == SYS_pwritev2 && call.args[3] != kCurrentPosition);
  uint64_t offset = call.args[3];
  if (positioned && descriptor->append) {
    offset = sizes_[descriptor->node];
  } else if (!positioned) {
    int64_t after = tracee_.Position(call.thread, int(call.args[0]));
    if (after < int64_t(written)) return Fail("cannot read a file position");
    offset = uint64_t(after) - written;
  }
  bool synchronous =
      descriptor->synchronous || (call.number == SYS_pwritev2 &&
                                  (call.args[5] & kSynchronousWriteFlags) != 0);
  const char* name = call.number == SYS_write      ? "write"
                     : call.number == SYS_pwrite64 ? "pwrite"
                     : call.number == SYS_writev   ? "writev"
                     : call.number == SYS_pwritev  ? "pwritev"
                                                   : "pwritev2";
  std::string text = std::string(name) + "(" + Name(descriptor->node) + ", " +
                     std::to_string(written) + " bytes at " +
                     std::to_string(offset) + ")";
  Write(descriptor->node, offset, std::move(bytes), synchronous, text);
}

void Recorder::Allocate(const SystemCall& call) {
  const Descriptor* descriptor = DescriptorOf(call.args[0]);
  if (!descriptor || call.result != 0) return;
  uint64_t mode = call.args[1];
  uint64_t offset = call.args[2];
  uint64_t length = call.args[3];
  NodeId node = descriptor->node;
  uint64_t size = sizes_[node];
  std::string text = "fallocate(" + Name(node) + ", " + std::to_string(mode) +
                     ", " + std::to_string(offset) + ", " +
                     std::to_string(length) + ")";
  if (mode & ~uint64_t{FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE |
                       FALLOC_FL_ZERO_RANGE}) {
    return Fail(text + " is not modelled");
  }
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
    uint64_t end = std::min(size, offset + length);
    if (offset < end)
      Write(node, offset, std::string(end - offset, '\0'), false, text);
  }
  if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + length > size)
    SetSize(node, offset + length, text);
}

void Recorder::Rename(const SystemCall& call, uint64_t fromDir, uint64_t from,
                      uint64_t toDir, uint64_t to, uint64_t flags) {
  if (call.result != 0) return;
  std::optional<Place> source = Resolve(call.thread, fromDir, from);
  std::optional<Place> target = Resolve(call.thread, toDir, to);
  if (!source && !target) return;
  if (flags & RENAME_EXCHANGE) return Fail("a rename exchange is not modelled");
  std::optional<NodeId> node = source ? Lookup(*source) : std::nullopt;
  if (!node) {
    if (target) Fail("a file moved into the folder from outside");
    return;
  }
  std::string text = "rename(" + PathOf(*source) + ", " +
                     (target ? PathOf(*target) : std::string("outside")) + ")";
  entries_[source->folder].erase(source->name);
  if (!target) {
    Op op{OpKind::kUnlink};
    op.folder = source->folder;
    op.name = source->name;
    return Emit(std::move(op), text);
  }
  entries_[target->folder][target->name] = *node;
  names_[*node] = PathOf(*target);
  Op op{OpKind::kRename};
  op.folder = source->folder;
  op.name = source->name;
  op.folder2 = target->folder;
  op.name2 = target->name;
  op.node = *node;
  Emit(std::move(op), text);
}

void Recorder::Link(const SystemCall& call, uint64_t fromDir, uint64_t from,
                    uint64_t toDir, uint64_t to, uint64_t flags) {
  if (call.result != 0) return;
  std::optional<Place> target = Resolve(call.thread, toDir, to);
  if (!target) return;
  std::optional<NodeId> node;
  std::string source;
  int fd = -1;
  if (flags & AT_EMPTY_PATH) {
    fd = static_cast<int>(fromDir);
  } else if (tracee_.ReadString(call.thread, from, &source) &&
             std::sscanf(source.c_str(), "/proc/self/fd/%d", &fd) != 1) {
    // A file made with O_TMPFILE is named through its descriptor's link in
    // /proc; any other source is a path.
    fd = -1;
    std::optional<Place> place = Resolve(call.thread, fromDir, from);
    if (place) node = Lookup(*place);
  }
  if (const Descriptor* descriptor =
          fd >= 0 ? DescriptorOf(uint64_t(fd)) : nullptr)
    node = descriptor->node;
  if (!node) return Fail("a link to a file from outside the folder");
  entries_[target->folder][target->name] = *node;
  Op op{OpKind::kLink};
  op.folder = target->folder;
  op.name = target->name;
  op.node = *node;
  Emit(std::move(op), "link(" + Name(*node) + ", " + PathOf(*target) + ")");
  if (Name(*node).ends_with(kUnnamed)) names_[*node] = PathOf(*target);
}

void Recorder::Unlink(const SystemCall& call, uint64_t dirfd, uint64_t path) {
  if (call.result != 0) return;
  std::optional<Place> place = Resolve(call.thread, dirfd, path);
  std::optional<NodeId> node = place ? Lookup(*place) : std::nullopt;
  if (!node) return;
  entries_[place->folder].erase(place->name);
  // A folder removed may pass its inode number on to one outside.
  std::erase_if(folderIds_, [&](const auto& entry) {
    return entry.second == *node && recording_.nodes[*node].folder;
  });
  Op op{OpKind::kUnlink};
  op.folder = place->folder;
  op.name = place->name;
  Emit(std::move(op), "unlink(" + PathOf(*place) + ")");
}

void Recorder::MakeFolder(const SystemCall& call, uint64_t dirfd,
                          uint64_t path) {
  if (call.result != 0) return;
  std::optional<Place> place = Resolve(call.thread, dirfd, path);
  if (!place || place->name.empty()) return;
  NodeId node = NewNode(true, PathOf(*place));
  entries_[place->folder][place->name] = node;
  NoteFolder(node);
  Op op{OpKind::kLink};
  op.folder = place->folder;
  op.name = place->name;
  op.node = node;
  Emit(std::move(op), "mkdir(" + PathOf(*place) + ")");
}

void Recorder::Sync(const SystemCall& call) {
  const Descriptor* descriptor = DescriptorOf(call.args[0]);
  if (!descriptor || call.result != 0) return;
  NodeId node = descriptor->node;
  const char* name = call.number == SYS_fsync ? "fsync" : "fdatasync";
  std::string text = std::string(name) + "(" + Name(node) + ")";
  bool folder = recording_.nodes[node].folder;
  Op op{folder ? OpKind::kSyncFolder : OpKind::kSyncFile};
  op.node = node;
  Emit(std::move(op), text);
}

// sync_file_range makes nothing durable unless it waits for the writes it
// starts; then it covers the data in its range, not the file's size.
void Recorder::SyncRange(const SystemCall& call) {
  const Descriptor* descriptor = DescriptorOf(call.args[0]);
  if (!descriptor || call.result != 0) return;
  constexpr uint64_t kWriteAndWait =
      SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if ((call.args[3] & kWriteAndWait) != kWriteAndWait) return;
  Op op{OpKind::kSyncRange};
  op.node = descriptor->node;
  op.offset = call.args[1];
  op.size = call.args[2] == 0 ? ~uint64_t{0} : call.args[2];
  Emit(std::move(op), "sync_file_range(" + Name(op.node) + ", " +
                          std::to_string(op.offset) + ", " +
                          std::to_string(call.args[2]) + ")");
}

void Recorder::SyncAll(const SystemCall& call) {
  if (call.result != 0) return;
  if (call.number == SYS_syncfs && !DescriptorOf(call.args[0])) return;
  const char* name = call.number == SYS_sync ? "sync()" : "syncfs()";
  Op op{OpKind::kSyncAll};
  Emit(std::move(op), name);
}

void Recorder::Duplicate(uint64_t from, int64_t to) {
  if (to < 0) return;
  const Descriptor* descriptor = DescriptorOf(from);
  if (!descriptor) {
    current_->descriptors.erase(static_cast<int>(to));
    return;
  }
  Descriptor copy = *descriptor;
  current_->descriptors[static_cast<int>(to)] = copy;
}

void Recorder::SetAppend(uint64_t fd, bool append) {
  auto found = current_->descriptors.find(static_cast<int>(fd));
  if (found != current_->descriptors.end()) found->second.append = append;
}

void Recorder::Map(const SystemCall& call) {
  if (call.result < 0 && call.result > -4096) return;
  uint64_t flags = call.args[3];
  const Descriptor* descriptor =
      (flags & MAP_ANONYMOUS) ? nullptr : DescriptorOf(call.args[4]);
  // A shared mapping of a descriptor open for writing may be made writable
  // later with mprotect.
  if (!descriptor || !(flags & MAP_SHARED) || !descriptor->writable) return;
  current_->mappings.push_back({static_cast<uint64_t>(call.result),
                                call.args[1], call.args[5], descriptor->node,
                                (call.args[2] & PROT_WRITE) != 0});
  if (!images_.contains(descriptor->node))
    images_[descriptor->node] = LatestContents(descriptor->node);
}

void Recorder::Protect(const SystemCall& call) {
  if (call.result != 0) return;
  uint64_t end = call.args[0] + call.args[1];
  for (Mapping& mapping : current_->mappings) {
    if (mapping.address < end &&
        call.args[0] < mapping.address + mapping.length)
      mapping.writable = (call.args[2] & PROT_WRITE) != 0;
  }
}

void Recorder::Unmap(uint64_t address, uint64_t length) {
  std::erase_if(current_->mappings, [&](const Mapping& m) {
    return m.address >= address && m.address + m.length <= address + length;
  });
}

// A mapping moved or resized keeps its file; its new place is the result.
void Recorder::Remap(const SystemCall& call) {
  if (call.result < 0 && call.result > -4096) return;
  for (Mapping& mapping : current_->mappings) {
    if (mapping.address != call.args[0]) continue;
    mapping.address = static_cast<uint64_t>(call.result);
    mapping.length = call.args[2];
    return;
  }
}

// The bytes copied into a recorded file are a write of them, read back from
// the source at the offset the copy started from.
void Recorder::CopyRange(const SystemCall& call) {
  const Descriptor* target = DescriptorOf(call.args[2]);
  if (!target || call.result <= 0) return;
  uint64_t copied = uint64_t(call.result);
  auto startOf = [&](uint64_t fd, uint64_t offsetAddress, uint64_t* start) {
    std::string bytes;
    int64_t after = -1;
    if (offsetAddress == 0) {
      after = tracee_.Position(call.thread, int(fd));
    } else if (tracee_.Read(call.thread, offsetAddress, sizeof after, &bytes)) {
      std::memcpy(&after, bytes.data(), sizeof after);
    }
    *start = uint64_t(after) - copied;
    return after >= int64_t(copied);
  };
  uint64_t from = 0, to = 0;
  if (!startOf(call.args[0], call.args[1], &from) ||
      !startOf(call.args[2], call.args[3], &to))
    return Fail("cannot read the offsets of copy_file_range");
  std::string source = DescriptorLink(call.thread, int(call.args[0]));
  std::string bytes(copied, '\0');
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  bool read = fd >= 0 &&
              pread(fd, bytes.data(), copied, off_t(from)) == ssize_t(copied);
  if (fd >= 0) close(fd);
  if (!read) return Fail("cannot read the source of copy_file_range");
  std::string text = "copy_file_range(" + Name(target->node) + ", " +
                     std::to_string(copied) + " bytes at " +
                     std::to_string(to) + ")";
  Write(target->node, to, std::move(bytes), target->synchronous, text);
}

// msync with MS_SYNC makes the part of each mapping in its range durable.
void Recorder::SyncMapping(const SystemCall& call) {
  if (call.result != 0 || !(call.args[2] & MS_SYNC)) return;
  uint64_t address = call.args[0];
  uint64_t end = address + call.args[1];
  for (const Mapping& m : current_->mappings) {
    uint64_t from = std::max(address, m.address);
    uint64_t to = std::min(end, m.address + m.length);
    if (from >= to) continue;
    Op op{OpKind::kSyncRange};
    op.node = m.node;
    op.offset = m.offset + (from - m.address);
    op.size = to - from;
    Emit(std::move(op), "msync(" + Name(m.node) + ", " +
                            std::to_string(op.offset) + ", " +
                            std::to_string(op.size) + ", MS_SYNC)");
  }
}

bool Recorder::Marker(const SystemCall& call) {
  if (int(call.args[0]) != markerFd || call.args[2] != sizeof(struct Marker))
    return false;
  std::string bytes;
  struct Marker marker;
  if (!tracee_.Read(call.thread, call.args[1], sizeof marker, &bytes))
    return false;
  std::memcpy(&marker, bytes.data(), sizeof marker);
  if (marker.magic != kMarkerMagic) return false;
  Op op{marker.end ? OpKind::kCloseEnd : OpKind::kCloseBegin};
  op.offset = uint64_t(marker.close);
  op.size = uint64_t(int64_t(marker.status));
  Emit(std::move(op),
       (marker.end ? "close " + std::to_string(marker.close) + " returned " +
                         std::to_string(marker.status)
                   : "close " + std::to_string(marker.close) + " begins"));
  return true;
}

void Recorder::Handle(const SystemCall& call) {
  std::shared_ptr<Process>& process = processes_[call.thread];
  if (!process) process = std::make_shared<Process>();
  if (call.kind == SystemCall::Kind::kNewThread) {
    processes_[pid_t(call.result)] = process;
    return;
  }
  if (call.kind == SystemCall::Kind::kNewProcess) {
    processes_[pid_t(call.result)] = std::make_shared<Process>(*process);
    return;
  }
  current_ = process;
  SeeMappedWrites(call.thread);
  const uint64_t* a = call.args;
  switch (call.number) {
    case SYS_open:
      return Open(call, kAtCwd, a[0], a[1]);
    case SYS_creat:
      return Open(call, kAtCwd, a[0], O_CREAT | O_WRONLY | O_TRUNC);
    case SYS_openat:
      return Open(call, a[0], a[1], a[2]);
    case SYS_openat2: {
      std::string how;
      if (call.result >= 0 && !tracee_.Read(call.thread, a[2], 8, &how))
        return Fail("cannot read the flags of openat2");
      uint64_t flags = 0;
      if (call.result >= 0) std::memcpy(&flags, how.data(), sizeof flags);
      return Open(call, a[0], a[1], flags);
    }
    case SYS_write:
      if (Marker(call)) return;
      return WriteCall(call);
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
      return WriteCall(call);
    case SYS_ftruncate: {
      const Descriptor* descriptor = DescriptorOf(a[0]);
      if (!descriptor || call.result != 0) return;
      return SetSize(descriptor->node, a[1],
                     "ftruncate(" + Name(descriptor->node) + ", " +
                         std::to_string(a[1]) + ")");
    }
    case SYS_truncate: {
      std::optional<Place> place = Resolve(call.thread, kAtCwd, a[0]);
      std::optional<NodeId> node = place ? Lookup(*place) : std::nullopt;
      if (!node || call.result != 0) return;
      return SetSize(*node, a[1], "truncate(" + PathOf(*place) + ")");
    }
    case SYS_fallocate:
      return Allocate(call);
    case SYS_rename:
      return Rename(call, kAtCwd, a[0], kAtCwd, a[1], 0);
    case SYS_renameat:
      return Rename(call, a[0], a[1], a[2], a[3], 0);
    case SYS_renameat2:
      return Rename(call, a[0], a[1], a[2], a[3], a[4]);
    case SYS_link:
      return Link(call, kAtCwd, a[0], kAtCwd, a[1], 0);
    case SYS_linkat:
      return Link(call, a[0], a[1], a[2], a[3], a[4]);
    case SYS_unlink:
    case SYS_rmdir:
      return Unlink(call, kAtCwd, a[0]);
    case SYS_unlinkat:
      return Unlink(call, a[0], a[1]);
    case SYS_mkdir:
      return MakeFolder(call, kAtCwd, a[0]);
    case SYS_mkdirat:
      return MakeFolder(call, a[0], a[1]);
    case SYS_fsync:
    case SYS_fdatasync:
      return Sync(call);
    case SYS_sync_file_range:
      return SyncRange(call);
    case SYS_sync:
    case SYS_syncfs:
      return SyncAll(call);
    case SYS_dup:
      return Duplicate(a[0], call.result);
    case SYS_dup2:
    case SYS_dup3:
      if (call.result >= 0 && a[0] != a[1]) Duplicate(a[0], call.result);
      return;
    case SYS_fcntl:
      if (a[1] == F_DUPFD || a[1] == F_DUPFD_CLOEXEC)
        Duplicate(a[0], call.result);
      if (a[1] == F_SETFL && call.result == 0)
        SetAppend(a[0], (a[2] & O_APPEND) != 0);
      return;
    case SYS_close:
      if (call.result == 0) current_->descriptors.erase(static_cast<int>(a[0]));
      return;
    case SYS_close_range:
      if (call.result == 0) {
        std::erase_if(current_->descriptors, [&](const auto& entry) {
          return uint64_t(entry.first) >= a[0] && uint64_t(entry.first) <= a[1];
        });
      }
      return;
    case SYS_mmap:
      return Map(call);
    case SYS_mprotect:
      return Protect(call);
    case SYS_munmap:
      if (call.result == 0) Unmap(a[0], a[1]);
      return;
    case SYS_msync:
      return SyncMapping(call);
    case SYS_mremap:
      return Remap(call);
    case SYS_copy_file_range:
      return CopyRange(call);
    default:
      return;
  }
}

void Recorder::Finish() {
  for (NodeId folder = 0; folder < entries_.size(); ++folder) {
    for (const auto& [name, node] : entries_[folder]) {
      if (recording_.nodes[node].folder) continue;
      CompareWithFile(node, folder_ / PathOf({folder, name}), "at the end");
    }
  }
}

}  // namespace

void MarkCloseBegin(int close) { WriteMarker(0, close, 0); }
void MarkCloseEnd(int close, int status) { WriteMarker(1, close, status); }

Recording RecordWorkload(const fs::path& folder,
                         const std::function<int()>& body) {
  Recording recording;
  markerFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Tracee tracee;
  Recorder recorder(fs::absolute(folder).lexically_normal(), tracee, recording);
  std::string error = tracee.Start(folder, body);
  // Made after the child started, which so never holds it.
  recording.data = std::make_shared<WrittenData>();
  if (error.empty() && !recording.data->ok())
    error = "cannot record the workload: no file for its data";
  if (!error.empty()) {
    recording.error = error;
  } else {
    SystemCall call;
    while (tracee.Next(&call)) recorder.Handle(call);
    recording.exitStatus = tracee.exitStatus();
    recorder.Finish();
  }
  close(markerFd);
  markerFd = -1;
  return recording;
}

}  // namespace powercut
