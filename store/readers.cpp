/*
 * Makes live readers visible to other processes as shared byte locks on the database file, each at
 * an offset worked out from its commit number. A reader locks its byte first and only then
 * confirms that its commit is still the newest, while the queries go the other way and turn the
 * lowest locked offset back into a commit. `LowestLocked` yields the end of the range when nothing
 * there is locked, and every caller here relies on that.
 */
#include "readers.h"

#include <algorithm>

#include "varnel.h"

namespace varnel {

// A commit past the table's range shares its last slots: writers then see
// an older reader than there is, and hold more back, never less.
uint64_t ReaderTable::FirstSlotOf(CommitId commit) {
  return kFirstSlot + std::min(commit, kCommitsHeld - 1) * kSlotsPerCommit;
}

int ReaderTable::LockSlot(CommitId commit) {
  uint64_t at = FirstSlotOf(commit);
  uint64_t last = at + kSlotsPerCommit - 1;
  // The last slot is not probed: once the first 1023 are taken, the reader shares it.
  for (; at < last; ++at) {
    uint64_t found;
    int rc = file_.LowestLocked(at, at + 1, &found);
    if (rc != VRN_OK) return rc;
    if (found > at) break;
  }
  int rc = file_.LockShared(at);
  if (rc != VRN_OK) return rc;
  slot_ = at;
  return VRN_OK;
}

int ReaderTable::UnlockSlot() {
  return file_.Unlock(slot_);
}

int ReaderTable::Register(const std::function<int(CommitId*)>& readNewest,
                          CommitId* commit) {
  for (;;) {
    int rc = LockSlot(*commit);
    if (rc != VRN_OK) return rc;
    CommitId newest;
    rc = readNewest(&newest);
    if (rc == VRN_OK && newest == *commit) return VRN_OK;
    int unlocked = UnlockSlot();
    if (rc != VRN_OK) return rc;
    if (unlocked != VRN_OK) return unlocked;
    *commit = newest;
  }
}

int ReaderTable::OldestVisible(CommitId newest, CommitId* oldest, bool* any) {
  *oldest = newest;
  uint64_t end = FirstSlotOf(newest) + kSlotsPerCommit;
  uint64_t found;
  int rc = file_.LowestLocked(kFirstSlot, end, &found);
  if (rc != VRN_OK) return rc;
  *any = found < end;
  if (*any) *oldest = (found - kFirstSlot) / kSlotsPerCommit;
  return VRN_OK;
}

int ReaderTable::ReadsWithin(CommitId from, CommitId to, bool* found) {
  *found = false;
  // This also keeps `to - 1` from wrapping when `to` is 0.
  if (from >= to) return VRN_OK;
  uint64_t begin = FirstSlotOf(from);
  // Commits 3 to before 5 cover the offsets 3072 to before 5120 past kFirstSlot.
  uint64_t end = FirstSlotOf(to - 1) + kSlotsPerCommit;
  uint64_t lowest;
  int rc = file_.LowestLocked(begin, end, &lowest);
  if (rc != VRN_OK) return rc;
  *found = lowest < end;
  return VRN_OK;
}

int ReaderTable::Census(ReaderCensus* census) {
  *census = ReaderCensus{};
  uint64_t end = FirstSlotOf(kCommitsHeld - 1) + kSlotsPerCommit;
  for (uint64_t from = kFirstSlot;;) {
    uint64_t found;
    int rc = file_.LowestLocked(from, end, &found);
    if (rc != VRN_OK) return rc;
    if (found == end) return VRN_OK;
    if (census->readers++ == 0)
      census->oldest = (found - kFirstSlot) / kSlotsPerCommit;
    from = found + 1;
  }
}

}  // namespace varnel
