// mapmemory_adapter.cpp: the floor. A std::map in the process's memory and
// no I/O at all, so its times are what the driver and the interface cost.
//
// The records outlive each open, as a file would, on a shelf keyed by the
// file name, so R and W opens of a name that no T open made find nothing.
// Changes apply at once and Commit has nothing to do.

#include <map>
#include <string>

#include "map_store.h"

namespace varnel_bench {

namespace {

std::map<std::string, MapRecords>& Shelf() {
  static std::map<std::string, MapRecords> shelf;
  return shelf;
}

class MemoryStore : public MapStore {
 public:
  using MapStore::MapStore;
  int Commit() override { return VRN_OK; }
};

}  // namespace

int PeerOpen(const std::string& fileName, OpenMode mode,
             std::unique_ptr<PeerStore>* store) {
  auto& shelf = Shelf();
  if (mode == OpenMode::kTruncate) shelf[fileName].clear();
  auto records = shelf.find(fileName);
  if (records == shelf.end()) return VRN_NO_FILE;
  *store = std::make_unique<MemoryStore>(records->second);
  return VRN_OK;
}

}  // namespace varnel_bench
