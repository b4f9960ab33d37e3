// check.cpp: the checks, and the lines that report their mismatches.

#include "check.h"

#include <cstdio>

#include "common/counted.h"
#include "varnel.h"

namespace varnel_bench {

namespace {

// Enough lines to show what went wrong, few enough that a store failing a
// billion lookups does not drown the report.
constexpr uint64_t kShownMismatches = 10;

std::string StatusText(int status) {
  return std::to_string(status) + " (" + VrnStatusText(status) + ")";
}

std::string DataText(const Data& data) {
  return std::string("(") + std::to_string(data[0]) + ", " +
         std::to_string(data[1]) + ")";
}

}  // namespace

std::string KeyText(const Key& key) {
  return std::string("(") + std::to_string(key[0]) + ", " +
         std::to_string(key[1]) + ")";
}

// A null `key` only leaves the key out of the message. The text is built after a difference is
// found, so a call that returned what was wanted costs one comparison.
bool Checker::Status(const char* call, int status, int wanted, const Key* key) {
  if (status == wanted) return true;
  Mismatch(std::string(call) +
           (key ? std::string(" on key ") + KeyText(*key) : "") + " returned " +
           StatusText(status) + ", wanted " + StatusText(wanted));
  return false;
}

// IndexOf inverts KeyOf over all 2^64 keys, so a stray key yields an index too, and only the range
// test tells it apart: with first 100 and end 1100, index 1099 passes and 1100 fails. An empty
// range refuses every key.
bool Checker::StoredKey(const Key& key, const Contents& contents) {
  uint64_t index = contents.Keys().IndexOf(key);
  if (index >= contents.first && index < contents.end) return true;
  Mismatch(std::string("key ") + KeyText(key) + " is not a stored key");
  return false;
}

bool Checker::RecordData(const Key& key, const Data& data, int64_t oldest,
                         int64_t newest) {
  // GenerationOf gives -1 for data that do not belong to the key, so the range test below also
  // catches wrong data, provided `oldest` is not negative.
  int64_t generation = GenerationOf(key, data);
  if (generation < oldest || generation > newest) {
    Mismatch(std::string("key ") + KeyText(key) + " has data " +
             DataText(data) + ", wanted " + DataText(DataOf(key, newest)) +
             (oldest < newest
                  ? " or an older generation down to " + std::to_string(oldest)
                  : ""));
    return false;
  }
  return true;
}

bool Checker::Order(const Key& previous, const Key& key, int comparison,
                    bool ascending) {
  // Both tests are strict, so a comparison of 0, as for a key returned twice, fails in either
  // direction.
  if (ascending ? comparison > 0 : comparison < 0) return true;
  Mismatch(
      std::string("key ") + KeyText(key) + " came after " + KeyText(previous) +
      " in the " + (ascending ? "ascending" : "descending") +
      " traversal, but VrnCompareKeys gives " + std::to_string(comparison));
  return false;
}

bool Checker::RecordCount(uint64_t found, uint64_t wanted) {
  if (found == wanted) return true;
  Mismatch("found " + varnel_tools::Counted(found, "record", "records") +
           ", wanted " + std::to_string(wanted));
  return false;
}

void Checker::TooManyRecords(uint64_t wanted) {
  Mismatch(std::string("found more than ") + std::to_string(wanted) +
           " records");
}

void Checker::Mismatch(const std::string& what) {
  // Counted before the tests, so mismatches 1 to 10 print in full, the 11th prints the notice, and
  // later ones print nothing but still add to mismatches().
  ++mismatches_;
  if (mismatches_ <= kShownMismatches) {
    std::fprintf(stderr, "mismatch in %s: %s\n", workload_.c_str(),
                 what.c_str());
  } else if (mismatches_ == kShownMismatches + 1) {
    std::fprintf(stderr, "mismatch in %s: further mismatches counted only\n",
                 workload_.c_str());
  }
}

}  // namespace varnel_bench
