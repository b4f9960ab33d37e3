// tkrzw_adapter.cpp: tkrzw behind include/varnel.h.
//
// How it uses tkrzw: a TreeDBM (its B+ tree) in the file, keyed by the 8-byte
// encoded key, whose default lexical comparator is the signed key order. T
// opens with OPEN_TRUNCATE, R read-only, W writable without creating. tkrzw
// has no transactions: changes go to cached pages, and close synchronizes
// hard (writing every dirty page and syncing the file) before it closes. The
// file is written appending and restored to its last synchronize after a
// crash, which makes that synchronize the atomic commit of the open. The
// page cache holds 100,000 pages, more than the database. A data change
// rewrites the record in one lookup through Process. The traversal's
// iterator moves with First, Jump, Next and Previous and reads into buffers
// kept across steps. tkrzw's validators check the file's hash layer rather
// than the tree, so VrnVerifyContents walks every record.
//
// Backward moves work around a fault of the tkrzw that Debian ships (1.0.25):
// in a tree read back from its file, Last lands in the first leaf and
// Previous and JumpLower stop at the start of each leaf, as if no leaf came
// before. So the last key, and the last key below another when Previous
// stops, are found by bisection on the key's ordinal with Jump (the first
// key at or after a probe), which descends the tree correctly: 64 lookups
// at each leaf boundary rather than one step.

#include <tkrzw_dbm_tree.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "peer_adapter.h"

