// options.cpp: the command line into Options, through the toolkit's parser.

#include "options.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/command_line.h"
#include "workloads.h"

namespace varnel_bench {

namespace {

// Cuts one item per turn off the front of `text`. With "txn:1,mixed", the first turn takes txn
// with batch 1 and the second takes mixed with options.batch, which must therefore be final before
// the call. On failure `requests` may already hold the items before the bad one.
bool ParseWorkloads(std::string_view text, const Options& options,
                    const std::vector<std::string>& known,
                    std::vector<WorkloadRequest>* requests,
                    std::string* error) {
  requests->clear();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item has no comma after it. Without this case npos + 1 would wrap to 0 and the same
    // text would be parsed forever.
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
    size_t colon = item.find(':');
    WorkloadRequest request{std::string(item.substr(0, colon)), options.batch};
    if (std::find(known.begin(), known.end(), request.name) == known.end()) {
      *error = std::string("unknown workload '") + request.name + "'";
      return false;
    }
    if (colon != std::string_view::npos) {
      if (!varnel_tools::ParseNumber(item.substr(colon + 1), 1, kMaxNum,
                                     &request.batch)) {
        *error = "the batch of a workload must be 1 to " +
                 std::to_string(kMaxNum) + ", not " +
                 std::string(item.substr(colon + 1)) + " (" +
                 std::string(item) + ")";
        return false;
      }
      // Recorded even when the number equals --batch, so that Label repeats the request as it was
      // written.
      request.batchGiven = true;
    }
    requests->push_back(request);
  }
  // An empty list counts as a failure, since ParseOptions goes on to look at the first request.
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

std::string WorkloadRequest::Label() const {
  return batchGiven ? name + ":" + std::to_string(batch) : name;
}

Options ParseOptions(int argc, char** argv,
                     const std::vector<std::string>& known,
                     const std::string& usage) {
  Options options;
  // Without --workloads this default goes through the same parsing as a list typed by the user.
  std::string workloads = CommaList(known);
  varnel_tools::CommandLine line("varnel-bench", usage);
  line.Number("--num", 1, kMaxNum, &options.num);
  line.Number("--batch", 1, kMaxNum, &options.batch);
  line.Number("--count", 1, kMaxNum, &options.count);
  line.Number("--seed", 0, UINT64_MAX, &options.seed);
  line.Text("--workloads", &workloads);
  line.File("--file", &options.file);
  line.Choice<Format>(
      "--format",
      {{"text", Format::kText}, {"csv", Format::kCsv}, {"json", Format::kJson}},
      &options.format);
  line.Parse(argc, argv);
  // Parsed last, so that --batch applies wherever it stands on the line.
  std::string error;
  if (!ParseWorkloads(workloads, options, known, &options.workloads, &error))
    line.Refuse(error);
  // A run begins with empty Contents, so any other workload in first place would have no records
  // to work on.
  if (!IsFill(options.workloads.front().name))
    line.Refuse("the workloads must start with a fill (fillseq or fillrandom)");
  for (const WorkloadRequest& request : options.workloads) {
    bool adds = request.name == "txn" || request.name == "mixed";
    // Divides because the product could overflow: both factors may reach 2^62. A batch of 2^40
    // allows a count up to 2^22. The batch is at least 1, so the divisor is never zero.
    if (adds && options.count > kMaxNum / request.batch) {
      line.Refuse("--count times the batch of " + request.Label() +
                  " adds more records than a run can name");
    }
  }
  return options;
}

std::string WorkloadList(const Options& options) {
  std::vector<std::string> labels;
  for (const WorkloadRequest& request : options.workloads)
    labels.push_back(request.Label());
  return CommaList(labels);
}

}  // namespace varnel_bench
