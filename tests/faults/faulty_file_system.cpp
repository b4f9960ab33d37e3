/*
 * Models files whose calls fail, and whose power goes, on demand. Open hands out a FaultyFile that
 * shares its FileState with the map, so the opens of one path see one image and one set of locks.
 * A read, write, sync or truncation first checks that its open is still alive, then asks Decide,
 * which counts the call and gives a verdict. Accepted changes alter the current image and queue in
 * order; a sync or a power cut turns that queue into durable bytes or drops it. After a cut,
 * Restart must run before reads and writes work again.
 */
#include "faulty_file_system.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "varnel.h"

namespace varnel_faults {

// One write or size change that no sync has persisted yet. For a size
// change, `offset` is the new size and `bytes` is empty.
struct Unsynced {
  // An empty `bytes` does not mark a size change by itself: a write that a cut tears to nothing is
  // empty too.
  bool resize;
  uint64_t offset;
  std::string bytes;
};

// Shared by the map and the opens, so an open whose file a restart has erased still points at
// valid state.
struct FileState {
  std::string current;
  std::string durable;
  std::vector<Unsynced> unsynced;
  bool nameDurable = false;
  bool writer = false;
  // The shared byte locks, each with the open that holds it.
  std::multimap<uint64_t, const void*> locks;
};

namespace {

constexpr uint64_t kSector = 512;

// The head of a write that a failure or a power cut lets through: half of
// it, down to a sector boundary.
size_t TornLength(size_t length) {
  // Halving comes before rounding: 2304 bytes halve to 1152 and land as 1024, and fewer than 1024
  // bytes land nothing.
  return size_t((length / 2) / kSector * kSector);
}

void Overwrite(std::string& image, uint64_t offset, const std::string& bytes) {
  // A write that starts past the end leaves a gap of zero bytes, as a hole in a file reads.
  if (image.size() < offset + bytes.size()) image.resize(offset + bytes.size());
  std::memcpy(image.data() + offset, bytes.data(), bytes.size());
}

// Persists one change as fsync would: data and size alike.
void ApplyFully(std::string& durable, const Unsynced& change) {
  if (change.resize)
    durable.resize(change.offset);
  else
    Overwrite(durable, change.offset, change.bytes);
}

// Paths are compared as text, not resolved: "/d/file" gives "/d", and a bare name gives ".".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

class FaultyFile final : public varnel::File {
 public:
  // The size is read through the member, since the parameter has been moved from. This relies on
  // `state_` being declared before `sizeAtOpen_`.
  FaultyFile(FaultyFileSystem* fs, std::shared_ptr<FileState> state,
             bool exclusive)
      : fs_(fs),
        state_(std::move(state)),
        exclusive_(exclusive),
        boot_(fs->boot()),
        sizeAtOpen_(state_->current.size()) {}

  // A restart has already dropped the locks of files opened before it.
  ~FaultyFile() override {
    // A new writer may share this state by now, and clearing `writer` would release its lock.
    if (boot_ != fs_->boot()) return;
    if (exclusive_) state_->writer = false;
    std::erase_if(state_->locks,
                  [this](const auto& lock) { return lock.second == this; });
  }

  int ReadAt(uint64_t offset, void* buffer, size_t length) override {
    // Dead is tested first, so a call on a dead open is neither counted nor able to set off a
    // planned fault.
    if (Dead() || Fails(Call::kRead)) {
      // A caller that uses the buffer after a failed read gets garbage.
      std::memset(buffer, 0xa5, length);
      return VRN_IO_ERROR;
    }
    // There are no short reads: a range that ends one byte past the current size is refused whole.
    if (offset + length > state_->current.size()) return VRN_CORRUPT;
    std::memcpy(buffer, state_->current.data() + offset, length);
    return VRN_OK;
  }

