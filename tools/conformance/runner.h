// Runs cases, each in a fresh folder, and reports one line per case, one
// per fault that the failures name, and a summary.
#ifndef VARNEL_TOOLS_CONFORMANCE_RUNNER_H
#define VARNEL_TOOLS_CONFORMANCE_RUNNER_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit.h"

namespace conformance {

struct RunOptions {
  std::string pattern = "*";  // shell wildcards over case names
  bool strict = false;
  uint64_t seed = 1;
  std::filesystem::path keep;  // where each case's folder is kept, if given
};

// The cases that the options select, in their order.
std::vector<Case> Selected(const std::vector<Case>& cases,
                           const RunOptions& options);

// Prints each selected case's name and what it checks.
void ListCases(const std::vector<Case>& cases, const RunOptions& options);

// Runs the selected cases; returns the number that failed. After the cases,
// each fault that failures named gets a line with the cases that show it,
// "FAULT  the store keeps each data half in 32 bits (2 cases: a, b)"; after
// a failure, standard error says where the cases' files are kept, or how to
// keep them.
int RunCases(const std::vector<Case>& cases, const RunOptions& options);

}  // namespace conformance

#endif  // VARNEL_TOOLS_CONFORMANCE_RUNNER_H
