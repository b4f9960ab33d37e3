// varnel-conformance: checks a store against the contract of
// include/varnel.h, case by case, through the interface alone.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit.h"
#include "runner.h"

namespace {

// Turns the command line into one RunOptions, then lists the selected cases or runs them and folds
// the result into the exit status. Apart from --help, which answers at once, the arguments are
// read to their end before anything is selected, so options and the pattern may come in either
// order. A bad argument, a bad seed or a pattern that leaves nothing to run ends in UsageError,
// whose status 2 stays apart from the 1 of a failed case.
constexpr const char* kUsage =
    R"(usage: varnel-conformance [--store LIB] [--strict] [--list] [--seed S]
                          [PATTERN]

Runs the conformance cases whose names match PATTERN (shell wildcards,
default *), each on a fresh file in a fresh folder, through the store linked
into this program, or the one LIB defines. Prints one line per case, pass or
FAIL with the first discrepancy found, then a summary.

By default the cases check what every caller of the interface may rely on:
any nonzero status counts as a failure, and the key order is the store's
own, learned from VrnCompareKeys.

  --store LIB  runs on the shared library LIB, which defines the ten
            operations of varnel.h, instead of the linked store
  --strict  adds the header's stronger promises: the named statuses, refused
            adds of stored keys, null pointers and unknown modes, locks
            between processes, nothing left of an open killed before its
            close, traversals with changes between their steps, a result
            slot of VrnCompareKeys that holds something other than 0
  --list    lists the selected cases and what each checks, runs nothing
  --seed S  seed of the random cases (default 1)

Exit status: 0 when every case passed, 1 when one failed, 2 for a usage
error.
)";

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "varnel-conformance: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

uint64_t ParseSeed(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character it cannot use: 12x gives 12 with
  // `end` at the x, and only the second test refuses it. An empty text, a sign or a number past 64
  // bits fails the first.
  if (error != std::errc() || end != text.data() + text.size()) {
    UsageError("bad seed: " + std::string(text));
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // A child process that died must show as a failed case, not end the run
  // at the parent's next write to it.
  std::signal(SIGPIPE, SIG_IGN);
  conformance::RunOptions options;
  bool list = false;
  bool patternGiven = false;
  for (int n = 1; n < argc; ++n) {
    std::string_view option = argv[n];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--strict") {
      options.strict = true;
    } else if (option == "--list") {
      list = true;
    } else if (option == "--seed") {
      if (n + 1 == argc) UsageError("missing value for --seed");
      // Taking the value here moves n past it, so the loop does not read the seed as a pattern.
      options.seed = ParseSeed(argv[++n]);
    } else if (option.starts_with("-") || patternGiven) {
      UsageError("unexpected argument " + std::string(option));
    } else {
      options.pattern = option;
      patternGiven = true;
    }
  }
  const auto cases = conformance::AllCases();
  if (list) {
    conformance::ListCases(cases, options);
    return 0;
  }
  if (conformance::Selected(cases, options).empty()) {
    UsageError("no case matches " + options.pattern);
  }
  // Any nonzero result becomes 1; passed on as it is, a 2 would read as a usage error.
  return conformance::RunCases(cases, options) == 0 ? 0 : 1;
}