  int WriteAt(uint64_t offset, const iovec* parts, int count) override {
    if (Dead()) return VRN_IO_ERROR;
    std::string bytes;
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(parts[i].iov_base),
                   parts[i].iov_len);
    switch (Decide(Call::kWrite)) {
      case Verdict::kProceed:
        Land(offset, bytes);
        return VRN_OK;
      case Verdict::kFail:
        // The head lands as an ordinary unsynced write: reads see it at once, and a later sync can
        // persist it.
        Land(offset, bytes.substr(0, TornLength(bytes.size())));
        return VRN_IO_ERROR;
      case Verdict::kCutPower:
        // Lands whole, since Cut does the tearing and a tear here would halve it twice. It must
        // come before CutPower, which empties the queue.
        Land(offset, bytes);
        fs_->CutPower();
        return VRN_IO_ERROR;
    }
    return VRN_IO_ERROR;
  }

  int Sync(bool full) override {
    if (Dead()) return VRN_IO_ERROR;
    switch (Decide(Call::kSync)) {
      case Verdict::kProceed:
        break;
      case Verdict::kFail:
        // Lost for good: no later sync writes these back.
        state_->unsynced.clear();
        return VRN_IO_ERROR;
      case Verdict::kCutPower:
        fs_->CutPower();
        return VRN_IO_ERROR;
    }
    if (full)
      SyncFully();
    else
      SyncData();
    return VRN_OK;
  }

  int Size(uint64_t* size) override {
    if (Dead()) return VRN_IO_ERROR;
    *size = state_->current.size();
    return VRN_OK;
  }
  uint64_t sizeAtOpen() const override { return sizeAtOpen_; }

  // Locks held in memory, as the kernel holds them; nobody takes an
  // exclusive one.
  int LockShared(uint64_t at) override {
    if (boot_ != fs_->boot()) return VRN_IO_ERROR;
    // One entry for each open and byte: a repeated lock adds nothing, so a single Unlock releases
    // it.
    if (FindLock(at) == state_->locks.end()) state_->locks.emplace(at, this);
    return VRN_OK;
  }

  int Unlock(uint64_t at) override {
    if (boot_ != fs_->boot()) return VRN_IO_ERROR;
    auto lock = FindLock(at);
    if (lock != state_->locks.end()) state_->locks.erase(lock);
    return VRN_OK;
  }

  // The range excludes `to`, which doubles as the answer when no other open holds a lock. The map
  // is ordered by byte, so the first foreign lock met is the lowest.
  int LowestLocked(uint64_t from, uint64_t to, uint64_t* found) override {
    if (boot_ != fs_->boot()) return VRN_IO_ERROR;
    *found = to;
    for (auto lock = state_->locks.lower_bound(from);
         lock != state_->locks.end() && lock->first < to; ++lock) {
      if (lock->second == this) continue;
      *found = lock->first;
      break;
    }
    return VRN_OK;
  }

  int Truncate(uint64_t size) override {
    if (Dead() || Fails(Call::kTruncate)) return VRN_IO_ERROR;
    state_->current.resize(size);
    state_->unsynced.push_back(Unsynced{true, size, {}});
    return VRN_OK;
  }

 private:
  using Verdict = FaultyFileSystem::Verdict;

  Verdict Decide(Call call) { return fs_->Decide(call); }
  // For calls that change nothing when they fail.
  bool Fails(Call call) {
    Verdict verdict = Decide(call);
    if (verdict == Verdict::kCutPower) fs_->CutPower();
    return verdict != Verdict::kProceed;
  }
  // Both tests are needed: the boot number changes only at the restart, so until then only
  // powerIsOut tells that the power went.
  bool Dead() const { return boot_ != fs_->boot() || fs_->powerIsOut(); }

  // This open's lock on `at`, or the end of the locks.
  std::multimap<uint64_t, const void*>::iterator FindLock(uint64_t at) {
    auto [begin, end] = state_->locks.equal_range(at);
    auto found = std::find_if(
        begin, end, [this](const auto& lock) { return lock.second == this; });
    // `end` closes the range of this byte only and may be a later byte's lock, which callers would
    // take for their own.
    return found == end ? state_->locks.end() : found;
  }

  void Land(uint64_t offset, const std::string& bytes) {
    // Without this, a write torn to nothing past the end would still grow the file to `offset`.
    if (bytes.empty()) return;
    Overwrite(state_->current, offset, bytes);
    state_->unsynced.push_back(Unsynced{false, offset, bytes});
  }

