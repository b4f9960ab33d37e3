/*
 * Turns the system calls of a traced child into a list of operations (links, writes, size changes,
 * syncs) that can be played back. RecordWorkload starts the child and passes each call, with its
 * result already known, to Recorder::Handle, which finds the calling process's state, picks the
 * method for the call number and leaves it to that method to emit operations. The methods share
 * the node tables, the known sizes and the images of mapped files, and these must change in the
 * same step as the operations, because later calls are interpreted against them. The first failure
 * is kept as the recording's error, while handling goes on.
 */
#include "recorder.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/progress.h"
#include "recorder_calls.h"
#include "tracee.h"

namespace fs = std::filesystem;

namespace powercut {
namespace {

// The descriptor on /dev/null through which the recorded child marks its
// closes; opened before the fork, so both sides know its number.
int markerFd = -1;

constexpr uint32_t kMarkerMagic = 0x7063746d;
// What the child writes to markerFd and the tracer reads back out of the child's memory. Both
// sides come from one fork, so they agree on the layout, and the magic tells a marker from another
// write of the same size.
struct Marker {
  uint32_t magic;
  uint32_t end;  // 0: the close begins, 1: it returned `status`
  int32_t close;
  int32_t status;
};

// Does nothing while no recording is under way, when markerFd is -1. The write matters only as a
// system call that the tracer sees; nothing reads the bytes from the device.
void WriteMarker(uint32_t end, int close, int status) {
  if (markerFd < 0) return;
  Marker marker{kMarkerMagic, end, close, status};
  ssize_t written = write(markerFd, &marker, sizeof marker);
  (void)written;  // /dev/null takes everything
}

}  // namespace

// A NodeId is an index into recording_.nodes, names_, entries_ and sizes_ alike, so all four must
// grow together here. Files get an entries_ map as well, which stays empty. recording_.nodes keeps
// the path the node was made with, while names_ follows later renames.
NodeId Recorder::NewNode(bool folder, std::string path) {
  NodeId node = static_cast<NodeId>(recording_.nodes.size());
  names_.push_back(path);
  recording_.nodes.push_back({folder, std::move(path)});
  entries_.emplace_back();
  sizes_.push_back(0);
  return node;
}

// Keeps the first reason and ignores later ones, which may only follow from it. It does not stop
// the recording: callers return and the next call is still handled.
void Recorder::Fail(const std::string& why) {
  if (recording_.error.empty())
    recording_.error = "cannot record the workload: " + why;
}

// Gives each distinct name one index. With two names stored, a new one is tried with index 2,
// added and pushed; asking for it again finds the entry and returns 2 without a second push.
uint32_t Recorder::NameIndex(const std::string& name) {
  auto [at, added] = nameIndex_.try_emplace(
      name, static_cast<uint32_t>(recording_.names.size()));
  if (added) recording_.names.push_back(name);
  return at->second;
}

// Stores the call's text in the recording's data and the operation behind all earlier ones, so the
// order of Emit calls is the order of playback. If the text cannot be kept, the operation is
// dropped and the recording fails.
void Recorder::Emit(Op op, const std::string& call) {
  op.callLength = static_cast<uint32_t>(call.size());
  if (!recording_.data->Append(call, &op.callAt))
    return Fail("cannot keep the text of a call");
  recording_.ops.push_back(std::move(op));
}

// Every recorded change of bytes made here also updates the known size and, for a file with an
// image, the image. Without that, a later comparison for writes through a mapping would take these
// bytes for a mapped write and record them again.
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
    // A write past the end leaves a gap of zeros, as in a real file: 4 bytes at offset 10 of a
    // 6-byte file resize it to 14, with bytes 6 to 9 zero.
    if (content.size() < offset + bytes.size())
      content.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin() + int64_t(offset));
  }
  Emit(std::move(op), call);
}

// Serves both shrinking and growing: the image is cut off, or extended with zero bytes, just as
// truncation does to the file.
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
  // Walks the whole recording, so the cost grows with all operations and not just this file's. A
  // failed read is remembered in `ok` and reported once after the loop.
  for (const Op& op : recording_.ops) {
    if (IsDataChange(op) && op.node == node)
      PlayWhole(*recording_.data, content, op, &ok);
  }
  if (!ok) Fail("cannot read the data of a write");
  return content;
}