namespace varnel_bench {

namespace {

constexpr int32_t kCachedPages = 100000;

int StatusOf(const tkrzw::Status& status) {
  switch (status.GetCode()) {
    case tkrzw::Status::SUCCESS: return VRN_OK;
    case tkrzw::Status::NOT_FOUND_ERROR: return VRN_NOT_FOUND;
    case tkrzw::Status::DUPLICATION_ERROR: return VRN_EXISTS;
    case tkrzw::Status::BROKEN_DATA_ERROR: return VRN_CORRUPT;
    case tkrzw::Status::PERMISSION_ERROR: return VRN_READ_ONLY;
    default: return VRN_IO_ERROR;
  }
}

std::string_view ViewOf(const unsigned char* bytes, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

template <size_t kSize>
int CopyOut(std::string_view from, std::array<unsigned char, kSize>* bytes) {
  if (from.size() != kSize) return VRN_CORRUPT;
  std::memcpy(bytes->data(), from.data(), kSize);
  return VRN_OK;
}

class TkrzwStore : public PeerStore {
 public:
  ~TkrzwStore() override {
    iterator_.reset();
    if (dbm_.IsOpen()) dbm_.Close();
  }

  // A file that a crash left unhealthy may hold pages written after its last
  // synchronize, which only a writable open restores away; R does that first.
  int Open(const std::string& fileName, OpenMode mode) {
    int rc = OpenFile(fileName, mode, mode != OpenMode::kRead);
    if (rc != VRN_OK) return rc;
    if (!dbm_.IsHealthy() && !dbm_.IsWritable()) {
      rc = StatusOf(dbm_.Close());
      if (rc != VRN_OK) return rc;
      rc = OpenFile(fileName, mode, true);
      if (rc != VRN_OK) return rc;
    }
    iterator_ = dbm_.MakeIterator();
    return VRN_OK;
  }

  int Add(const EncodedKey& key, const EncodedData& data) override {
    return StatusOf(dbm_.Set(KeyView(key), ViewOf(data.data(), data.size()),
                             false));
  }

  int Get(const EncodedKey& key, EncodedData* data) override {
    int rc = StatusOf(dbm_.Get(KeyView(key), &value_));
    if (rc != VRN_OK) return rc;
    return CopyOut(value_, data);
  }

  // Replaces the value of a stored record only: the lambda sees NOOP for an
  // absent key and leaves it absent.
  int Change(const EncodedKey& key, const EncodedData& data) override {
    bool found = false;
    std::string_view replacement = ViewOf(data.data(), data.size());
    // TreeDBM's own Process hides the lambda form of its base class.
    tkrzw::DBM& dbm = dbm_;
    int rc = StatusOf(dbm.Process(
        KeyView(key),
        [&](std::string_view, std::string_view old) -> std::string_view {
          found = old.data() != tkrzw::DBM::RecordProcessor::NOOP.data();
          return found ? replacement : tkrzw::DBM::RecordProcessor::NOOP;
        },
        true));
    if (rc != VRN_OK) return rc;
    return found ? VRN_OK : VRN_NOT_FOUND;
  }

  int Delete(const EncodedKey& key) override {
    return StatusOf(dbm_.Remove(KeyView(key)));
  }

  int SeekEnd(Direction direction, Record* record) override {
    if (direction == Direction::kDescending) {
      return LandOnLastBelow(std::nullopt, record);
    }
    return Land(iterator_->First(), record);
  }

  int SeekBeyond(const EncodedKey& key, Direction direction,
                 Record* record) override {
    if (direction == Direction::kDescending) {
      return LandOnLastBelow(key.Ordinal(), record);
    }
    return Land(iterator_->JumpUpper(KeyView(key), false), record);
  }

  // Previous reports the start of each leaf as the end of the records. The
  // record it starts from is the last one landed on, still in key_: the
  // caller's `record` is only written to.
  int Step(Direction direction, Record* record) override {
    if (direction == Direction::kAscending) {
      return Land(iterator_->Next(), record);
    }
    EncodedKey current;
    int rc = CopyOut(key_, &current.bytes);
    if (rc != VRN_OK) return rc;
    rc = Land(iterator_->Previous(), record);
    if (rc != VRN_NO_MORE) return rc;
    return LandOnLastBelow(current.Ordinal(), record);
  }

  // The synchronize is the commit. Appending grows the file at every one; no
  // rebuild follows, as a power cut inside tkrzw's rebuild can leave a file
  // that no open restores.
  int Commit() override {
    iterator_.reset();
    int rc = StatusOf(dbm_.Synchronize(true));
    if (rc != VRN_OK) return rc;
    return StatusOf(dbm_.Close());
  }

 private:
  // Appending, every synchronize leaves the file as it stood at the last one
  // up to its end, so a restore to that end (RESTORE_SYNC) drops all of an
  // unfinished session. The mode is kept in the file that T creates.
  static tkrzw::TreeDBM::TuningParameters Tuning() {
    tkrzw::TreeDBM::TuningParameters tuning;
    tuning.max_cached_pages = kCachedPages;
    tuning.update_mode = tkrzw::HashDBM::UPDATE_APPENDING;
    tuning.restore_mode =
        tkrzw::HashDBM::RESTORE_SYNC | tkrzw::HashDBM::RESTORE_WITH_HARDSYNC;
    return tuning;
  }

  int OpenFile(const std::string& fileName, OpenMode mode, bool writable) {
    int32_t options = mode == OpenMode::kTruncate ? tkrzw::File::OPEN_TRUNCATE
                                                  : tkrzw::File::OPEN_NO_CREATE;
    return StatusOf(dbm_.OpenAdvanced(fileName, writable, options, Tuning()));
  }

  static std::string_view KeyView(const EncodedKey& key) {
    return ViewOf(key.bytes.data(), key.bytes.size());
  }

  // VRN_OK when the first key at or after `probe` lies below `limit` (any
  // key when there is no limit), with its ordinal in `*landed`;
  // VRN_NOT_FOUND when there is no such key.
  int ProbeBelow(uint64_t probe, std::optional<uint64_t> limit,
                 uint64_t* landed) {
    EncodedKey probeKey = EncodedKey::FromOrdinal(probe);
    Record found;
    int rc = Land(iterator_->Jump(KeyView(probeKey)), &found);
    if (rc == VRN_NO_MORE) return VRN_NOT_FOUND;
    if (rc != VRN_OK) return rc;
    *landed = found.key.Ordinal();
    return !limit || *landed < *limit ? VRN_OK : VRN_NOT_FOUND;
  }

  // Lands on the largest key below `limit` (the largest of all when there is
  // none): the largest probe from which Jump still lands below the limit is
  // that key itself.
  int LandOnLastBelow(std::optional<uint64_t> limit, Record* record) {
    uint64_t low = 0;
    int rc = ProbeBelow(0, limit, &low);
    if (rc == VRN_NOT_FOUND) return VRN_NO_MORE;
    if (rc != VRN_OK) return rc;
    uint64_t high = limit ? *limit - 1 : std::numeric_limits<uint64_t>::max();
    while (low < high) {
      uint64_t middle = low + (high - low) / 2 + 1;
      uint64_t landed = 0;
      rc = ProbeBelow(middle, limit, &landed);
      if (rc == VRN_OK) {
        low = landed;
      } else if (rc == VRN_NOT_FOUND) {
        high = middle - 1;
      } else {
        return rc;
      }
    }
    EncodedKey last = EncodedKey::FromOrdinal(low);
    return Land(iterator_->Jump(KeyView(last)), record);
  }

  // An iterator past either end reads as NOT_FOUND_ERROR.
  int Land(const tkrzw::Status& moved, Record* record) {
    int rc = StatusOf(moved);
    if (rc == VRN_OK) rc = StatusOf(iterator_->Get(&key_, &value_));
    if (rc == VRN_NOT_FOUND) return VRN_NO_MORE;
    if (rc != VRN_OK) return rc;
    rc = CopyOut(key_, &record->key.bytes);
    if (rc != VRN_OK) return rc;
    return CopyOut(value_, &record->data);
  }

  tkrzw::TreeDBM dbm_;
  std::unique_ptr<tkrzw::DBM::Iterator> iterator_;
  std::string key_;
  std::string value_;
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  return OpenExisting<TkrzwStore>(fileName, mode, store);
}

}  // namespace varnel_bench
