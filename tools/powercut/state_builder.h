// The files a power cut leaves. The builder walks the recording forward,
// keeping what the syncs so far made durable, and writes each crash state
// from that shared base and the fate of each change not yet durable: the
// files of a state are hard links to one copy per file, of which only the
// ranges that differ from the last state are rewritten.
//
// The model: fsync and fdatasync of a file make its data and size durable;
// fsync of a folder makes its entries durable; sync and syncfs make
// everything durable; a write through O_SYNC, O_DSYNC, RWF_SYNC or RWF_DSYNC
// is durable when it returns; sync_file_range that waits covers the writes
// within its range. Every other write since its file's last sync may be
// lost, kept, or kept in part, torn at a 512-byte boundary; every other
// folder change since its folder's last sync may be kept or lost; each
// independently of the others.
#ifndef VARNEL_TOOLS_POWERCUT_STATE_BUILDER_H
#define VARNEL_TOOLS_POWERCUT_STATE_BUILDER_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "recording.h"

namespace powercut {

constexpr uint64_t kTearUnit = 512;

// What became of one change not yet durable at the cut.
struct Fate {
  enum Kind : uint8_t { kLost, kKept, kFrontKept, kBackKept };
  Kind kind = kLost;
  uint64_t tear = 0;  // for the torn kinds: the offset where the write tore
};

// Whether a write can tear: it spans a 512-byte boundary strictly inside.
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
  // in order.
  std::vector<size_t> Pending() const;

  // Writes the state that `fates` (one per Pending() entry) leave into the
  // state folder, which it returns. Returns "" and sets `error` on failure.
  std::filesystem::path Build(const std::vector<Fate>& fates,
                              std::string* error);
  // Notes which copies the check of the last state changed through its
  // links, so that the next state writes them whole.
  void AfterCheck();

 private:
  struct FileModel {
    std::string durable;
    // Changes since the last sync of the file: pending ones, and durable ones
    // that must be replayed after them to keep the order of their bytes.
    std::vector<size_t> open;
    std::vector<bool> openDurable;
  };
  struct Copy {
    bool valid = false;
    std::vector<std::pair<uint64_t, uint64_t>> stale;  // [from, to) to restore
    uint64_t size = 0;                                 // what the state wrote
  };
  using Entries = std::map<std::string, NodeId>;

  void ApplyToDurable(size_t op);
  void SyncFile(NodeId node);
  void SyncRange(const Op& sync);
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

  const Recording& recording_;
  std::filesystem::path work_;
  size_t cut_ = 0;
  std::vector<FileModel> files_;
  std::vector<Entries> durableEntries_;
  std::vector<size_t> openFolderChanges_;
  std::vector<bool> openFolderDurable_;
  std::vector<Copy> copies_;
  std::vector<NodeId> placed_;  // the copies the last state linked
};

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_STATE_BUILDER_H
