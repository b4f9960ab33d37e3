// An in-memory file system for the store's file seam that fails calls on
// demand and loses power on demand.
//
// Each file has two images: the current one, which reads see, and the
// durable one, which is what a restart after a power cut finds. Writes and
// size changes go to the current image and wait in the file's unsynced list
// until a sync moves them to the durable image. The rules are those of a
// cautious reading of POSIX on Linux:
//  - Sync(true) (fsync) persists every unsynced write and size change.
//  - Sync(false) (fdatasync) persists data only inside the durable size; a
//    size change, and whatever was written past the durable end, wait for
//    a full sync. A store that grows its file and then trusts fdatasync
//    loses its new pages at the next power cut.
//  - A failed sync loses the unsynced writes for good: the current image
//    still shows them, but no later sync persists them (the kernel marks
//    the pages clean after a failed writeback).
//  - A failed write lands the first half of its bytes, rounded down to a
//    512-byte sector, as a short write followed by an error would.
//  - A new file's name is durable only after SyncDirectoryOf; a power cut
//    before that leaves no file at all.
// The writer's lock follows flock: each writing open holds its own, and a
// second one fails at once, whatever its wait: every open of these files
// runs in the test's one thread, which would wait for itself. Reading opens
// take none. Every open holds its
// byte locks on the file in memory, and a restart drops them all.
#ifndef VARNEL_TESTS_FAULTS_FAULTY_FILE_SYSTEM_H
#define VARNEL_TESTS_FAULTS_FAULTY_FILE_SYSTEM_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "file.h"

namespace varnel_faults {

// The calls that are counted, and that can be made to fail. kSync counts
// File::Sync and FileSystem::SyncDirectoryOf alike.
enum class Call { kRead, kWrite, kSync, kTruncate };
constexpr int kCallKinds = 4;
const char* CallName(Call call);

// What a power cut does to the writes made since the last sync.
enum class CutMode {
  kDropUnsynced,          // all of them are lost
  kDropUnsyncedTearLast,  // lost, except a sector-aligned head of the last
  kKeepUnsyncedTearLast,  // all land, the last one only in part
};
const char* CutModeName(CutMode mode);

struct FileState;

class FaultyFileSystem final : public varnel::FileSystem {
 public:
  FaultyFileSystem();
  ~FaultyFileSystem() override;

  int Open(const char* path, varnel::OpenKind kind,
           const varnel::LockWait& wait, std::unique_ptr<varnel::File>* file,
           bool* created) override;
  int SyncDirectoryOf(const char* path) override;

  // Counting starts afresh: the calls made so far are forgotten.
  void ResetCounts();
  // While paused, calls are neither counted nor failed, except by a power
  // cut: what a reader beside the workload does leaves its sweep alone.
  void PauseCounting(bool paused) { paused_ = paused; }
  uint64_t count(Call call) const { return counts_[int(call)]; }

  // The `nth` call of `call` counted from the last ResetCounts (1 is the
  // first) fails with VRN_IO_ERROR, and with `persistent` every later one.
  void FailAt(Call call, uint64_t nth, bool persistent);
  // The power goes at the `nth` call of `call`: a write counts as the last
  // unsynced one, any other call takes no effect. That call and every one
  // after it fail with VRN_IO_ERROR until Restart.
  void CutAt(Call call, uint64_t nth, CutMode mode);
  bool powerIsOut() const { return powerOut_; }
  // The planned failures and power cut are called off; calls work again.
  void Heal();
  // The machine comes back, after a cut that drops every unsynced write if
  // none was planned: each file is what its durable image holds (less
  // files whose names never became durable), faults are cleared, counting
  // restarts, and files opened before the cut fail every call.
  void Restart();

  // Whole images, for building damaged files. Setting one makes it durable.
  bool Exists(const std::string& path) const;
  std::string Image(const std::string& path) const;
  void SetImage(const std::string& path, const std::string& bytes);

  // For the files: what becomes of this call, counting it first.
  enum class Verdict { kProceed, kFail, kCutPower };
  Verdict Decide(Call call);
  void CutPower();
  uint64_t boot() const { return boot_; }

 private:
  std::map<std::string, std::shared_ptr<FileState>> files_;
  uint64_t counts_[kCallKinds] = {};
  bool failArmed_ = false;
  Call failCall_ = Call::kWrite;
  uint64_t failNth_ = 0;
  bool failPersistent_ = false;
  Call cutCall_ = Call::kSync;
  uint64_t cutNth_ = 0;  // 0: no cut planned
  CutMode cutMode_ = CutMode::kDropUnsynced;
  bool powerOut_ = false;
  bool paused_ = false;
  uint64_t boot_ = 0;
};

}  // namespace varnel_faults

#endif  // VARNEL_TESTS_FAULTS_FAULTY_FILE_SYSTEM_H
