// options.cpp: --name VALUE pairs, parsed with the toolkit's number parser.

#include "options.h"

#include <string_view>

namespace varnel_stress {

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) {
      *error = std::string("missing value after ") + std::string(name);
      return false;
    }
    std::string_view value = argv[++i];
    bool ok = true;
    if (name == "--procs") {
      ok = varnel_bench::ParseNumber(value, 1, kMaxProcs, &options->procs);
    } else if (name == "--seconds") {
      ok = varnel_bench::ParseNumber(value, 1, 86400, &options->seconds);
    } else if (name == "--kills") {
      ok = varnel_bench::ParseNumber(value, 0, 1000000, &options->kills);
    } else if (name == "--seed") {
      ok = varnel_bench::ParseNumber(value, 0, ~uint64_t{0}, &options->seed);
    } else if (name == "--long-readers") {
      ok = varnel_bench::ParseNumber(value, 0, kMaxProcs,
                                     &options->longReaders);
    } else if (name == "--format") {
      ok = varnel_bench::ParseFormat(value, &options->format) &&
           options->format != Format::kCsv;
    } else if (name == "--dir") {
      options->dir = value;
      ok = !value.empty();
    } else {
      *error = std::string("unknown option ") + std::string(name);
      return false;
    }
    if (!ok) {
      *error = std::string("bad value '") + std::string(value) + "' for " +
               std::string(name);
      return false;
    }
  }
  return true;
}

}  // namespace varnel_stress
