// options.h: the command line of varnel-stress.
#ifndef VARNEL_TOOLS_STRESS_OPTIONS_H
#define VARNEL_TOOLS_STRESS_OPTIONS_H

#include <cstdint>
#include <string>

#include "../bench/options.h"

namespace varnel_stress {

using varnel_bench::Format;

struct Options {
  uint64_t procs = 8;
  uint64_t seconds = 10;
  uint64_t kills = 10;
  uint64_t seed = 1;
  uint64_t longReaders = 1;
  uint64_t shortReaders = 0;
  uint64_t shortLifetimeMs = 150;  // each short reader's R open
  Format format = Format::kText;
  std::string dir;  // empty: a new folder under the temporary one
};

// The most processes of each kind: their counters live in one shared page.
constexpr uint64_t kMaxProcs = 64;

// Parses argv into `options`. Returns false, with the reason in `error`, for
// an unknown option or a bad value.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_OPTIONS_H