  // The size that fsync persists is the current one, even when writes lost
  // to an earlier failed sync leave a hole of zeros.
  void SyncFully() {
    // Replayed in call order, so that the later of two overlapping changes wins.
    for (const Unsynced& change : state_->unsynced)
      ApplyFully(state_->durable, change);
    state_->unsynced.clear();
    // With "aaaa" durable and "bb" at 6 lost to a failed sync, the result is "aaaa" and four zero
    // bytes.
    state_->durable.resize(state_->current.size());
  }

  // Data inside the durable size persists; size changes, and the parts of
  // writes past the durable end, stay unsynced.
  void SyncData() {
    std::string& durable = state_->durable;
    std::vector<Unsynced> left;
    for (Unsynced& change : state_->unsynced) {
      if (change.resize) {
        left.push_back(std::move(change));
        continue;
      }
      // Splits the write at the durable end. With four durable bytes and "bbbb" at 2, `end` is 6
      // and `inside` is 4: two bytes are copied, and "bb" at 4 stays queued.
      uint64_t end = change.offset + change.bytes.size();
      uint64_t inside = std::min<uint64_t>(end, durable.size());
      if (inside > change.offset)
        std::memcpy(durable.data() + change.offset, change.bytes.data(),
                    inside - change.offset);
      if (end > inside) {
        // For a write wholly past the durable end, say at 10 with four durable bytes, the max
        // keeps the subtraction below from wrapping and the write stays whole.
        uint64_t from = std::max(inside, change.offset);
        left.push_back(
            Unsynced{false, from, change.bytes.substr(from - change.offset)});
      }
    }
    state_->unsynced = std::move(left);
  }

  // Not owned: the file system must outlive its files, whose destructor still reads the boot
  // number.
  FaultyFileSystem* fs_;
  std::shared_ptr<FileState> state_;
  bool exclusive_;
  uint64_t boot_;
  uint64_t sizeAtOpen_;
};

// What a power cut in `mode` leaves of `state`'s unsynced changes.
void Cut(FileState& state, CutMode mode) {
  std::vector<Unsynced>& unsynced = state.unsynced;
  // Searches backwards past size changes for the last write. Each file has its own queue, so one
  // cut can tear a write in several files.
  auto last = std::find_if(unsynced.rbegin(), unsynced.rend(),
                           [](const Unsynced& c) { return !c.resize; });
  bool tear = mode != CutMode::kDropUnsynced && last != unsynced.rend();
  if (tear) last->bytes.resize(TornLength(last->bytes.size()));
  if (mode == CutMode::kKeepUnsyncedTearLast) {
    for (const Unsynced& change : unsynced) ApplyFully(state.durable, change);
  } else if (tear) {
    // The size did not persist, so the head lands only inside it.
    uint64_t end = std::min<uint64_t>(last->offset + last->bytes.size(),
                                      state.durable.size());
    if (end > last->offset)
      std::memcpy(state.durable.data() + last->offset, last->bytes.data(),
                  end - last->offset);
  }
  // Emptied in every mode, so that no sync after the restart can persist a change from before the
  // cut.
  unsynced.clear();
}

}  // namespace

const char* CallName(Call call) {
  switch (call) {
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kSync:
      return "sync";
    case Call::kTruncate:
      return "truncate";
  }
  return "?";
}

const char* CutModeName(CutMode mode) {
  switch (mode) {
    case CutMode::kDropUnsynced:
      return "drop-unsynced";
    case CutMode::kDropUnsyncedTearLast:
      return "drop-unsynced-tear-last";
    case CutMode::kKeepUnsyncedTearLast:
      return "keep-unsynced-tear-last";
  }
  return "?";
}

FaultyFileSystem::FaultyFileSystem() = default;
FaultyFileSystem::~FaultyFileSystem() = default;

