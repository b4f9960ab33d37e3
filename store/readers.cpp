/*
 * Readers announce the commit they read by locking a slot in a lock file, and writers find those
 * commits by searching for locked slots. Each commit below the table's last has kSlotsPerCommit
 * adjacent slots of its own, in commit order, so the lowest locked slot leads to the oldest commit
 * being read. A table without a lock file registers nothing and reports no readers.
 */
#include "readers.h"

#include <algorithm>

#include "varnel.h"

namespace varnel {

int ReaderTable::Open(FileSystem& fs, const char* databasePath, bool reader,
                      std::unique_ptr<ReaderTable>* out) {
  std::string path = std::string(databasePath) + ".lock";
  std::unique_ptr<LockFile> lockFile;
  int rc = fs.OpenLockFile(path.c_str(), reader, &lockFile);
  // A writer finds no readers where there is no lock file; a reader finds
  // no writer where the file system is read-only.
  if (rc == VRN_NO_FILE) lockFile.reset();
  else if (rc != VRN_OK) return rc;
  out->reset(new ReaderTable(std::move(lockFile)));
  return VRN_OK;
}

// A commit past the table's range shares its last slots: writers then see
// an older reader than there is, and hold more back, never less.
int ReaderTable::LockSlot(CommitId commit) {
  uint64_t first = std::min(commit, kCommitsHeld - 1) * kSlotsPerCommit;
  for (uint64_t at = first; at < first + kSlotsPerCommit; ++at) {
    int rc = lockFile_->Lock(at);
    // Another holder has this slot; any other failure ends the search.
    if (rc == VRN_LOCKED) continue;
    if (rc != VRN_OK) return rc;
    registered_ = true;
    slot_ = at;
    return VRN_OK;
  }
  return VRN_LOCKED;
}

int ReaderTable::UnlockSlot() {
  registered_ = false;
  return lockFile_->Unlock(slot_);
}

// The lock comes before the look at the newest commit, as a writer that asked earlier could not
// see it. With *commit at 7 and a newest of 9, the slot of 7 is released and one of 9 is tried.
int ReaderTable::Register(const std::function<int(CommitId*)>& readNewest,
                          CommitId* commit) {
  if (lockFile_ == nullptr) return VRN_OK;
  for (;;) {
    int rc = LockSlot(*commit);
    if (rc != VRN_OK) return rc;
    CommitId newest;
    rc = readNewest(&newest);
    if (rc == VRN_OK && newest == *commit) return VRN_OK;
    // The slot is given up even when readNewest failed, and that error is the one reported.
    int unlocked = UnlockSlot();
    if (rc != VRN_OK) return rc;
    if (unlocked != VRN_OK) return unlocked;
    *commit = newest;
  }
}

int ReaderTable::OldestVisible(CommitId newest, CommitId* oldest, bool* any) {
  *oldest = newest;
  *any = false;
  if (lockFile_ == nullptr) return VRN_OK;
  // The slots of `newest` are searched too, so *any can be true while *oldest equals `newest`.
  CommitId bound = std::min(newest, kCommitsHeld - 1);
  uint64_t end = (bound + 1) * kSlotsPerCommit;
  uint64_t found;
  int rc = lockFile_->LowestLocked(0, end, &found);
  if (rc != VRN_OK) return rc;
  *any = found < end;
  if (*any) *oldest = found / kSlotsPerCommit;
  return VRN_OK;
}

int ReaderTable::ReadsWithin(CommitId from, CommitId to, bool* found) {
  *found = false;
  // An empty range ends here, before `to` - 1 could go below zero.
  if (lockFile_ == nullptr || from >= to) return VRN_OK;
  uint64_t begin = std::min(from, kCommitsHeld - 1) * kSlotsPerCommit;
  // `to` itself is left out: 5 to 8 searches commits 5, 6 and 7.
  uint64_t end = (std::min(to - 1, kCommitsHeld - 1) + 1) * kSlotsPerCommit;
  uint64_t lowest;
  int rc = lockFile_->LowestLocked(begin, end, &lowest);
  if (rc != VRN_OK) return rc;
  *found = lowest < end;
  return VRN_OK;
}

int ReaderTable::Census(ReaderCensus* census) {
  *census = ReaderCensus{};
  if (lockFile_ == nullptr) return VRN_OK;
  uint64_t end = kCommitsHeld * kSlotsPerCommit;
  for (uint64_t from = 0;;) {
    uint64_t found;
    int rc = lockFile_->LowestLocked(from, end, &found);
    if (rc != VRN_OK) return rc;
    if (found == end) return VRN_OK;
    // The search ascends, so the first slot found gives the oldest commit.
    if (census->readers++ == 0) census->oldest = found / kSlotsPerCommit;
    from = found + 1;
  }
}

}  // namespace varnel