void Recorder::Open(const SystemCall& call, uint64_t dirfd, uint64_t path,
                    uint64_t flags) {
  if (call.result < 0) return;
  int fd = static_cast<int>(call.result);
  // The kernel has just handed out this number, so an entry still held under it is stale. It goes
  // before the early returns below, or writes to an unrecorded file would be credited to the old
  // one.
  current_->descriptors.erase(fd);
  int openFlags = static_cast<int>(flags);
  bool writable = (openFlags & O_ACCMODE) != O_RDONLY;
  bool synchronous = (openFlags & kSynchronousFlags) != 0;
  bool append = (openFlags & O_APPEND) != 0;
  std::optional<NodeId> known = FileOpenedAs(call.thread, fd);
  std::optional<Place> place = Resolve(call.thread, dirfd, path);
  // The path leads outside the folder or could not be resolved, yet the opened file may still be a
  // recorded one, reached by its identity. Otherwise the descriptor stays untracked and calls on
  // it are ignored.
  if (!place) {
    if (known)
      current_->descriptors[fd] = {*known, synchronous, writable, append};
    return;
  }
  // O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY, so the whole mask is
  // compared; a plain test for non-zero would also catch the opening of a folder.
  if ((openFlags & O_TMPFILE) == O_TMPFILE) {
    std::string where =
        place->folder == kRootFolder ? "" : Name(place->folder) + "/";
    // No operation is emitted, since the file has no name in any folder yet. Link emits one if the
    // workload names it later.
    NodeId node = NewNode(false, where + kUnnamed);
    NoteFile(call.thread, fd, node);
    current_->descriptors[fd] = {node, synchronous, writable, false};
    return;
  }
  // entries_ still shows the state before this call, so a name missing there, together with
  // O_CREAT and a successful open, is taken as a creation.
  std::optional<NodeId> node = Lookup(*place);
  if (!node) node = known;  // a name the recording never made: a symlink
  if (!node) {
    if (!(openFlags & O_CREAT)) return;  // made by something not traced
    node = NewNode(false, PathOf(*place));
    NoteFile(call.thread, fd, *node);
    entries_[place->folder][place->name] = *node;
    Op op{OpKind::kLink};
    op.folder = place->folder;
    op.name = NameIndex(place->name);
    op.node = *node;
    Emit(std::move(op), "open(" + PathOf(*place) + ", O_CREAT) creates it");
  } else if ((openFlags & O_TRUNC) && writable &&
             !recording_.nodes[*node].folder) {
    // Reached only for a file that was known before the call; one created by this open is empty
    // already and needs no size change.
    SetSize(*node, 0, "open(" + PathOf(*place) + ", O_TRUNC)");
  }
  current_->descriptors[fd] = {*node, synchronous, writable, append};
}

void Recorder::WriteCall(const SystemCall& call) {
  const Descriptor* descriptor = DescriptorOf(call.args[0]);
  if (!descriptor || call.result <= 0) return;
  // The count the kernel returned, not the one asked for: after a short write only the first
  // `written` bytes reached the file.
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
    // Gathers the buffers in order until the written count is reached. With buffers of 100 and 200
    // bytes and 150 written, it takes 100 from the first and 50 from the second.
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
  // pwritev2 with an offset of -1 writes at the file position, like writev, so it does not count
  // as positioned.
  bool positioned =
      call.number == SYS_pwrite64 || call.number == SYS_pwritev ||
      (call.number == SYS_pwritev2 && call.args[3] != kCurrentPosition);
  uint64_t offset = call.args[3];
  // On Linux a positioned write to an O_APPEND descriptor ignores its offset and goes to the end.
  // sizes_ still holds the size before this write, because Write updates it only afterwards.
  if (positioned && descriptor->append) {
    offset = sizes_[descriptor->node];
  } else if (!positioned) {
    // The call is over, so the position already lies behind the data: a position of 4096 after
    // writing 1000 bytes gives offset 3096. This also covers appending writes, whose position the
    // kernel moved to the end first.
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
  // Modes that shift or otherwise rearrange data have no counterpart among the operations, so they
  // end in an error instead of a wrong recording.
  if (mode & ~uint64_t{FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE |
                       FALLOC_FL_ZERO_RANGE}) {
    return Fail(text + " is not modelled");
  }
  if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
    // Punching and zeroing are recorded as a write of zeros, clipped to the present size so that
    // it cannot grow the file. With size 1000, offset 800 and length 400, it writes 200 zeros at
    // 800.
    uint64_t end = std::min(size, offset + length);
    if (offset < end)
      Write(node, offset, std::string(end - offset, '\0'), false, text);
  }
  // Growth is a separate operation: zeroing the range 800 to 1200 of a 1000-byte file without
  // KEEP_SIZE then sets the size to 1200. Reserving space with KEEP_SIZE alone changes neither
  // bytes nor size and records nothing.
  if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + length > size)
    SetSize(node, offset + length, text);
}

