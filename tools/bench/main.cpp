// varnel-bench: times named workloads on the store it is linked with, one
// after another against one file in the working folder, and checks every
// record it reads.

#include <cstdio>

#include "options.h"
#include "report.h"
#include "workloads.h"

#ifndef VARNEL_STORE_NAME
#error "the build names the linked store in VARNEL_STORE_NAME"
#endif

namespace varnel_bench {
namespace {

// Plain text that nothing checks against the code: the names accepted come from WorkloadNames()
// and the defaults from the initialisers in Options, so a change to either must be repeated here.
constexpr const char* kUsage =
    R"(usage: varnel-bench [--store LIB] [--num N] [--batch B] [--count C]
                    [--seed S] [--workloads LIST] [--format text|csv|json]
                    [--file NAME]

Runs the workloads of LIST (comma-separated, in that order; default: all of
them, as listed below) on one file in the working folder (default bench.dbf)
and prints, per workload, its record operations, seconds, operations per
second, microseconds per operation, the peak resident memory so far and the
size of the file. N, B and C may be written as 1e6. With --store, the
workloads run on the shared library LIB, which defines the ten operations of
varnel.h, instead of the linked store.

  fillseq       one transaction adding N records, keys ascending
  fillrandom    one transaction adding N records, keys in a random order
  readseq       the ascending traversal over every record
  readreverse   the descending traversal over every record
  readrandom    every stored key looked up once, in a random order
  readmissing   N lookups of keys that are not stored
  overwrite     every record's data changed, in a random order, in
                transactions of B records
  txn           C transactions of B new records each
  mixed         C transactions of B steps, each reading, changing and reading
                back a random record, adding one and deleting the oldest
  deleterandom  every record deleted, in a random order, in transactions of B

A workload written NAME:B runs with batches of B (txn:1,txn:10). The list
starts with a fill; the others run on what the workloads before them left.
Every record read is checked: its key, its data (derived from the key), the
order of each traversal by VrnCompareKeys and the number of records found.
Mismatches are printed on standard error. Defaults: N 1000000, B 100,
C 1000, seed 1. Exit status: 0 with no mismatch, 1 with mismatches, 2 for a
usage error.
)";

int Run(int argc, char** argv) {
  // The exits for --help and for usage errors (status 2) happen in here, before the report starts,
  // which leaves Run itself only 0 and 1 to return.
  Options options = ParseOptions(argc, argv, WorkloadNames(), kUsage);
  Reporter reporter(options, VARNEL_STORE_NAME);
  reporter.Header();
  // The handle and the contents outlive the loop because the workloads build on each other: a
  // fill's range of indices and generations is what a later read is checked against.
  VrnDatabase db{};
  Contents contents;
  uint64_t mismatches = 0;
  for (size_t i = 0; i < options.workloads.size(); ++i) {
    Result result =
        RunWorkload(&db, options, options.workloads[i], i, &contents);
    mismatches += result.mismatches;
    // Reported inside the loop, so that a long run shows each result as soon as its workload ends.
    reporter.Line(result);
  }
  reporter.Footer(mismatches);
  // The count itself would not do as an exit status: a POSIX parent usually sees only the low
  // eight bits, so 256 mismatches would look like success.
  return mismatches ? 1 : 0;
}

}  // namespace
}  // namespace varnel_bench

int main(int argc, char** argv) { return varnel_bench::Run(argc, argv); }
