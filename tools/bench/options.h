// options.h: the command line of varnel-bench.
#ifndef VARNEL_TOOLS_BENCH_OPTIONS_H
#define VARNEL_TOOLS_BENCH_OPTIONS_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel_bench {

enum class Format { kText, kCsv, kJson };

// One entry of --workloads: a name, and the batch it runs with ("txn:10"
// runs txn with batches of ten, whatever --batch says).
struct WorkloadRequest {
  std::string name;
  uint64_t batch;
  bool batchGiven = false;

  std::string Label() const;  // as given: "txn:10", or "txn" for --batch
};

struct Options {
  uint64_t num = 1000000;
  uint64_t batch = 100;
  uint64_t count = 1000;
  uint64_t seed = 1;
  std::string file = "bench.dbf";
  Format format = Format::kText;
  std::vector<WorkloadRequest> workloads;
};

// The largest --num: indices from 2^63 on name the missing keys, and the
// records that txn and mixed add must stay below them.
constexpr uint64_t kMaxNum = uint64_t{1} << 62;

// Parses argv into `options`. Returns false, with the reason in `error`, for
// an unknown option, a bad number or a workload not in `known`.
bool ParseOptions(int argc, char** argv, const std::vector<std::string>& known,
                  Options* options, std::string* error);

const char* FormatName(Format format);

// The number parser and format names that every toolkit program's --name
// VALUE options share. A number is decimal, optionally written 1e6, within
// [low, high].
bool ParseNumber(std::string_view text, uint64_t low, uint64_t high,
                 uint64_t* value);
// The same into a narrower field, which [low, high] must fit.
template <typename Integer>
bool ParseNumber(std::string_view text, uint64_t low, uint64_t high,
                 Integer* value) {
  uint64_t parsed = 0;
  if (!ParseNumber(text, low, high, &parsed)) return false;
  *value = static_cast<Integer>(parsed);
  return true;
}
bool ParseFormat(std::string_view text, Format* format);

// Walks argv as --name VALUE pairs, handing each to `take`. Returns false,
// with the reason in `error`, for a name without a value, a name that `take`
// does not know or a value it refuses.
enum class Taken { kOk, kBadValue, kUnknown };
using TakeOption = std::function<Taken(std::string_view name,
                                       std::string_view value)>;
bool ParsePairs(int argc, char** argv, const TakeOption& take,
                std::string* error);
std::string WorkloadList(const Options& options);

}  // namespace varnel_bench

#endif  // VARNEL_TOOLS_BENCH_OPTIONS_H
