// varnel-conformance: checks a store against the contract of
// include/varnel.h, case by case, through the interface alone.

#include <csignal>
#include <cstdint>

#include "common/command_line.h"
#include "kit.h"
#include "runner.h"

namespace {

// A raw string, so its line breaks and indentation are part of the text. The exit statuses it
// promises for passed and failed cases come from the last line of main, so the two must change
// together.
constexpr const char* kUsage =
    R"(usage: varnel-conformance [--store LIB] [--strict] [--list] [--seed S]
                          [--keep DIR] [PATTERN]

Runs the conformance cases whose names match PATTERN (shell wildcards,
default *), each on a fresh file in a fresh folder, through the store linked
into this program, or the one LIB defines. Prints one line per case, pass or
FAIL with the first discrepancy found, then a FAULT line for each fault of
the store that failures named, with the cases that show it, then a summary.

By default the cases check what every caller of the interface may rely on:
any nonzero status counts as a failure, and the key order is the store's
own, learned from VrnCompareKeys.

  --store LIB  runs on the shared library LIB, which defines the ten
            operations of varnel.h, instead of the linked store
  --strict  adds the header's stronger promises: the named statuses, refused
            adds of stored keys, null pointers and unknown modes, locks
            between processes (VRN_LOCKED at once, and a wait for the
            writer's close with VARNEL_LOCK_WAIT set), nothing left of an
            open killed before its close, traversals with changes between
            their steps, a result slot of VrnCompareKeys that holds
            something other than 0
  --list    lists the selected cases and what each checks, runs nothing
  --seed S  seed of the random cases (default 1)
  --keep DIR  keeps each case's folder, and the files the store left in
            it, as DIR/CASE (default: a new folder under the temporary one
            for each case, removed after it)

Exit status: 0 when every case passed, 1 when one failed, 2 for a usage
error.
)";

}  // namespace

// With SIGPIPE ignored, a write to a pipe whose reader is gone returns -1, so WriteInt returns
// false and StepChild::Step reports the failure. Forked children inherit the setting.
int main(int argc, char** argv) {
  // A child process that died must show as a failed case, not end the run
  // at the parent's next write to it.
  std::signal(SIGPIPE, SIG_IGN);
  conformance::RunOptions options;
  bool list = false;
  varnel_tools::CommandLine line("varnel-conformance", kUsage);
  // Each option is registered with the address of its variable, so the variables must be declared
  // before this and outlive Parse, and their values count only after it.
  line.Flag("--strict", &options.strict);
  line.Flag("--list", &list);
  line.Number("--seed", 0, UINT64_MAX, &options.seed);
  line.Folder("--keep", &options.keep);
  line.Positional(&options.pattern);
  line.Parse(argc, argv);
  const auto cases = conformance::AllCases();
  // Listing comes before the check for an empty selection, so --list with a pattern that matches
  // nothing still exits with 0.
  if (list) {
    conformance::ListCases(cases, options);
    return 0;
  }
  // Without this check, a mistyped pattern would run no case and could pass for a success.
  if (conformance::Selected(cases, options).empty()) {
    line.Refuse("no case matches " + options.pattern);
  }
  // Any nonzero result becomes 1. An exit status keeps only its low eight bits, so a result of 256
  // passed on as it is would read as 0.
  return conformance::RunCases(cases, options) == 0 ? 0 : 1;
}
