/*
 * Selects cases by name pattern and strictness, then runs them one after another, each through
 * RunInFolder. RunCases prints a line as each case ends and gathers the faults that failures name,
 * so that one fault shown by several cases is reported once, after the last case. A failure
 * doesn't stop the run; it adds to the count that is returned.
 */
#include "runner.h"

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/counted.h"
#include "common/scratch_folder.h"

namespace conformance {

namespace {

// With --keep, the case's folder is DIR/CASE, emptied first: every case
// starts in a fresh folder.
Verdict RunInFolder(const Case& one, const RunOptions& options) {
  std::filesystem::path kept;
  if (!options.keep.empty()) {
    kept = options.keep / one.name;
    std::error_code ignored;  // a folder that cannot go fails to be made
    std::filesystem::remove_all(kept, ignored);
  }
  const varnel_tools::ScratchFolder folder("varnel-conformance", kept);
  // Having no folder fails this case alone; the run goes on with the next.
  if (!folder.ok()) {
    return Verdict::Fail("could not make a folder for the case");
  }
  CaseContext context{folder.path().string(), options.strict, options.seed,
                      one.name};
  return one.run(context);
}

std::string Cases(size_t count) {
  return varnel_tools::Counted(count, "case", "cases");
}

// The faults that failures named, in the order first named, each with the
// cases that named it.
using Faults = std::vector<std::pair<std::string, std::vector<std::string>>>;

void AddFault(const std::string& fault, const char* name, Faults* faults) {
  if (fault.empty()) return;
  // A linear search over a vector keeps the faults in the order first named, which a sorted map
  // would lose.
  auto it =
      std::find_if(faults->begin(), faults->end(),
                   [&](const auto& entry) { return entry.first == fault; });
  if (it == faults->end()) it = faults->insert(faults->end(), {fault, {}});
  it->second.push_back(name);
}

void PrintFaults(const Faults& faults) {
  for (const auto& [fault, names] : faults) {
    std::string joined;
    for (const std::string& name : names) {
      joined += (joined.empty() ? "" : ", ") + name;
    }
    std::printf("FAULT  %s (%s: %s)\n", fault.c_str(),
                Cases(names.size()).c_str(), joined.c_str());
  }
}

}  // namespace

std::vector<Case> Selected(const std::vector<Case>& cases,
                           const RunOptions& options) {
  std::vector<Case> selected;
  for (const Case& one : cases) {
    // A strict-only case is left out without --strict even when the pattern names it exactly.
    if (one.strictOnly && !options.strict) continue;
    // fnmatch returns 0 for a match, and with no flags `*` also matches dots: "traversal.*"
    // selects "traversal.empty" but not "strict.traversal-from-any-key".
    if (fnmatch(options.pattern.c_str(), one.name, 0) != 0) continue;
    selected.push_back(one);
  }
  return selected;
}

void ListCases(const std::vector<Case>& cases, const RunOptions& options) {
  for (const Case& one : Selected(cases, options)) {
    std::printf("%-40s %s\n", one.name, one.checks);
  }
}

int RunCases(const std::vector<Case>& cases, const RunOptions& options) {
  std::vector<Case> selected = Selected(cases, options);
  std::printf("%s%s, seed %llu\n", Cases(selected.size()).c_str(),
              options.strict ? " with --strict" : "",
              static_cast<unsigned long long>(options.seed));
  int failed = 0;
  Faults faults;
  for (const Case& one : selected) {
    auto start = std::chrono::steady_clock::now();
    Verdict verdict = RunInFolder(one, options);
    std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    if (verdict.passed()) {
      std::printf("%-40s pass  (%.2f s)\n", one.name, took.count());
    } else {
      ++failed;
      std::printf("%-40s FAIL  %s\n", one.name, verdict.discrepancy().c_str());
      AddFault(verdict.fault(), one.name, &faults);
    }
    // Output to a pipe or file is buffered, so without this the finished lines would show late,
    // and be lost if a later case crashed the process.
    std::fflush(stdout);
  }
  PrintFaults(faults);
  std::printf("%s: %zu passed, %d failed\n", Cases(selected.size()).c_str(),
              selected.size() - size_t(failed), failed);
  if (failed > 0) {
    // Puts the summary ahead of the note when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "varnel-conformance: %s\n",
                 varnel_tools::KeptNote(options.keep, "the cases' files")
                     .c_str());
  }
  return failed;
}

}  // namespace conformance
