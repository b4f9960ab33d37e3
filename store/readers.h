// The reader table: which commits the live R opens of a database read, kept
// where every process sees it, so that the writer never reuses a page that
// one of them can reach.
//
// The table is the lock file beside the database (its path and ".lock"),
// and a reader is one byte lock on it: a reader of commit C holds byte
// C * kSlotsPerCommit + s exclusively, for the first slot s that no other
// reader of C holds. The file itself stays empty; the kernel keeps the
// locks and drops them when their open, or its process, goes.
//
// Invariants:
//  1. A reader holds its byte from before it reads any page of its commit
//     until its close, and reads that commit only.
//  2. A reader takes its commit from the newest meta, locks its byte, then
//     reads the newest meta again; it keeps the byte only if the commit is
//     still the newest, and otherwise tries again with the newer one. So a
//     writer that looked at the table before the byte was locked committed
//     its meta after the reader's second look, or the reader would have
//     seen its commit: the reader reads the writer's base commit or a later
//     one.
//  3. A writer asks the table once, at its open, for the oldest commit a
//     live reader can see: the lowest locked byte's commit, or its own base
//     commit when that is lower or nothing is locked. By 2, no reader that
//     registers later reads an older commit, so the answer holds for the
//     whole transaction.
//  4. Nothing in the lock file is needed to read or recover the database:
//     with no open, the file holds no lock and may be removed.
#ifndef VARNEL_STORE_READERS_H_
#define VARNEL_STORE_READERS_H_

#include <functional>
#include <memory>
#include <string>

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
  // Opens the table of the database at `databasePath`: a reader creates
  // the lock file when it is missing, a writer finds no readers there.
  // Returns VRN_OK or VRN_IO_ERROR.
  static int Open(FileSystem& fs, const char* databasePath, bool reader,
                  std::unique_ptr<ReaderTable>* out);

  // Registers this open as a reader of the newest commit. `readNewest`
  // reads the newest meta again and returns its commit (invariant 2);
  // `commit` holds the first one read and, on return, the one registered.
  // Returns VRN_OK, VRN_LOCKED when every slot of the commit is taken, the
  // status of `readNewest`, or VRN_IO_ERROR.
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
  // Byte offsets must stay within a signed 64-bit file offset; later
  // commits share the last slots.
  static constexpr CommitId kCommitsHeld = CommitId(1) << 50;

 private:
  explicit ReaderTable(std::unique_ptr<LockFile> lockFile)
      : lockFile_(std::move(lockFile)) {}
  int LockSlot(CommitId commit);
  int UnlockSlot();

  std::unique_ptr<LockFile> lockFile_;  // null: no lock file, no readers
  bool registered_ = false;
  uint64_t slot_ = 0;  // the byte held while registered_
};

}  // namespace varnel

#endif  // VARNEL_STORE_READERS_H_