// Runs after the rename took effect, when the old name is gone from the disk. That works because
// Resolve finds a named place through its parent folder, and Lookup consults entries_, which still
// has the old state.
void Recorder::Rename(const SystemCall& call, uint64_t fromDir, uint64_t from,
                      uint64_t toDir, uint64_t to, uint64_t flags) {
  if (call.result != 0) return;
  std::optional<Place> source = Resolve(call.thread, fromDir, from);
  std::optional<Place> target = Resolve(call.thread, toDir, to);
  if (!source && !target) return;
  if (flags & RENAME_EXCHANGE) return Fail("a rename exchange is not modelled");
  std::optional<NodeId> node = source ? Lookup(*source) : std::nullopt;
  // The recording holds no contents for a file that it does not know, so moving one into the
  // folder cannot be played back. If the target lies outside as well, the call does not matter.
  if (!node) {
    if (target) Fail("a file moved into the folder from outside");
    return;
  }
  std::string text = "rename(" + PathOf(*source) + ", " +
                     (target ? PathOf(*target) : std::string("outside")) + ")";
  // The old entry must go before the new one is set: for a rename of a name to itself, the
  // opposite order would remove the file from entries_.
  entries_[source->folder].erase(source->name);
  if (!target) {
    // Seen from inside the folder, a file moved out is simply a name removed.
    Op op{OpKind::kUnlink};
    op.folder = source->folder;
    op.name = NameIndex(source->name);
    return Emit(std::move(op), text);
  }
  // Replaces any entry the target name had. The replaced file keeps its node, so descriptors still
  // open on it go on working.
  entries_[target->folder][target->name] = *node;
  names_[*node] = PathOf(*target);
  Op op{OpKind::kRename};
  op.folder = source->folder;
  op.name = NameIndex(source->name);
  op.folder2 = target->folder;
  op.name2 = NameIndex(target->name);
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
  // With AT_EMPTY_PATH the source is the descriptor passed in the place of the source folder, so
  // no path is read.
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
  // A source given by descriptor is looked up in the process's table rather than by name, since an
  // O_TMPFILE file has no entry in any folder.
  if (const Descriptor* descriptor =
          fd >= 0 ? DescriptorOf(uint64_t(fd)) : nullptr)
    node = descriptor->node;
  if (!node) return Fail("a link to a file from outside the folder");
  entries_[target->folder][target->name] = *node;
  Op op{OpKind::kLink};
  op.folder = target->folder;
  op.name = NameIndex(target->name);
  op.node = *node;
  Emit(std::move(op), "link(" + Name(*node) + ", " + PathOf(*target) + ")");
  // Done after Emit, so that the text still shows the file as unnamed. A file that already had a
  // name keeps it in later texts, whatever further links it gets.
  if (Name(*node).ends_with(kUnnamed)) names_[*node] = PathOf(*target);
}

// Serves unlink, rmdir and unlinkat. Only the name goes: the node stays, because open descriptors
// or other links may still lead to the file.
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
  op.name = NameIndex(place->name);
  Emit(std::move(op), "unlink(" + PathOf(*place) + ")");
}

void Recorder::MakeFolder(const SystemCall& call, uint64_t dirfd,
                          uint64_t path) {
  if (call.result != 0) return;
  std::optional<Place> place = Resolve(call.thread, dirfd, path);
  if (!place || place->name.empty()) return;
  NodeId node = NewNode(true, PathOf(*place));
  entries_[place->folder][place->name] = node;
  // Must follow NewNode, as it finds the folder on disk by the name stored there. From here on,
  // paths through the new folder resolve by its identity.
  NoteFolder(node);
  Op op{OpKind::kLink};
  op.folder = place->folder;
  op.name = NameIndex(place->name);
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
  // fsync and fdatasync become the same operation and differ only in the text; what matters is
  // whether the descriptor is on a folder or a file.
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
  // A length of 0 means up to the end of the file, which is stored as the largest possible size.
  // The text keeps the 0 that was passed.
  op.size = call.args[2] == 0 ? ~uint64_t{0} : call.args[2];
  Emit(std::move(op), "sync_file_range(" + Name(op.node) + ", " +
                          std::to_string(op.offset) + ", " +
                          std::to_string(call.args[2]) + ")");
}

void Recorder::SyncAll(const SystemCall& call) {
  if (call.result != 0) return;
  // sync covers every file system and needs no descriptor; syncfs counts only when called through
  // a descriptor on a recorded file or folder.
  if (call.number == SYS_syncfs && !DescriptorOf(call.args[0])) return;
  const char* name = call.number == SYS_sync ? "sync()" : "syncfs()";
  Op op{OpKind::kSyncAll};
  Emit(std::move(op), name);
}

