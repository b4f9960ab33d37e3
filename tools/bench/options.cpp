// options.cpp: parsing of --name VALUE pairs into Options.

#include "options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace varnel_bench {

namespace {

// Turns command line text into Options, stopping at the first error with a message for the user.
// ParsePairs walks the arguments and hands each name and value to a callback, which ParseOptions
// supplies to store the numbers, the format and the file name. The workload list is only kept as
// text during that walk and is split afterwards, since each entry without its own batch copies the
// general one. Last comes a limit on how many records the adding workloads may add. FormatName and
// WorkloadList turn parsed values back into text.
bool ParseWorkloads(std::string_view text, const Options& options,
                    const std::vector<std::string>& known,
                    std::vector<WorkloadRequest>* requests,
                    std::string* error) {
  requests->clear();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma the rest becomes empty and ends the loop. A trailing comma ends it the same
    // way, while a leading or doubled one yields an empty name, which is refused as unknown.
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
    size_t colon = item.find(':');
    WorkloadRequest request{std::string(item.substr(0, colon)), options.batch};
    if (std::find(known.begin(), known.end(), request.name) == known.end()) {
      *error = std::string("unknown workload '") + request.name + "'";
      return false;
    }
    if (colon != std::string_view::npos) {
      if (!ParseNumber(item.substr(colon + 1), 1, kMaxNum, &request.batch)) {
        *error = std::string("bad batch in '") + std::string(item) + "'";
        return false;
      }
      // Set only for an explicit suffix, so that Label repeats "txn:10" but leaves a plain "txn"
      // plain.
      request.batchGiven = true;
    }
    requests->push_back(request);
  }
  if (requests->empty()) *error = "no workloads";
  return !requests->empty();
}

std::string CommaList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ',';
    list += name;
  }
  return list;
}

}  // namespace

// Accepts digits with an optional power of ten and nothing else: no sign, space or fraction. The
// value is written only on success, so a refused text leaves the caller's default in place.
bool ParseNumber(std::string_view text, uint64_t low, uint64_t high,
                 uint64_t* value) {
  // "1e6" is the usual way to write a record count.
  size_t exponentAt = text.find_first_of("eE");
  uint64_t mantissa = 0;
  uint64_t exponent = 0;
  std::string_view head = text.substr(0, exponentAt);
  auto [end, error] =
      std::from_chars(head.data(), head.data() + head.size(), mantissa);
  // from_chars stops at the first character it cannot use, so the end must be compared too;
  // otherwise "12x" would pass as 12.
  if (error != std::errc() || end != head.data() + head.size() || head.empty())
    return false;
  if (exponentAt != std::string_view::npos) {
    std::string_view tail = text.substr(exponentAt + 1);
    auto [tailEnd, tailError] =
        std::from_chars(tail.data(), tail.data() + tail.size(), exponent);
    // 10^19 is the largest power of ten that fits in 64 bits. The cap also keeps the loop below
    // short when the mantissa is 0, which never grows past the limit.
    if (tailError != std::errc() || tailEnd != tail.data() + tail.size() ||
        tail.empty() || exponent > 19)
      return false;
  }
  for (; exponent > 0; --exponent) {
    // Tested before multiplying, so the product can neither pass high nor wrap. With high 1000,
    // "1e3" goes 1, 10, 100, 1000, and "2e3" stops at 200, as 200 is more than 100.
    if (mantissa > high / 10) return false;
    mantissa *= 10;
  }
  if (mantissa < low || mantissa > high) return false;
  *value = mantissa;
  return true;
}

// Compares with the names FormatName gives, so each spelling stands in one place; the match is
// exact, and "JSON" is refused.
bool ParseFormat(std::string_view text, Format* format) {
  for (Format known : {Format::kText, Format::kCsv, Format::kJson}) {
    if (text == FormatName(known)) {
      *format = known;
      return true;
    }
  }
  return false;
}

std::string WorkloadRequest::Label() const {
  return batchGiven ? name + ":" + std::to_string(batch) : name;
}

// The callback decides which names exist; this loop only pairs the arguments and words the errors.
// Pairs before a bad one have already been taken when it returns false.
bool ParsePairs(int argc, char** argv, const TakeOption& take,
                std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) {
      *error = std::string("missing value after ") + std::string(name);
      return false;
    }
    std::string_view value = argv[++i];
    Taken taken = take(name, value);
    if (taken == Taken::kUnknown) {
      *error = std::string("unknown option ") + std::string(name);
      return false;
    }
    if (taken == Taken::kBadValue) {
      *error = std::string("bad value '") + std::string(value) + "' for " +
               std::string(name);
      return false;
    }
  }
  return true;
}

bool ParseOptions(int argc, char** argv, const std::vector<std::string>& known,
                  Options* options, std::string* error) {
  // The default is every known workload, written as a list so that it passes through the same
  // parser and picks up --batch too.
  std::string workloads = CommaList(known);
  auto take = [&](std::string_view name, std::string_view value) {
    bool ok = true;
    if (name == "--num") {
      ok = ParseNumber(value, 1, kMaxNum, &options->num);
    } else if (name == "--batch") {
      ok = ParseNumber(value, 1, kMaxNum, &options->batch);
    } else if (name == "--count") {
      ok = ParseNumber(value, 1, kMaxNum, &options->count);
    } else if (name == "--seed") {
      // Unlike the counts, a seed may be 0 and may use all 64 bits.
      ok = ParseNumber(value, 0, ~uint64_t{0}, &options->seed);
    } else if (name == "--workloads") {
      workloads = value;
    } else if (name == "--file") {
      options->file = value;
      ok = !value.empty();
    } else if (name == "--format") {
      ok = ParseFormat(value, &options->format);
    } else {
      return Taken::kUnknown;
    }
    return ok ? Taken::kOk : Taken::kBadValue;
  };
  if (!ParsePairs(argc, argv, take, error)) return false;
  // Parsed last, so that --batch applies wherever it stands on the line.
  if (!ParseWorkloads(workloads, *options, known, &options->workloads, error))
    return false;
  for (const WorkloadRequest& request : options->workloads) {
    bool adds = request.name == "txn" || request.name == "mixed";
    // Divides instead of multiplying, since count times batch could overflow. The batch is the
    // request's own, so "txn:10" is measured by 10 whatever --batch says.
    if (adds && options->count > kMaxNum / request.batch) {
      *error = "--count times the batch of " + request.Label() +
               " adds more records than a run can name";
      return false;
    }
  }
  return true;
}

const char* FormatName(Format format) {
  switch (format) {
    case Format::kText:
      return "text";
    case Format::kCsv:
      return "csv";
    case Format::kJson:
      return "json";
  }
  // Reached only by a value outside the enumerators; it keeps the function from ending without a
  // result.
  return "text";
}

std::string WorkloadList(const Options& options) {
  std::vector<std::string> labels;
  for (const WorkloadRequest& request : options.workloads)
    labels.push_back(request.Label());
  return CommaList(labels);
}

}  // namespace varnel_bench
