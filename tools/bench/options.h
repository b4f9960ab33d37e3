// options.h: the command line of varnel-bench.
#ifndef VARNEL_TOOLS_BENCH_OPTIONS_H
#define VARNEL_TOOLS_BENCH_OPTIONS_H

#include <cstdint>
#include <string>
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

// Parses argv into Options, with the workloads of --workloads among `known`
// and starting with a fill. Prints `usage` and exits 0 for --help; refuses
// anything else with a message and exit status 2.
Options ParseOptions(int argc, char** argv,
                     const std::vector<std::string>& known,
                     const std::string& usage);

std::string WorkloadList(const Options& options);

}  // namespace varnel_bench

#endif  // VARNEL_TOOLS_BENCH_OPTIONS_H
