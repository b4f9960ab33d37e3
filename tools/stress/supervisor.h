// supervisor.h: starts a run's processes, kills some of them at random
// moments and starts them again, stops them all at the end, and counts.
#ifndef VARNEL_TOOLS_STRESS_SUPERVISOR_H
#define VARNEL_TOOLS_STRESS_SUPERVISOR_H

#include <cstdint>
#include <optional>

#include "ledger.h"
#include "options.h"
#include "processes.h"

namespace varnel_stress {

// The database file's size as stat gives it, none while no regular file is
// at its path (a store may keep its records in a folder, or in memory).
struct FileBytes {
  std::optional<uint64_t> start;  // before the first process starts
  std::optional<uint64_t> end;    // after the last has ended
  std::optional<uint64_t> max;    // the largest of these and of the samples
};

struct Tally {
  double seconds = 0;  // from the workers' start to the word to stop
  uint64_t commits = 0;
  uint64_t reads = 0;  // walks, the long and short readers' included
  uint64_t longReaderReads = 0;
  uint64_t shortReaderReads = 0;
  uint64_t shortSessions = 0;  // the short readers' R opens, closed
  uint64_t lockRetries = 0;
  uint64_t kills = 0;  // processes that died of SIGKILL
  uint64_t killedInside = 0;  // of those, killed by themselves
  uint64_t errors = 0;
  uint64_t longestOpenUs = 0;  // of a W open that got in, waits included
  uint64_t mostPassed = 0;     // commits of others during one W open's wait
  // The commits of the process that made the fewest and the most.
  uint64_t fewestCommits = 0;
  uint64_t mostCommits = 0;
  FileBytes fileBytes;
  Unknown unknown;  // settled at the end, from the file
};

Tally Supervise(const Options& options, const RunContext& run);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_SUPERVISOR_H
