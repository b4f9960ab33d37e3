// peer_adapter.h: what the benchmark adapters share.
//
// Each adapter puts one peer store behind include/varnel.h. The ten entry
// points are defined once, in peer_adapter.cpp: they check arguments, parse
// the mode, refuse changes on a read-only open, compare keys and keep the
// traversal's bookkeeping. An adapter supplies only PeerOpen and a PeerStore,
// which translate each call into the peer's own API on encoded keys.

#ifndef VARNEL_BENCH_PEER_ADAPTER_H
#define VARNEL_BENCH_PEER_ADAPTER_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "varnel.h"

namespace varnel_bench {

enum class OpenMode { kTruncate, kRead, kWrite };
enum class Direction { kAscending, kDescending };

// A key as eight bytes whose unsigned lexicographic order (memcmp) is the
// signed order of (key[0], key[1]): each half big-endian with its sign bit
// flipped. Stores that order keys bytewise, as all the peers do by default,
// then need no comparator of their own.
struct EncodedKey {
  std::array<unsigned char, 8> bytes;

  // The same eight bytes read as one big-endian integer: its order is the
  // bytes' order, for the std::map baselines.
  uint64_t Ordinal() const;
  static EncodedKey FromOrdinal(uint64_t ordinal);
};

// The two data integers as sixteen bytes in host order: data are only stored
// and handed back, never compared.
using EncodedData = std::array<unsigned char, 16>;

struct Record {
  EncodedKey key;
  EncodedData data;
};

// One open database of a peer. Every call returns a VRN_* status. Changes
// reach it only on T and W opens; the destructor releases the peer and
// abandons whatever Commit did not make durable.
class PeerStore {
 public:
  virtual ~PeerStore() = default;

  // VRN_EXISTS when the key is stored (nothing changes).
  virtual int Add(const EncodedKey& key, const EncodedData& data) = 0;
  // VRN_NOT_FOUND when the key is not stored (`data` is left alone).
  virtual int Get(const EncodedKey& key, EncodedData* data) = 0;
  // VRN_NOT_FOUND when the key is not stored (nothing changes).
  virtual int Change(const EncodedKey& key, const EncodedData& data) = 0;
  // VRN_NOT_FOUND when the key is not stored.
  virtual int Delete(const EncodedKey& key) = 0;

  // The traversal cursor. SeekEnd puts it on the smallest key (ascending) or
  // the largest (descending); SeekBeyond on the nearest key strictly past
  // `key` in `direction`; Step moves it one record on. Each writes the record
  // it lands on, or returns VRN_NO_MORE. The caller seeks again after any
  // change, so a cursor need not survive one.
  virtual int SeekEnd(Direction direction, Record* record) = 0;
  virtual int SeekBeyond(const EncodedKey& key, Direction direction,
                         Record* record) = 0;
  virtual int Step(Direction direction, Record* record) = 0;

  // Checks the whole database. Peers with a checker of their own override
  // this; the default walks every record with the cursor and checks that the
  // keys ascend, which reads every page the peer holds.
  virtual int Verify();

  // Makes the changes of a T or W open durable. Not called on R opens.
  virtual int Commit() = 0;
};

// Defined by each adapter: opens `fileName` in `mode` and sets `*store`.
// Returns VRN_OK or the status of the failure (with `*store` left empty).
int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store);

// VRN_NO_FILE when `path` (a file or a directory) is missing on an R or W
// open, else VRN_OK: for peers that would create it, or not say why.
int RequireExisting(const std::string& path, OpenMode mode);

// Makes the names in the folder of `path` durable: VRN_OK or VRN_IO_ERROR.
int SyncFolderOf(const std::string& path);

// Makes the names that a T open created durable: the entries of `path` when
// it is a folder, then those of the folder that holds it. VRN_OK or
// VRN_IO_ERROR.
int SyncCreated(const std::string& path);

// The usual PeerOpen: `Store` is default-constructed and its
// `int Open(const std::string&, OpenMode)` does the peer's part. After a T
// open the store's names are synced, which few peers do themselves.
template <typename Store>
int OpenExisting(const std::string& fileName, OpenMode mode,
                 std::unique_ptr<PeerStore>* store) {
  int rc = RequireExisting(fileName, mode);
  if (rc != VRN_OK) return rc;
  auto opened = std::make_unique<Store>();
  rc = opened->Open(fileName, mode);
  if (rc != VRN_OK) return rc;
  // Without it a power cut after a durable close could still take the file
  // or folder that holds the records.
  if (mode == OpenMode::kTruncate) rc = SyncCreated(fileName);
  if (rc != VRN_OK) return rc;
  *store = std::move(opened);
  return VRN_OK;
}

}  // namespace varnel_bench

#endif  // VARNEL_BENCH_PEER_ADAPTER_H
