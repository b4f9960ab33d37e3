// check.h: what the file should hold, and the checks of what a store returns.
//
// A run never remembers records: it knows which indices are stored (one
// range, since fills, txn and mixed add at its end and deletions take whole
// ranges or its start) and which generations their data may carry, and
// checks every key, datum, status and order a store returns against that.
#ifndef VARNEL_TOOLS_BENCH_CHECK_H
#define VARNEL_TOOLS_BENCH_CHECK_H

#include <cstdint>
#include <string>
#include <utility>

#include "keys.h"

namespace varnel_bench {

struct Contents {
  Layout layout = Layout::kScattered;
  uint64_t span = 1;   // the fill's record count, which spaces the keys
  uint64_t first = 0;  // the stored indices are [first, end)
  uint64_t end = 0;
  int64_t oldestGeneration = 0;  // every stored datum's generation is in
  int64_t newestGeneration = 0;  // [oldest, newest]
  uint64_t seedOfKeys = 0;

  KeySpace Keys() const { return KeySpace(layout, span, seedOfKeys); }
  uint64_t Size() const { return end - first; }
};

// Counts the mismatches of one workload and prints the first few of them on
// standard error. Each check returns whether the store met it.
class Checker {
 public:
  explicit Checker(std::string workload) : workload_(std::move(workload)) {}

  // `key` is the key of the call, if it has one.
  bool Status(const char* call, int status, int wanted,
              const Key* key = nullptr);
  // The data that a lookup or traversal returned for `key`: of a generation
  // in [oldest, newest].
  bool RecordData(const Key& key, const Data& data, int64_t oldest,
                  int64_t newest);
  // A key that a traversal returned: one of the stored keys.
  bool StoredKey(const Key& key, const Contents& contents);
  bool Order(const Key& previous, const Key& key, int comparison,
             bool ascending);
  bool RecordCount(uint64_t found, uint64_t wanted);
  // A traversal that went on past the `wanted` records stored.
  void TooManyRecords(uint64_t wanted);

  uint64_t mismatches() const { return mismatches_; }

 private:
  void Mismatch(const std::string& what);

  std::string workload_;
  uint64_t mismatches_ = 0;
};

std::string KeyText(const Key& key);

}  // namespace varnel_bench

#endif  // VARNEL_TOOLS_BENCH_CHECK_H