int FaultyFileSystem::Open(const char* path, varnel::OpenKind kind,
                           const varnel::LockWait&,
                           std::unique_ptr<varnel::File>* file, bool* created) {
  *created = false;
  if (powerOut_) return VRN_IO_ERROR;
  auto found = files_.find(path);
  if (found == files_.end()) {
    if (kind != varnel::OpenKind::kCreate) return VRN_NO_FILE;
    // A new state has no writer, so the lock check below cannot refuse a file that was just
    // created.
    found = files_.emplace(path, std::make_shared<FileState>()).first;
    *created = true;
  }
  FileState& state = *found->second;
  bool exclusive = kind != varnel::OpenKind::kRead;
  // kCreate counts as writing even when the file exists. A refusal leaves `*file` as it was.
  if (exclusive && state.writer) return VRN_LOCKED;
  if (exclusive) state.writer = true;
  *file = std::make_unique<FaultyFile>(this, found->second, exclusive);
  return VRN_OK;
}

int FaultyFileSystem::SyncDirectoryOf(const char* path) {
  switch (Decide(Call::kSync)) {
    case Verdict::kProceed:
      break;
    case Verdict::kFail:
      // Unlike a failed file sync, this loses nothing: a later directory sync can still make the
      // names durable.
      return VRN_IO_ERROR;
    case Verdict::kCutPower:
      CutPower();
      return VRN_IO_ERROR;
  }
  std::string directory = DirectoryOf(path);
  for (auto& [name, state] : files_)
    if (DirectoryOf(name) == directory) state->nameDurable = true;
  return VRN_OK;
}

void FaultyFileSystem::ResetCounts() {
  // A planned failure or cut stays planned, its number now counted from here.
  std::fill(std::begin(counts_), std::end(counts_), 0);
}

void FaultyFileSystem::FailAt(Call call, uint64_t nth, bool persistent) {
  // There is one failure plan, so a second call replaces the first. The counts run on: after two
  // counted writes, an `nth` of 3 means the next one.
  failArmed_ = true;
  failCall_ = call;
  failNth_ = nth;
  failPersistent_ = persistent;
}

void FaultyFileSystem::Heal() {
  failArmed_ = false;
  cutNth_ = 0;
}

void FaultyFileSystem::CutAt(Call call, uint64_t nth, CutMode mode) {
  cutCall_ = call;
  cutNth_ = nth;
  cutMode_ = mode;
}

FaultyFileSystem::Verdict FaultyFileSystem::Decide(Call call) {
  if (paused_) return powerOut_ ? Verdict::kFail : Verdict::kProceed;
  // Counted before the comparisons, so the first call is 1 and a `cutNth_` of 0 never matches.
  uint64_t nth = ++counts_[int(call)];
  if (powerOut_) return Verdict::kFail;
  // Tested before the planned failure, so the cut wins when both name the same call.
  if (call == cutCall_ && nth == cutNth_) return Verdict::kCutPower;
  bool fails = failArmed_ && call == failCall_ &&
               (nth == failNth_ || (failPersistent_ && nth > failNth_));
  return fails ? Verdict::kFail : Verdict::kProceed;
}

void FaultyFileSystem::CutPower() {
  powerOut_ = true;
  for (auto& [name, state] : files_) Cut(*state, cutMode_);
}

void FaultyFileSystem::Restart() {
  if (!powerOut_) {
    // Heal clears the number of a planned cut but not its mode, so an earlier plan's mode could
    // still be set here.
    cutMode_ = CutMode::kDropUnsynced;
    CutPower();
  }
  for (auto at = files_.begin(); at != files_.end();) {
    FileState& state = *at->second;
    if (!state.nameDurable) {
      at = files_.erase(at);
      continue;
    }
    state.current = state.durable;
    state.writer = false;
    state.locks.clear();
    ++at;
  }
  powerOut_ = false;
  Heal();
  ++boot_;
  ResetCounts();
}

bool FaultyFileSystem::Exists(const std::string& path) const {
  return files_.count(path) != 0;
}

std::string FaultyFileSystem::Image(const std::string& path) const {
  auto found = files_.find(path);
  return found == files_.end() ? std::string() : found->second->current;
}

void FaultyFileSystem::SetImage(const std::string& path,
                                const std::string& bytes) {
  // Opens of this path see the new bytes at once, as they share the state, but their `sizeAtOpen`
  // keeps the old size.
  auto& state = files_[path];
  if (!state) state = std::make_shared<FileState>();
  state->current = bytes;
  state->durable = bytes;
  state->unsynced.clear();
  state->nameDurable = true;
}

}  // namespace varnel_faults
