// The reader table: which commits the live R opens of a database read, kept
// where every process sees it, so that the writer never reuses a page that
// one of them can reach.
//
// The table is a range of byte locks on the database file itself, far past
// any page the file can hold: a reader of commit C holds a shared lock on
// byte kFirstSlot + C * kSlotsPerCommit + s, for the first slot s that no
// other reader of C holds when it looks. The locks belong to the file, not
// to the name it was opened by, so every route to it (a symlink, a hard
// link, another mount, a read-only file system) meets the same table; a
// shared lock needs only the reader's own read-only descriptor, so no
// reader needs write access to anything, and nothing is created beside the
// database. The kernel drops the locks when their open, or its process,
// goes.
//
// Invariants:
//  1. A reader holds its byte from before it reads any page of its commit
//     until its close, and reads that commit only. An open that cannot take
//     its byte fails; no R open reads unregistered.
//  2. A reader takes its commit from the newest meta, locks its byte, then
//     reads the newest meta again; it keeps the byte only if the commit is
//     still the newest, and otherwise tries again with the newer one. So a
//     writer that looked at the table before the byte was locked committed
//     its meta after the reader's second look, or the reader would have
//     seen its commit: the reader reads the writer's base commit or a later
//     one.
//  3. A writer asks the table at its open for the oldest commit a live
//     reader can see: the lowest locked byte's commit, or its own base
//     commit when that is lower or nothing is locked. By 2, no reader that
//     registers later reads an older commit, so what the table says of
//     commits before the base holds for the whole transaction.
//  4. Any lock in a commit's slots means a reader of that commit: two
//     readers that pick one slot at once share it, and past the last slot
//     readers share it too, which only the census miscounts.
//  5. The locks hold no data and take no room in the file; nothing in them
//     is needed to read or recover the database.
#ifndef VARNEL_STORE_READERS_H_
#define VARNEL_STORE_READERS_H_

#include <functional>

#include "file.h"
#include "page.h"

namespace varnel {

// What the table tells about the readers besides this open.
struct ReaderCensus {
  uint32_t readers = 0;
  CommitId oldest = 0;  // meaningful when readers > 0
};

class ReaderTable {
 public:
  // The table of the database open as `file`, which outlives it.
  explicit ReaderTable(File& file) : file_(file) {}

  // Registers this open as a reader of the newest commit. `readNewest`
  // reads the newest meta again and returns its commit (invariant 2);
  // `commit` holds the first one read and, on return, the one registered.
  // Returns VRN_OK, the status of `readNewest`, VRN_LOCKED when the file
  // system keeps the writer's lock over the slots (then readers cannot sit
  // beside a writer there), or VRN_IO_ERROR.
  int Register(const std::function<int(CommitId*)>& readNewest,
               CommitId* commit);

  // The oldest commit that a live reader can see, and `newest` when none
  // reads an older one; `any` tells whether a reader reads one of them.
  // Returns VRN_OK or VRN_IO_ERROR.
  int OldestVisible(CommitId newest, CommitId* oldest, bool* any);
  // Whether a live reader reads a commit from `from` to before `to`.
  // Returns VRN_OK or VRN_IO_ERROR.
  int ReadsWithin(CommitId from, CommitId to, bool* found);

  // The live readers besides this open, and the oldest one's commit.
  int Census(ReaderCensus* census);

  static constexpr uint64_t kSlotsPerCommit = 1024;
  // Far past the largest file of 2^32 pages, and short of the largest
  // offset a lock can have.
  static constexpr uint64_t kFirstSlot = uint64_t(1) << 62;
  // Later commits share the last commit's slots.
  static constexpr CommitId kCommitsHeld = CommitId(1) << 50;

 private:
  static uint64_t FirstSlotOf(CommitId commit);
  int LockSlot(CommitId commit);
  int UnlockSlot();

  File& file_;
  uint64_t slot_ = 0;  // the byte this reader holds, once it has locked one
};

}  // namespace varnel

#endif  // VARNEL_STORE_READERS_H_