void Recorder::Duplicate(uint64_t from, int64_t to) {
  if (to < 0) return;
  const Descriptor* descriptor = DescriptorOf(from);
  // dup2 may have put an unrecorded file on a number that was tracked until now, so the old entry
  // has to be removed.
  if (!descriptor) {
    current_->descriptors.erase(static_cast<int>(to));
    return;
  }
  Descriptor copy = *descriptor;
  current_->descriptors[static_cast<int>(to)] = copy;
}

// O_APPEND is the only tracked flag that F_SETFL can change on Linux; the access mode and the
// synchronous flags stay as they were at open.
void Recorder::SetAppend(uint64_t fd, bool append) {
  auto found = current_->descriptors.find(static_cast<int>(fd));
  if (found != current_->descriptors.end()) found->second.append = append;
}

// The bytes copied into a recorded file are a write of them, read back from
// the source at the offset the copy started from.
void Recorder::CopyRange(const SystemCall& call) {
  const Descriptor* target = DescriptorOf(call.args[2]);
  if (!target || call.result <= 0) return;
  uint64_t copied = uint64_t(call.result);
  // Works out where one side of the copy began. The kernel advances either the file position, if
  // no offset was passed, or the offset in the caller's memory, so both hold the end: 5000 after
  // copying 1000 bytes means a start of 4000. A failed read leaves `after` at -1 and gives false.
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
  // Opening the link in /proc gives the tracer its own descriptor, so the child's position does
  // not move, and the source may be a file outside the recorded folder.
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

// Returns true if the write was a marker, which Handle then does not treat as a write. The number
// and size are checked first, so ordinary writes cost no extra read of the child's memory.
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
  // Close operations reuse the offset for the number of the close and the size for its status. The
  // status is widened with its sign, so -1 becomes all ones and converts back to -1.
  op.offset = uint64_t(marker.close);
  op.size = uint64_t(int64_t(marker.status));
  Emit(std::move(op),
       (marker.end ? "close " + std::to_string(marker.close) + " returned " +
                         std::to_string(marker.status)
                   : "close " + std::to_string(marker.close) + " begins"));
  return true;
}

void Recorder::Handle(const SystemCall& call) {
  // The table is keyed by thread, and threads of one process point to the same Process: a
  // descriptor opened by one is seen by the others. A new process gets its own copy instead, so
  // later opens and closes on either side stay apart.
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
  // DescriptorOf and the methods below read current_, so it must be set before any of them runs.
  current_ = process;
  // Comes before the call itself is recorded, so that any mapped writes found here stand ahead of
  // it, in particular ahead of a sync that should cover them.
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
      // The flags are the first 8 bytes of the open_how structure that the third argument points
      // to. A failed call is not read, as its pointer may be invalid.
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
      // dup2 of a number onto itself changes nothing, so there is nothing to copy.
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
      // A range that failed to unmap is still mapped and must stay tracked.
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

// Goes through names, so files without one are left out, and builds each path from the folder's
// latest name. It has to run after the last call, when the files no longer change.
void Recorder::Finish() {
  for (NodeId folder = 0; folder < entries_.size(); ++folder) {
    for (const auto& [name, node] : entries_[folder]) {
      if (recording_.nodes[node].folder) continue;
      CompareWithFile(node, folder_ / PathOf({folder, name}), "at the end");
    }
  }
}

void MarkCloseBegin(int close) { WriteMarker(0, close, 0); }
void MarkCloseEnd(int close, int status) { WriteMarker(1, close, status); }

Recording RecordWorkload(const fs::path& folder,
                         const std::function<int()>& body) {
  Recording recording;
  // Opened before the child starts, so that the child inherits the number. If this fails, the
  // number is -1 and the close markers are silently left out.
  markerFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Tracee tracee;
  // Built before recording.data exists, which works because the constructor only adds and
  // identifies the root node; nothing may be emitted until the data is set below.
  Recorder recorder(fs::absolute(folder).lexically_normal(), tracee, recording);
  std::string error = tracee.Start(folder, body);
  // Made after the child started, which so never holds it.
  recording.data = std::make_shared<WrittenData>();
  if (error.empty() && !recording.data->ok())
    error = "cannot record the workload: no file for its data";
  if (!error.empty()) {
    recording.error = error;
  } else {
    // A peer's driver run can take minutes to record: show the calls so far.
    varnel_tools::Progress progress("recording the workload", 0,
                                    "calls recorded");
    SystemCall call;
    while (tracee.Next(&call)) {
      recorder.Handle(call);
      progress.Show(recording.ops.size());
    }
    recording.exitStatus = tracee.exitStatus();
    recorder.Finish();
  }
  close(markerFd);
  // Makes later MarkCloseBegin and MarkCloseEnd calls in this process do nothing, rather than
  // write to a number that may by then belong to another file.
  markerFd = -1;
  return recording;
}

}  // namespace powercut
