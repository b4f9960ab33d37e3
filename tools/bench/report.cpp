// report.cpp: machine facts from the operating system, and the three output
// formats.

#include "report.h"

#include "common/json_string.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

namespace varnel_bench {

namespace fs = std::filesystem;
using varnel_tools::JsonString;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Machine {
  long cores;
  uint64_t memoryBytes;
  std::string cpu;
  std::string system;
};

// Takes the first "model name" line and skips the colon and the blank after it: with the colon at
// 11, the model starts at 13. The length test keeps substr in range. If the file cannot be opened
// or has no such line, the loop ends and the result is "unknown".
std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon + 2 <= line.size())
      return line.substr(colon + 2);
  }
  return "unknown";
}

// Counts the processors online and all physical memory, not just what is free. If uname fails, the
// system stays "unknown".
Machine ThisMachine() {
  Machine machine{
      sysconf(_SC_NPROCESSORS_ONLN),
      uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)),
      CpuModel(), "unknown"};
  utsname names;
  if (uname(&names) == 0)
    machine.system = std::string(names.sysname) + " " + names.release;
  return machine;
}

std::string OptionText(const Options& options) {
  return std::string("--num ") + std::to_string(options.num) + " --batch " +
         std::to_string(options.batch) + " --count " +
         std::to_string(options.count) + " --seed " +
         std::to_string(options.seed) + " --file " + options.file;
}

// Gives 0 for a run too short to time, because a division by zero would print as "inf", which is
// not valid JSON.
double OpsPerSecond(const Result& result) {
  return result.seconds > 0 ? double(result.operations) / result.seconds : 0;
}

// The reciprocal view of the same figures: 2000000 operations in 0.5 seconds are 4000000 per
// second and 0.25 microseconds each. No operations give 0.
double MicrosPerOp(const Result& result) {
  return result.operations ? result.seconds * 1e6 / double(result.operations)
                           : 0;
}

void TextHeader(const Options& options, const std::string& store,
                const Machine& machine) {
  std::printf("Store:      %s\n", store.c_str());
  std::printf("Machine:    %ld cores, %.1f GiB memory, %s, %s\n", machine.cores,
              double(machine.memoryBytes) / kMiB / 1024.0, machine.cpu.c_str(),
              machine.system.c_str());
  std::printf("Options:    %s\n", OptionText(options).c_str());
  std::printf("Workloads:  %s\n", WorkloadList(options).c_str());
  // These column widths must match those of the text format in Reporter::Line, or the headings
  // drift from their numbers.
  std::printf("%-14s %12s %10s %12s %10s %9s %10s %10s\n", "workload", "ops",
              "seconds", "ops/s", "us/op", "RSS MiB", "file MiB", "mismatches");
}

// Leaves the outer object and its "workloads" array open: Line adds the elements and Footer closes
// both, so the output is valid JSON only after all three. JsonString supplies the quotes, which is
// why the formats have none around its %s.
void JsonHeader(const Options& options, const std::string& store,
                const Machine& machine) {
  std::printf(
      "{\"store\": %s,\n \"machine\": {\"cores\": %ld, \"memory_bytes\": "
      "%llu, \"cpu\": %s, \"system\": %s},\n",
      JsonString(store).c_str(), machine.cores,
      static_cast<unsigned long long>(machine.memoryBytes),
      JsonString(machine.cpu).c_str(), JsonString(machine.system).c_str());
  std::printf(
      " \"options\": {\"num\": %llu, \"batch\": %llu, \"count\": %llu, "
      "\"seed\": %llu, \"file\": %s, \"workloads\": %s},\n \"workloads\": [",
      static_cast<unsigned long long>(options.num),
      static_cast<unsigned long long>(options.batch),
      static_cast<unsigned long long>(options.count),
      static_cast<unsigned long long>(options.seed),
      JsonString(options.file).c_str(),
      JsonString(WorkloadList(options)).c_str());
}

}  // namespace

Reporter::Reporter(const Options& options, std::string store)
    : options_(options), store_(std::move(store)) {}

