// options.cpp: --name VALUE pairs, parsed with the toolkit's number parser.

#include "options.h"

#include <string_view>

namespace varnel_stress {

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  using varnel_bench::ParseNumber;
  using varnel_bench::Taken;
  auto take = [options](std::string_view name, std::string_view value) {
    bool ok = true;
    if (name == "--procs") {
      ok = ParseNumber(value, 1, kMaxProcs, &options->procs);
    } else if (name == "--seconds") {
      ok = ParseNumber(value, 1, 86400, &options->seconds);
    } else if (name == "--kills") {
      ok = ParseNumber(value, 0, 1000000, &options->kills);
    } else if (name == "--seed") {
      ok = ParseNumber(value, 0, ~uint64_t{0}, &options->seed);
    } else if (name == "--long-readers") {
      ok = ParseNumber(value, 0, kMaxProcs, &options->longReaders);
    } else if (name == "--short-readers") {
      ok = ParseNumber(value, 0, kMaxProcs, &options->shortReaders);
    } else if (name == "--short-lifetime") {
      ok = ParseNumber(value, 1, 3600000, &options->shortLifetimeMs);
    } else if (name == "--format") {
      ok = varnel_bench::ParseFormat(value, &options->format) &&
           options->format != Format::kCsv;
    } else if (name == "--dir") {
      options->dir = value;
      ok = !value.empty();
    } else {
      return Taken::kUnknown;
    }
    return ok ? Taken::kOk : Taken::kBadValue;
  };
  return varnel_bench::ParsePairs(argc, argv, take, error);
}

}  // namespace varnel_stress
