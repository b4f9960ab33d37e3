// options.h: the command line of varnel-stress.
#ifndef VARNEL_TOOLS_STRESS_OPTIONS_H
#define VARNEL_TOOLS_STRESS_OPTIONS_H

#include <cstdint>
#include <string>

namespace varnel_stress {

enum class Format { kText, kJson };

struct Options {
  uint64_t procs = 8;
  uint64_t seconds = 10;
  uint64_t kills = 10;
  uint64_t seed = 1;
  uint64_t longReaders = 1;
  uint64_t shortReaders = 0;
  uint64_t shortLifetimeMs = 150;  // each short reader's R open
  // What VARNEL_LOCK_WAIT is set to for every process, milliseconds or
  // "forever"; empty leaves it as the environment has it.
  std::string lockWait;
  Format format = Format::kText;
  std::string keep;  // empty: a new folder under the temporary one
  // Where the commits' close times go at the end; empty: nowhere.
  std::string closeTimes;
};

// The most processes of each kind: their counters live in one shared page.
constexpr uint64_t kMaxProcs = 64;

// Parses argv into Options. Prints `usage` and exits 0 for --help; refuses
// an unknown option or a bad value with a message and exit status 2.
Options ParseOptions(int argc, char** argv, const std::string& usage);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_OPTIONS_H
