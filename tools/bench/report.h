// report.h: the header of a run and one line of figures per workload, as
// text for people or as CSV or JSON for scripts, on standard output.
#ifndef VARNEL_TOOLS_BENCH_REPORT_H
#define VARNEL_TOOLS_BENCH_REPORT_H

#include <cstdint>
#include <string>

#include "options.h"

namespace varnel_bench {

struct Result {
  std::string workload;  // the label given in --workloads
  uint64_t operations = 0;
  double seconds = 0;
  uint64_t peakRssBytes = 0;  // of the whole process so far
  uint64_t fileBytes = 0;  // the file, with whatever the store keeps beside it
  uint64_t mismatches = 0;
};

class Reporter {
 public:
  Reporter(const Options& options, std::string store);

  void Header() const;
  void Line(const Result& result);
  void Footer(uint64_t mismatches) const;

 private:
  const Options& options_;
  std::string store_;
  int lines_ = 0;
};

uint64_t PeakRssBytes();
// The bytes of `file` and of every file or folder beside it whose name
// begins with its name (journals, locks, a peer's folder of that name).
uint64_t FileBytes(const std::string& file);

}  // namespace varnel_bench

#endif  // VARNEL_TOOLS_BENCH_REPORT_H
