// The files a power cut leaves. The builder walks the recording forward,
// keeping what the syncs so far made durable, and writes each crash state
// from that shared base and the fate of each change not yet durable: the
// files of a state are hard links to one copy per file, of which only the
// ranges that differ from the last state are rewritten.
//
// The model, for a disk that writes whole 512-byte sectors and a file system
// that may write a file's data and its size at different times:
// - fsync and fdatasync of a file make its data and size durable; fsync of
//   a folder its entries; sync and syncfs everything.
// - A write through O_SYNC, O_DSYNC, RWF_SYNC or RWF_DSYNC makes its sectors
//   and its file's size durable when it returns; under way at the cut, it is
//   as any other write.
// - sync_file_range that waits makes the sectors in its range durable, never
//   the size; msync(MS_SYNC) the sectors in its range and the size, as
//   fdatasync does within that range.
// - Any other write may keep any subset of its sectors; a sector keeps the
//   writes to it in their order, up to the last one kept (the cache holds the
//   sector's latest bytes when it goes to the disk).
// - A file's size is the size after some change of it, the changes before
//   that one sized too (its data may still be zeros); a truncation counts
//   when its size does.
// - Every other folder change since its folder's last sync may be kept or
//   lost, independently of the others.
#ifndef VARNEL_TOOLS_POWERCUT_STATE_BUILDER_H
#define VARNEL_TOOLS_POWERCUT_STATE_BUILDER_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "recording.h"

namespace powercut {

constexpr uint64_t kSector = 512;

// What became of one change not yet durable at the cut: a write keeps none,
// all or some of its sectors; a change of a file's size keeps its size or
// not (a truncation is all size); a folder change is kept or lost.
struct Fate {
  enum Kind : uint8_t { kLost, kKept, kTorn };
  Kind kind = kLost;
  bool size = false;          // a change of its file's size: the size kept
  std::vector<bool> sectors;  // kTorn: which of the write's sectors are kept
};

inline const Fate kLostFate{Fate::kLost, false, {}};
inline const Fate kKeptFate{Fate::kKept, true, {}};
// A write that keeps `sectors` (of SectorCount) and its size.
Fate TornFate(std::vector<bool> sectors);

// The sectors a write touches, 0 for any other change.
uint64_t SectorCount(const Op& op);
// Whether a write can tear: it touches two sectors or more.
bool CanTear(const Op& op);

class StateBuilder {
 public:
  // Keeps its copies and builds states under `work`, an empty folder.
  StateBuilder(const Recording& recording, std::filesystem::path work);

  // Moves the durable base to the cut after the first `cut` calls; cuts come
  // in ascending order.
  void Advance(size_t cut);
  size_t cut() const { return cut_; }

  // The changes not yet durable at the cut, as indices into the recording,
  // in order: the unsynced ones and a synchronous write under way.
  std::vector<size_t> Pending() const;
  // The size of `node` at its last sync before the cut.
  uint64_t DurableSize(NodeId node) const {
    return files_[node].durableSize;
  }
  // Whether change `op` of the recording changes its file's size.
  bool ChangesSize(size_t op) const { return changesSize_[op]; }

  // Writes the state that `fates` (one per Pending() entry) leave into the
  // state folder, which it returns. Returns "" and sets `error` on failure.
  std::filesystem::path Build(const std::vector<Fate>& fates,
                              std::string* error);
  // Notes which copies the check of the last state changed through its
  // links, so that the next state writes them whole.
  void AfterCheck();

 private:
  // Sectors [from, to) durable with every change before `before`.
  struct Settled {
    uint64_t from;
    uint64_t to;
    size_t before;
  };
  struct FileModel {
    // Its contents at its last sync are in DurablePath, in a file rather
    // than in memory, so that a worker's memory does not grow with the
    // files the workload wrote.
    uint64_t durableSize = 0;
    // The changes since, in order, all replayed in every state: a range
    // sync or a synchronous write makes some of their sectors durable.
    std::vector<size_t> open;
    std::vector<Settled> settled;
    size_t sizeSettled = 0;  // the changes before it have a durable size
  };
  struct Copy {
    bool valid = false;
    std::vector<Range> stale;  // to restore
    uint64_t size = 0;         // what the state wrote
  };
  using Entries = std::map<std::string, NodeId>;

  void Admit(size_t op);
  void ApplyToDurable(size_t op);
  void SyncFile(NodeId node);
  void SyncRange(size_t sync);
  void SettleSynchronous(size_t write);
  bool IsPending(const FileModel& file, size_t op) const;
  std::vector<Range> Forced(const FileModel& file, size_t op) const;
  std::vector<std::vector<Range>> AppliedSectors(
      const FileModel& file, const std::map<size_t, Fate>& fates,
      size_t* sizeFrom) const;
  void SyncFolder(NodeId folder);
  void DropDurableTail();
  NodeId HomeFolder(const Op& op) const;
  void ApplyFolderChange(const Op& op, std::vector<Entries>& entries) const;
  bool WriteCopy(NodeId node, const std::map<size_t, Fate>& fates,
                 std::string* error);
  bool Place(const std::vector<Entries>& entries, NodeId folder,
             const std::filesystem::path& at, int depth,
             const std::map<size_t, Fate>& fates, std::string* error);
  std::filesystem::path CopyPath(NodeId node) const;
  std::filesystem::path DurablePath(NodeId node) const;
  bool CopyDurable(NodeId node, int to, uint64_t from, uint64_t end);

  const Recording& recording_;
  std::filesystem::path work_;
  size_t cut_ = 0;
  size_t inFlight_ = SIZE_MAX;  // a synchronous write admitted before it ran
  bool readable_ = true;        // every durable write's bytes were read
  std::vector<bool> changesSize_;
  std::vector<uint64_t> sizeAfter_;  // of each data change, all kept
  std::vector<FileModel> files_;
  std::vector<Entries> durableEntries_;
  std::vector<size_t> openFolderChanges_;
  std::vector<bool> openFolderDurable_;
  std::vector<Copy> copies_;
  std::vector<NodeId> placed_;  // the copies the last state linked
  std::string buffer_;          // for bytes on their way between files
};

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_STATE_BUILDER_H
