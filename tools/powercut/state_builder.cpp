/*
 * Replays a recording up to a cut and lays out on disk a folder tree that a power cut there could
 * leave. Advance moves the cut forward, folding synced changes into a durable base in memory and
 * keeping the rest open; Pending lists the open ones, and Build takes a fate for each and writes
 * the tree. File contents live in one copy per node, hard-linked into the state, so the next state
 * rewrites only the ranges that differ. AfterCheck must run between the use of a state and the
 * next Build, to find copies changed through those links.
 */
#include "state_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace powercut {
namespace {

using Range = std::pair<uint64_t, uint64_t>;

// The part of a write that a fate keeps, as [from, to) in the file.
Range KeptRange(const Op& op, const Fate& fate) {
  // For 10 bytes written at 100 and a tear at 104, the front is [100, 104) and the back [104,
  // 110). The tear must lie within the write. A lost change would come out whole here, so callers
  // skip those first.
  uint64_t from = op.offset;
  uint64_t to = op.offset + op.bytes.size();
  if (fate.kind == Fate::kFrontKept) to = fate.tear;
  if (fate.kind == Fate::kBackKept) from = fate.tear;
  return {from, to};
}

// Plays one data change on `content`; returns the range it touched.
Range ApplyInMemory(std::string& content, const Op& op, const Fate& fate) {
  if (op.kind == OpKind::kSetSize) {
    uint64_t old = content.size();
    content.resize(op.size);
    // The bytes cut off or added: going from 100 to 40 gives [40, 100), and so does going from 40
    // to 100.
    return {std::min(old, op.size), std::max(old, op.size)};
  }
  auto [from, to] = KeptRange(op, fate);
  // resize fills a gap before the write with zeros, as a file reads back where nothing was
  // written.
  if (content.size() < to) content.resize(to);
  std::memcpy(content.data() + from, op.bytes.data() + (from - op.offset),
              to - from);
  return {from, to};
}

// Sorting by start means each range need only be compared with the last merged one. Ranges that
// merely touch are joined too: [0, 10) and [10, 20) become [0, 20).
std::vector<Range> Merged(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// pwrite may write less than asked, so the loop goes on from where it stopped. A result of 0
// counts as failure, or the loop might never end.
bool WriteAt(int fd, const char* bytes, uint64_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t written = pwrite(fd, bytes, size, off_t(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= uint64_t(written);
    offset += uint64_t(written);
  }
  return true;
}

const Fate kWhole{Fate::kKept, 0};

}  // namespace

bool CanTear(const Op& op) {
  if (op.kind != OpKind::kWrite) return false;
  // The first multiple of the unit strictly after the write's start. If the unit were 512, 100
  // bytes at 500 could tear at 512, but 512 bytes at 512 could not, as the next boundary, 1024, is
  // their end.
  uint64_t firstBoundary = (op.offset / kTearUnit + 1) * kTearUnit;
  return firstBoundary < op.offset + op.bytes.size();
}

StateBuilder::StateBuilder(const Recording& recording, fs::path work)
    : recording_(recording),
      work_(std::move(work)),
      files_(recording.nodes.size()),
      durableEntries_(recording.nodes.size()),
      copies_(recording.nodes.size()) {
  // The copies sit beside the "state" folder, not in it, so they outlive its removal in Build.
  // This overload throws on failure, while later errors are returned as text.
  fs::create_directories(work_ / "copies");
}

fs::path StateBuilder::CopyPath(NodeId node) const {
  return work_ / "copies" / std::to_string(node);
}

// A rename belongs to the folder it moves into: syncing that folder makes both halves durable, and
// syncing only the source folder leaves it pending.
NodeId StateBuilder::HomeFolder(const Op& op) const {
  return op.kind == OpKind::kRename ? op.folder2 : op.folder;
}

void StateBuilder::ApplyFolderChange(const Op& op,
                                     std::vector<Entries>& entries) const {
  switch (op.kind) {
    case OpKind::kLink:
      entries[op.folder][op.name] = op.node;
      return;
    case OpKind::kUnlink:
      entries[op.folder].erase(op.name);
      return;
    case OpKind::kRename: {
      // The source may name something else where an earlier change was lost.
      auto source = entries[op.folder].find(op.name);
      if (source != entries[op.folder].end() && source->second == op.node)
        entries[op.folder].erase(source);
      entries[op.folder2][op.name2] = op.node;
      return;
    }
    default:
      return;
  }
}

// Takes a data change only. The touched range is marked stale because the copy on disk now lags
// behind the durable contents.
void StateBuilder::ApplyToDurable(size_t index) {
  const Op& op = recording_.ops[index];
  Range touched = ApplyInMemory(files_[op.node].durable, op, kWhole);
  copies_[op.node].stale.push_back(touched);
}

void StateBuilder::SyncFile(NodeId node) {
  FileModel& file = files_[node];
  // Replaying every open change in order leaves the latest contents, the
  // durable ones among them included.
  for (size_t index : file.open) ApplyToDurable(index);
  file.open.clear();
  file.openDurable.clear();
}

// Makes durable the open writes that lie wholly within the range; a size of all ones means to the
// end of the file. Syncing [0, 4096) leaves a write of [4000, 4200) pending, and size changes are
// passed over.
void StateBuilder::SyncRange(const Op& sync) {
  FileModel& file = files_[sync.node];
  uint64_t end =
      sync.size == ~uint64_t{0} ? ~uint64_t{0} : sync.offset + sync.size;
  for (size_t n = 0; n < file.open.size(); ++n) {
    const Op& op = recording_.ops[file.open[n]];
    if (file.openDurable[n] || op.kind != OpKind::kWrite) continue;
    if (op.offset < sync.offset || op.offset + op.bytes.size() > end) continue;
    ApplyToDurable(file.open[n]);
    // The write stays in the list, only flagged, while others are open: if an earlier pending
    // write to the same bytes is kept, WriteCopy must play this one again after it.
    file.openDurable[n] = true;
  }
  if (std::all_of(file.openDurable.begin(), file.openDurable.end(),
                  [](bool durable) { return durable; })) {
    file.open.clear();
    file.openDurable.clear();
  }
}

void StateBuilder::SyncFolder(NodeId folder) {
  for (size_t n = 0; n < openFolderChanges_.size(); ++n) {
    const Op& op = recording_.ops[openFolderChanges_[n]];
    if (openFolderDurable_[n] || HomeFolder(op) != folder) continue;
    ApplyFolderChange(op, durableEntries_);
    openFolderDurable_[n] = true;
  }
  DropDurableTail();
}

// Empties both lists once nothing in them is pending. Until then the durable changes stay as well,
// because Build replays them in order with the pending ones.
void StateBuilder::DropDurableTail() {
  if (std::all_of(openFolderDurable_.begin(), openFolderDurable_.end(),
                  [](bool durable) { return durable; })) {
    openFolderChanges_.clear();
    openFolderDurable_.clear();
  }
}

// Plays the calls before `cut`, so Advance(5) covers indexes 0 to 4. The position never goes back:
// a smaller cut does nothing, and one past the end stops at the end. Close marks change no state
// but still count as places.
void StateBuilder::Advance(size_t cut) {
  for (; cut_ < cut && cut_ < recording_.ops.size(); ++cut_) {
    const Op& op = recording_.ops[cut_];
    if (IsDataChange(op)) {
      FileModel& file = files_[op.node];
      if (op.synchronous) ApplyToDurable(cut_);
      // A synchronous change is already in the durable base. It is listed too only when earlier
      // changes are open, so that replaying one of those cannot end up on top of it.
      if (!op.synchronous || !file.open.empty()) {
        file.open.push_back(cut_);
        file.openDurable.push_back(op.synchronous);
      }
    } else if (IsFolderChange(op)) {
      openFolderChanges_.push_back(cut_);
      openFolderDurable_.push_back(false);
    } else if (op.kind == OpKind::kSyncFile) {
      SyncFile(op.node);
    } else if (op.kind == OpKind::kSyncRange) {
      SyncRange(op);
    } else if (op.kind == OpKind::kSyncFolder) {
      SyncFolder(op.node);
    } else if (op.kind == OpKind::kSyncAll) {
      for (NodeId node = 0; node < files_.size(); ++node) SyncFile(node);
      for (NodeId node = 0; node < files_.size(); ++node) {
        if (recording_.nodes[node].folder) SyncFolder(node);
      }
    }
  }
}

// The result is sorted by index, across files and folders, and Build matches its fates to this
// order. Fates must therefore be chosen from a Pending call with no Advance between it and Build.
std::vector<size_t> StateBuilder::Pending() const {
  std::vector<size_t> pending;
  for (const FileModel& file : files_) {
    for (size_t n = 0; n < file.open.size(); ++n) {
      if (!file.openDurable[n]) pending.push_back(file.open[n]);
    }
  }
  for (size_t n = 0; n < openFolderChanges_.size(); ++n) {
    if (!openFolderDurable_[n]) pending.push_back(openFolderChanges_[n]);
  }
  std::sort(pending.begin(), pending.end());
  return pending;
}

// Brings the copy of `node` to the durable base, rewriting only what the
// last state or the syncs since changed, then plays the changes kept.
bool StateBuilder::WriteCopy(NodeId node, const std::map<size_t, Fate>& fates,
                             std::string* error) {
  const FileModel& file = files_[node];
  Copy& copy = copies_[node];
  int fd = open(CopyPath(node).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error =
        "cannot open " + CopyPath(node).string() + ": " + std::strerror(errno);
    return false;
  }
  const std::string& base = file.durable;
  std::vector<Range> restore =
      copy.valid ? Merged(copy.stale) : std::vector<Range>{{0, base.size()}};
  // An invalid copy is first cut to nothing, so none of its old bytes survive. For a valid copy
  // both calls set the same size.
  bool ok = ftruncate(fd, off_t(copy.valid ? base.size() : 0)) == 0 &&
            ftruncate(fd, off_t(base.size())) == 0;
  for (const auto& [from, to] : restore) {
    // A stale range may reach past the base: if the last state grew a 60-byte file to 100, [50,
    // 100) needs only [50, 60) rewritten, as ftruncate removed the rest.
    uint64_t end = std::min<uint64_t>(to, base.size());
    if (ok && from < end)
      ok = WriteAt(fd, base.data() + from, end - from, from);
  }
  // From here the list collects what this state's own changes touch, which the next WriteCopy has
  // to undo.
  copy.stale.clear();
  uint64_t size = base.size();
  for (size_t n = 0; ok && n < file.open.size(); ++n) {
    size_t index = file.open[n];
    Fate fate = kWhole;
    if (!file.openDurable[n]) {
      auto found = fates.find(index);
      // A pending change without a fate counts as lost.
      if (found == fates.end() || found->second.kind == Fate::kLost) continue;
      fate = found->second;
    }
    const Op& op = recording_.ops[index];
    if (op.kind == OpKind::kSetSize) {
      ok = ftruncate(fd, off_t(op.size)) == 0;
      // Measured from the size reached so far, not from the base, since earlier kept changes may
      // have moved it.
      copy.stale.push_back({std::min(size, op.size), std::max(size, op.size)});
      size = op.size;
      continue;
    }
    auto [from, to] = KeptRange(op, fate);
    ok = WriteAt(fd, op.bytes.data() + (from - op.offset), to - from, from);
    copy.stale.push_back({from, to});
    size = std::max(size, to);
  }
  copy.size = size;
  copy.valid = ok;
  if (close(fd) != 0) ok = false;
  if (!ok) *error = "cannot write " + CopyPath(node).string();
  return ok;
}

// Makes the entries of one folder under `at` and goes down into subfolders. Only nodes that still
// have a name are written; the others keep their stale ranges until a later state names them.
bool StateBuilder::Place(const std::vector<Entries>& entries, NodeId folder,
                         const fs::path& at, int depth,
                         const std::map<size_t, Fate>& fates,
                         std::string* error) {
  if (depth > 16) return true;  // a folder renamed into itself
  for (const auto& [name, node] : entries[folder]) {
    fs::path path = at / name;
    std::error_code failure;
    if (recording_.nodes[node].folder) {
      fs::create_directory(path, failure);
      if (!failure && !Place(entries, node, path, depth + 1, fates, error))
        return false;
    } else {
      // A node with several names is written once, and each name becomes a link to the same copy,
      // so a write through one name shows through the others.
      if (std::find(placed_.begin(), placed_.end(), node) == placed_.end()) {
        if (!WriteCopy(node, fates, error)) return false;
        placed_.push_back(node);
      }
      fs::create_hard_link(CopyPath(node), path, failure);
    }
    if (failure) {
      *error = "cannot make " + path.string() + ": " + failure.message();
      return false;
    }
  }
  return true;
}

// Returns the state's folder, or an empty path with `error` set. The previous state is removed, so
// only one exists at a time.
fs::path StateBuilder::Build(const std::vector<Fate>& fates,
                             std::string* error) {
  std::vector<size_t> pending = Pending();
  std::map<size_t, Fate> byOp;
  for (size_t n = 0; n < pending.size() && n < fates.size(); ++n)
    byOp[pending[n]] = fates[n];
  std::vector<Entries> entries = durableEntries_;
  for (size_t n = 0; n < openFolderChanges_.size(); ++n) {
    size_t index = openFolderChanges_[n];
    auto found = byOp.find(index);
    // A folder change is applied whole or not at all: a fate other than kLost keeps it.
    bool kept = openFolderDurable_[n] ||
                (found != byOp.end() && found->second.kind != Fate::kLost);
    if (kept) ApplyFolderChange(recording_.ops[index], entries);
  }
  fs::path state = work_ / "state";
  std::error_code failure;
  fs::remove_all(state, failure);
  fs::create_directory(state, failure);
  if (failure) {
    *error = "cannot make " + state.string() + ": " + failure.message();
    return {};
  }
  placed_.clear();
  if (!Place(entries, kRootFolder, state, 0, byOp, error)) return {};
  // A check that writes through a link changes the copy's time stamp, which
  // starts from one no write can give it.
  for (NodeId node : placed_) {
    // Leaves the access time alone and sets the modification time to one second after the epoch,
    // the value AfterCheck looks for. If this fails, AfterCheck sees another time and the copy is
    // merely rewritten in full.
    timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    utimensat(AT_FDCWD, CopyPath(node).c_str(), times, 0);
  }
  return state;
}

// Which bytes a check changed is unknown, so a copy with another time stamp or size, or one that
// cannot be examined, is marked invalid and the next WriteCopy rewrites it from the base.
void StateBuilder::AfterCheck() {
  for (NodeId node : placed_) {
    struct stat status;
    Copy& copy = copies_[node];
    if (stat(CopyPath(node).c_str(), &status) != 0 ||
        status.st_mtim.tv_sec != 1 || status.st_mtim.tv_nsec != 0 ||
        uint64_t(status.st_size) != copy.size) {
      copy.valid = false;
    }
  }
}

}  // namespace powercut
