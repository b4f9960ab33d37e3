/*
 * Builds the folder that a power cut at a chosen point could leave behind. Advance walks the
 * recording forward to the cut, playing synced changes into a durable base and keeping the others
 * open; Pending lists those that may still be lost. Build takes one fate for each pending change,
 * in that order, lays the surviving changes over the base in per-node copies and hard-links these
 * into a fresh state folder. AfterCheck then finds the copies that the check altered, so that the
 * next Build can reuse the others and rewrite just their stale ranges. The calls therefore go
 * Advance, Pending, Build, check, AfterCheck, and the cut cannot move back.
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

// Sorts the ranges and joins those that overlap or touch, leaving out empty ones: [4, 6), [0, 4)
// and [9, 9) become [0, 6).
std::vector<Range> Merged(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    if (range.first >= range.second) continue;
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// Sector ranges, merged, that a set grows by as the builder walks back
// through the changes of one file.
class SectorSet {
 public:
  void Add(const std::vector<Range>& ranges) {
    for (auto [from, to] : ranges) {
      auto at = ranges_.upper_bound(from);
      // Step back if the range before reaches `from`, then absorb each range that overlaps or
      // touches the new one. With [0, 4) and [8, 10) in the set, adding [4, 8) leaves the single
      // range [0, 10).
      if (at != ranges_.begin() && std::prev(at)->second >= from) --at;
      while (at != ranges_.end() && at->first <= to) {
        from = std::min(from, at->first);
        to = std::max(to, at->second);
        at = ranges_.erase(at);
      }
      ranges_[from] = to;
    }
  }
  std::vector<Range> Within(uint64_t from, uint64_t to) const {
    std::vector<Range> inside;
    auto at = ranges_.upper_bound(from);
    // The range before may still reach past `from`. If it ends earlier, the a < b test below drops
    // it.
    if (at != ranges_.begin()) --at;
    for (; at != ranges_.end() && at->first < to; ++at) {
      uint64_t a = std::max(at->first, from);
      uint64_t b = std::min(at->second, to);
      if (a < b) inside.push_back({a, b});
    }
    return inside;
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // from -> to
};

uint64_t FirstSector(const Op& op) { return op.offset / kSector; }

// The sectors a fate keeps of `op`, as absolute sector ranges.
std::vector<Range> KeptSectors(const Op& op, const Fate& fate) {
  uint64_t first = FirstSector(op);
  if (fate.kind == Fate::kKept) return {{first, first + SectorCount(op)}};
  std::vector<Range> kept;
  if (fate.kind != Fate::kTorn) return kept;
  // Fate sectors count from the write's first one: with `first` 4 and sectors 0, 1 and 3 kept, the
  // result is [4, 6) and [7, 8).
  for (uint64_t n = 0; n < fate.sectors.size(); ++n) {
    if (!fate.sectors[n]) continue;
    if (!kept.empty() && kept.back().second == first + n) {
      ++kept.back().second;
    } else {
      kept.push_back({first + n, first + n + 1});
    }
  }
  return kept;
}

// The bytes moved between files at a time.
constexpr uint64_t kChunk = 1 << 20;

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

}  // namespace

Fate TornFate(std::vector<bool> sectors) {
  return {Fate::kTorn, true, std::move(sectors)};
}

uint64_t SectorCount(const Op& op) {
  // An empty write touches no sector and would make the subtraction below wrap. The last byte, not
  // the end, decides the last sector, so a write that ends on a sector edge does not count the
  // next one.
  if (op.kind != OpKind::kWrite || op.length == 0) return 0;
  return (op.offset + op.length - 1) / kSector - FirstSector(op) + 1;
}

bool CanTear(const Op& op) { return SectorCount(op) >= 2; }

StateBuilder::StateBuilder(const Recording& recording, fs::path work)
    : recording_(recording),
      work_(std::move(work)),
      changesSize_(recording.ops.size()),
      sizeAfter_(recording.ops.size()),
      files_(recording.nodes.size()),
      durableEntries_(recording.nodes.size()),
      copies_(recording.nodes.size()) {
  fs::create_directories(work_ / "copies");
  fs::create_directories(work_ / "durable");
  // Replays the sizes as if nothing were lost, to learn which writes grew their file and how long
  // it was after each data change. A kSetSize counts as a size change even when the size stays
  // equal.
  std::vector<uint64_t> sizes(recording.nodes.size());
  for (size_t n = 0; n < recording.ops.size(); ++n) {
    const Op& op = recording.ops[n];
    if (!IsDataChange(op)) continue;
    uint64_t& size = sizes[op.node];
    uint64_t after = op.kind == OpKind::kSetSize
                         ? op.size
                         : std::max(size, op.offset + op.length);
    changesSize_[n] = op.kind == OpKind::kSetSize || after != size;
    sizeAfter_[n] = size = after;
  }
}

fs::path StateBuilder::CopyPath(NodeId node) const {
  return work_ / "copies" / std::to_string(node);
}

fs::path StateBuilder::DurablePath(NodeId node) const {
  return work_ / "durable" / std::to_string(node);
}

// The folder whose sync makes the change durable. For a rename it is the target folder, so syncing
// just the source folder leaves the rename pending.
NodeId StateBuilder::HomeFolder(const Op& op) const {
  return op.kind == OpKind::kRename ? op.folder2 : op.folder;
}

void StateBuilder::ApplyFolderChange(const Op& op,
                                     std::vector<Entries>& entries) const {
  const std::string& name = recording_.names[op.name];
  switch (op.kind) {
    case OpKind::kLink:
      entries[op.folder][name] = op.node;
      return;
    case OpKind::kUnlink:
      entries[op.folder].erase(name);
      return;
    case OpKind::kRename: {
      // The source may name something else where an earlier change was lost.
      auto source = entries[op.folder].find(name);
      if (source != entries[op.folder].end() && source->second == op.node)
        entries[op.folder].erase(source);
      // Done after the erase, so a rename of a name onto itself keeps the entry. An entry already
      // under the target name is replaced.
      entries[op.folder2][recording_.names[op.name2]] = op.node;
      return;
    }
    default:
      return;
  }
}

// Plays one change whole into the durable file of its node. Calls must come in recording order,
// since later bytes overwrite earlier ones.
void StateBuilder::ApplyToDurable(size_t index) {
  const Op& op = recording_.ops[index];
  FileModel& file = files_[op.node];
  int fd = open(DurablePath(op.node).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                0644);
  bool ok = fd >= 0;
  Range touched{op.offset, op.offset + op.length};
  if (op.kind == OpKind::kSetSize) {
    touched = {std::min(file.durableSize, op.size),
               std::max(file.durableSize, op.size)};
    ok = ok && ftruncate(fd, off_t(op.size)) == 0;
    file.durableSize = op.size;
  } else {
    for (uint64_t done = 0; ok && done < op.length; done += kChunk) {
      uint64_t size = std::min(kChunk, op.length - done);
      buffer_.resize(size);
      ok = recording_.data->Read(op.dataAt + done, size, buffer_.data()) &&
           WriteAt(fd, buffer_.data(), size, op.offset + done);
    }
    file.durableSize = std::max(file.durableSize, touched.second);
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  // A failure is remembered here and makes later WriteCopy calls fail, since a base with a gap in
  // it would give false states.
  if (!ok) readable_ = false;
  // The reusable copy still holds the old base in this range, so WriteCopy has to fetch it again.
  copies_[op.node].stale.push_back(touched);
}

// Copies the durable contents of `node` from `from` to `end` into `to`.
bool StateBuilder::CopyDurable(NodeId node, int to, uint64_t from,
                               uint64_t end) {
  // A node with nothing durable yet has no durable file, so an empty range must return before the
  // open. Stale ranges wholly past the durable size end here too.
  if (from >= end) return true;
  int fd = open(DurablePath(node).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  for (uint64_t at = from; ok && at < end; at += kChunk) {
    uint64_t size = std::min(kChunk, end - at);
    buffer_.resize(size);
    // A short read is a failure: the range lies within the durable size, so the bytes should be
    // there.
    ok = pread(fd, buffer_.data(), size, off_t(at)) == ssize_t(size) &&
         WriteAt(to, buffer_.data(), size, at);
  }
  if (fd >= 0) close(fd);
  return ok;
}

void StateBuilder::SyncFile(NodeId node) {
  FileModel& file = files_[node];
  // Replaying every open change in order leaves the latest contents.
  for (size_t index : file.open) ApplyToDurable(index);
  // The settled ranges and size mark only speak of open changes, and none are left.
  file.open.clear();
  file.settled.clear();
  file.sizeSettled = 0;
}

// The cache writes whole sectors, so the sectors of the range hold every
// change before the sync; the size stays as it was unless the sync takes it.
void StateBuilder::SyncRange(size_t index) {
  const Op& sync = recording_.ops[index];
  if (sync.withSize) files_[sync.node].sizeSettled = index + 1;
  // The start is rounded down and the end up to whole sectors. The largest value means no upper
  // end, and is kept apart because adding to it would overflow.
  uint64_t to = sync.size == ~uint64_t{0}
                    ? ~uint64_t{0}
                    : (sync.offset + sync.size + kSector - 1) / kSector;
  files_[sync.node].settled.push_back({sync.offset / kSector, to, index});
}

void StateBuilder::SettleSynchronous(size_t index) {
  const Op& op = recording_.ops[index];
  FileModel& file = files_[op.node];
  uint64_t first = FirstSector(op);
  // The bound is index + 1 so that the write itself counts as settled, along with earlier writes
  // to the same sectors. A synchronous kSetSize has no sectors, so for it just the size mark
  // matters.
  file.settled.push_back({first, first + SectorCount(op), index + 1});
  file.sizeSettled = index + 1;
}

void StateBuilder::SyncFolder(NodeId folder) {
  for (size_t n = 0; n < openFolderChanges_.size(); ++n) {
    const Op& op = recording_.ops[openFolderChanges_[n]];
    // A change that is already durable is still in the list if another one is pending, and must
    // not be applied to the base twice.
    if (openFolderDurable_[n] || HomeFolder(op) != folder) continue;
    ApplyFolderChange(op, durableEntries_);
    openFolderDurable_[n] = true;
  }
  DropDurableTail();
}

// Empties the list only when no change in it is pending. Until then durable changes stay too,
// because Build replays the whole list in order and a later change may decide what a name means
// after an earlier one.
void StateBuilder::DropDurableTail() {
  if (std::all_of(openFolderDurable_.begin(), openFolderDurable_.end(),
                  [](bool durable) { return durable; })) {
    openFolderChanges_.clear();
    openFolderDurable_.clear();
  }
}

void StateBuilder::Admit(size_t index) {
  const Op& op = recording_.ops[index];
  if (IsDataChange(op)) {
    files_[op.node].open.push_back(index);
  } else if (IsFolderChange(op)) {
    openFolderChanges_.push_back(index);
    openFolderDurable_.push_back(false);
  }
}

void StateBuilder::Advance(size_t cut) {
  const std::vector<Op>& ops = recording_.ops;
  for (; cut_ < cut && cut_ < ops.size(); ++cut_) {
    // A synchronous write admitted at the last cut, while under way, is already open; admitting it
    // again would list it twice.
    if (cut_ != inFlight_) Admit(cut_);
    const Op& op = ops[cut_];
    if (IsDataChange(op) && op.synchronous) {
      SettleSynchronous(cut_);
    } else if (op.kind == OpKind::kSyncFile) {
      SyncFile(op.node);
    } else if (op.kind == OpKind::kSyncRange) {
      SyncRange(cut_);
    } else if (op.kind == OpKind::kSyncFolder) {
      SyncFolder(op.node);
    } else if (op.kind == OpKind::kSyncAll) {
      for (NodeId node = 0; node < files_.size(); ++node) SyncFile(node);
      for (NodeId node = 0; node < files_.size(); ++node) {
        if (recording_.nodes[node].folder) SyncFolder(node);
      }
    }
  }
  // A synchronous write under way at the cut may be lost or torn.
  if (cut_ < ops.size() && cut_ != inFlight_ && IsDataChange(ops[cut_]) &&
      ops[cut_].synchronous) {
    // The write is now pending although cut_ still points at it. The next Advance that passes it
    // settles it as completed.
    Admit(cut_);
    inFlight_ = cut_;
  }
}

// The sectors of write `index` that syncs after it made durable.
std::vector<Range> StateBuilder::Forced(const FileModel& file,
                                        size_t index) const {
  const Op& op = recording_.ops[index];
  uint64_t first = FirstSector(op);
  uint64_t last = first + SectorCount(op);
  std::vector<Range> forced;
  for (const Settled& settled : file.settled) {
    // A sync covers only the writes recorded before its bound; a later write to the same sectors
    // stays open.
    if (settled.before <= index) continue;
    uint64_t from = std::max(first, settled.from);
    uint64_t to = std::min(last, settled.to);
    if (from < to) forced.push_back({from, to});
  }
  return Merged(std::move(forced));
}

// A change is pending while its size change or at least one of its sectors is not yet durable. For
// a write to sectors 4 to 7 with [4, 6) and [5, 7) forced, the merged range [4, 7) covers 3 of 4,
// so it is pending. A kSetSize has no sectors and depends on its size alone.
bool StateBuilder::IsPending(const FileModel& file, size_t index) const {
  if (changesSize_[index] && index >= file.sizeSettled) return true;
  const Op& op = recording_.ops[index];
  std::vector<Range> forced = Forced(file, index);
  uint64_t covered = 0;
  for (const auto& [from, to] : forced) covered += to - from;
  return covered < SectorCount(op);
}

std::vector<size_t> StateBuilder::Pending() const {
  std::vector<size_t> pending;
  for (const FileModel& file : files_) {
    for (size_t index : file.open) {
      if (IsPending(file, index)) pending.push_back(index);
    }
  }
  for (size_t n = 0; n < openFolderChanges_.size(); ++n) {
    if (!openFolderDurable_[n]) pending.push_back(openFolderChanges_[n]);
  }
  // Build matches fates to changes by their place in this order, so the fates must be made from a
  // list taken at the same cut.
  std::sort(pending.begin(), pending.end());
  return pending;
}

// For each open change of `file`, the sector ranges it writes in the state:
// those its fate or a sync kept, and every sector that a later change kept
// (the disk gets a sector whole, with all the changes to it so far). Sets
// `sizeFrom` to the place in `open` of the last change whose size is kept,
// or to open.size().
std::vector<std::vector<Range>> StateBuilder::AppliedSectors(
    const FileModel& file, const std::map<size_t, Fate>& fates,
    size_t* sizeFrom) const {
  std::vector<std::vector<Range>> applied(file.open.size());
  *sizeFrom = file.open.size();
  SectorSet later;
  // Walking backwards lets `later` hold what this and the later changes kept. If a write to
  // sectors 0 to 3 is lost and a later one to 2 to 5 is kept, the earlier one is still applied to
  // [2, 4), because those sectors reached the disk with its bytes in them.
  for (size_t n = file.open.size(); n-- > 0;) {
    size_t index = file.open[n];
    const Op& op = recording_.ops[index];
    auto found = fates.find(index);
    // A change without a fate counts as lost here, but the sectors and size that a sync made
    // durable are still kept below.
    const Fate& fate = found == fates.end() ? kLostFate : found->second;
    bool sizeKept = fate.size || index < file.sizeSettled;
    // The first match of the backward walk is the latest kept size, so earlier ones do not replace
    // it.
    if (changesSize_[index] && sizeKept && *sizeFrom == file.open.size())
      *sizeFrom = n;
    if (op.kind != OpKind::kWrite) continue;
    std::vector<Range> kept = KeptSectors(op, fate);
    std::vector<Range> forced = Forced(file, index);
    kept.insert(kept.end(), forced.begin(), forced.end());
    uint64_t first = FirstSector(op);
    later.Add(Merged(std::move(kept)));
    applied[n] = later.Within(first, first + SectorCount(op));
  }
  return applied;
}

// Brings the copy of `node` to the durable base, rewriting only what the
// last state or the syncs since changed, then plays the sectors the open
// changes write in this state and sets the size.
bool StateBuilder::WriteCopy(NodeId node, const std::map<size_t, Fate>& fates,
                             std::string* error) {
  const FileModel& file = files_[node];
  Copy& copy = copies_[node];
  if (!readable_) {
    *error = "cannot read the recorded data";
    return false;
  }
  int fd = open(CopyPath(node).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error =
        "cannot open " + CopyPath(node).string() + ": " + std::strerror(errno);
    return false;
  }
  uint64_t base = file.durableSize;
  // A valid copy needs just the ranges marked stale; any other is filled again from the start.
  std::vector<Range> restore =
      copy.valid ? Merged(copy.stale) : std::vector<Range>{{0, base}};
  // Cutting an unknown copy to 0 first clears its old bytes, and growing it again fills the space
  // with zeros. A valid copy is only brought to the base size.
  bool ok = ftruncate(fd, off_t(copy.valid ? base : 0)) == 0 &&
            ftruncate(fd, off_t(base)) == 0;
  for (const auto& [from, to] : restore) {
    if (ok) ok = CopyDurable(node, fd, from, std::min(to, base));
  }
  // The old marks are used up. The list now collects what this state changes, for the next build
  // to undo.
  copy.stale.clear();
  size_t sizeFrom = 0;
  std::vector<std::vector<Range>> applied =
      AppliedSectors(file, fates, &sizeFrom);
  uint64_t size = base;
  for (size_t n = 0; ok && n < file.open.size(); ++n) {
    const Op& op = recording_.ops[file.open[n]];
    if (op.kind == OpKind::kSetSize) {
      // A truncation whose size is kept drops what lay beyond it.
      if (n > sizeFrom || sizeFrom == file.open.size()) continue;
      ok = ftruncate(fd, off_t(op.size)) == 0;
      copy.stale.push_back({std::min(size, op.size), std::max(size, op.size)});
      size = op.size;
      continue;
    }
    uint64_t end = op.offset + op.length;
    for (const auto& [first, last] : applied[n]) {
      // Sectors are clipped to the bytes the write really has. If it covers only the last 10 bytes
      // of a sector, the rest keeps what the base or earlier changes put there.
      uint64_t from = std::max(op.offset, first * kSector);
      uint64_t to = std::min(end, last * kSector);
      std::string bytes;
      if (ok && from < to)
        ok = WrittenBytes(*recording_.data, op, from, to, &bytes) &&
             WriteAt(fd, bytes.data(), to - from, from);
      copy.stale.push_back({from, to});
      size = std::max(size, to);
    }
  }
  // With no size change kept, the file goes back to its durable size, and data applied beyond that
  // is cut off.
  uint64_t finalSize = sizeFrom == file.open.size()
                           ? base
                           : sizeAfter_[file.open[sizeFrom]];
  if (ok) ok = ftruncate(fd, off_t(finalSize)) == 0;
  // Bytes between the played size and the final one were cut or filled with zeros. With 300 played
  // and 100 final, [100, 300) is marked for restoring.
  copy.stale.push_back({std::min(size, finalSize), std::max(size, finalSize)});
  copy.size = finalSize;
  copy.valid = ok;
  if (close(fd) != 0) ok = false;
  if (!ok) *error = "cannot write " + CopyPath(node).string();
  return ok;
}

// Makes the entries of `folder` under `at`, going down into subfolders. The first failure ends the
// whole walk with `error` set.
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
      // A file with several names is written once, and its names become links to the same copy, so
      // a write through one shows through the others.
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

// Returns the new state folder, or an empty path with `error` set. Changes without a matching fate
// are treated as lost.
fs::path StateBuilder::Build(const std::vector<Fate>& fates,
                             std::string* error) {
  std::vector<size_t> pending = Pending();
  std::map<size_t, Fate> byOp;
  for (size_t n = 0; n < pending.size() && n < fates.size(); ++n)
    byOp[pending[n]] = fates[n];
  // Works on a copy of the entries, so that this state's choices do not leak into the durable
  // ones.
  std::vector<Entries> entries = durableEntries_;
  for (size_t n = 0; n < openFolderChanges_.size(); ++n) {
    size_t index = openFolderChanges_[n];
    auto found = byOp.find(index);
    // Durable changes are replayed among the kept ones to preserve the recorded order. A folder
    // change cannot be partly kept: a fate other than kLost applies it whole.
    bool kept = openFolderDurable_[n] ||
                (found != byOp.end() && found->second.kind != Fate::kLost);
    if (kept) ApplyFolderChange(recording_.ops[index], entries);
  }
  fs::path state = work_ / "state";
  std::error_code failure;
  // This removes the names of the last state; the file data lives on under the copies folder.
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
    // the mark that AfterCheck looks for.
    timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    utimensat(AT_FDCWD, CopyPath(node).c_str(), times, 0);
  }
  return state;
}

// Call this after the check and before the next Build, which clears placed_. A copy whose time
// stamp or size differs from what Build left may hold the check's own writes, so it is marked for
// a full rewrite instead of being patched.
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
