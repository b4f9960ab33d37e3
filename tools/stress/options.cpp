// options.cpp: the command line into Options, through the toolkit's parser.

#include "options.h"

#include <cstdint>
#include <cstdlib>

#include "common/command_line.h"

namespace varnel_stress {

Options ParseOptions(int argc, char** argv, const std::string& usage) {
  Options options;
  varnel_tools::CommandLine line("varnel-stress", usage);
  line.Number("--procs", 1, kMaxProcs, &options.procs);
  line.Number("--seconds", 1, 86400, &options.seconds);
  line.Number("--kills", 0, 1000000, &options.kills);
  line.Number("--seed", 0, UINT64_MAX, &options.seed);
  line.Number("--long-readers", 0, kMaxProcs, &options.longReaders);
  line.Number("--short-readers", 0, kMaxProcs, &options.shortReaders);
  line.Number("--short-lifetime", 1, 3600000, &options.shortLifetimeMs);
  line.NumberOrWord("--lock-wait", 0, 3600000, "forever", &options.lockWait);
  line.Choice<Format>("--format",
                      {{"text", Format::kText}, {"json", Format::kJson}},
                      &options.format);
  line.Folder("--keep", &options.keep);
  // A tool that wraps the run, such as one that harms a store's servers
  // meanwhile, asks for the times in the environment.
  if (const char* wrapped = std::getenv("VARNEL_CLOSE_TIMES"))
    options.closeTimes = wrapped;
  line.Text("--close-times", &options.closeTimes);
  line.Parse(argc, argv);
  return options;
}

}  // namespace varnel_stress