void Reporter::Header() const {
  Machine machine = ThisMachine();
  switch (options_.format) {
    case Format::kText:
      TextHeader(options_, store_, machine);
      break;
    case Format::kJson:
      JsonHeader(options_, store_, machine);
      break;
    case Format::kCsv:
      std::printf(
          "store,workload,ops,seconds,ops_per_s,us_per_op,peak_rss_bytes,"
          "file_bytes,mismatches\n");
      break;
  }
  std::fflush(stdout);
}

void Reporter::Line(const Result& r) {
  // The casts make the arguments fit %llu, since uint64_t is unsigned long on some platforms.
  auto ops = static_cast<unsigned long long>(r.operations);
  auto rss = static_cast<unsigned long long>(r.peakRssBytes);
  auto file = static_cast<unsigned long long>(r.fileBytes);
  auto mismatches = static_cast<unsigned long long>(r.mismatches);
  switch (options_.format) {
    case Format::kText:
      std::printf("%-14s %12llu %10.3f %12.0f %10.3f %9.1f %10.1f %10llu\n",
                  r.workload.c_str(), ops, r.seconds, OpsPerSecond(r),
                  MicrosPerOp(r), double(rss) / kMiB, double(file) / kMiB,
                  mismatches);
      break;
    case Format::kCsv:
      std::printf("%s,%s,%llu,%.6f,%.1f,%.4f,%llu,%llu,%llu\n", store_.c_str(),
                  r.workload.c_str(), ops, r.seconds, OpsPerSecond(r),
                  MicrosPerOp(r), rss, file, mismatches);
      break;
    case Format::kJson:
      // The comma goes before each element but the first, as JSON allows none after the last and
      // Line cannot know which result that is.
      std::printf(
          "%s\n  {\"workload\": %s, \"ops\": %llu, \"seconds\": %.6f, "
          "\"ops_per_s\": %.1f, \"us_per_op\": %.4f, \"peak_rss_bytes\": "
          "%llu, \"file_bytes\": %llu, \"mismatches\": %llu}",
          lines_ ? "," : "", JsonString(r.workload).c_str(), ops, r.seconds,
          OpsPerSecond(r), MicrosPerOp(r), rss, file, mismatches);
      break;
  }
  // Raised only after printing, so that the first JSON element still sees 0.
  ++lines_;
  // Output to a pipe or file is normally buffered in full. Flushing here keeps the finished
  // results if a later workload crashes.
  std::fflush(stdout);
}

// CSV gets no total, so that everything below its heading is a data row.
void Reporter::Footer(uint64_t mismatches) const {
  auto total = static_cast<unsigned long long>(mismatches);
  if (options_.format == Format::kText)
    std::printf("mismatches: %llu\n", total);
  if (options_.format == Format::kJson)
    std::printf("],\n \"mismatches\": %llu}\n", total);
  std::fflush(stdout);
}

// A high-water mark for the whole process: it never falls, so a small workload after a large one
// still reports the large one's peak. Linux gives ru_maxrss in KiB, hence the factor.
uint64_t PeakRssBytes() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return uint64_t(usage.ru_maxrss) * 1024;
}

namespace {

// The error_code overloads make a file that vanishes after it was listed count as 0 instead of
// throwing.
uint64_t SizeOf(const fs::directory_entry& entry) {
  std::error_code error;
  if (!entry.is_regular_file(error)) return 0;
  uintmax_t size = entry.file_size(error);
  return error ? 0 : size;
}

}  // namespace

// Sums the files whose names start with that of `file`, and the files at any depth in directories
// named so, to include what a store keeps beside its main file. For bench.dbf, a bench.dbf-log
// would count, but so would an unrelated bench.dbf2.
uint64_t FileBytes(const std::string& file) {
  // Made absolute because a bare name such as bench.dbf has an empty parent path, which could not
  // be listed.
  fs::path path = fs::absolute(file);
  std::string stem = path.filename().string();
  std::error_code error;
  uint64_t bytes = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(path.parent_path(), error)) {
    if (entry.path().filename().string().rfind(stem, 0) != 0) continue;
    bytes += SizeOf(entry);
    if (!entry.is_directory(error)) continue;
    for (const fs::directory_entry& inner :
         fs::recursive_directory_iterator(entry.path(), error))
      bytes += SizeOf(inner);
  }
  return bytes;
}

}  // namespace varnel_bench
