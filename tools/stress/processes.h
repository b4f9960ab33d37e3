// processes.h: the bodies of a run's processes, each run in a forked child
// that exits with what its body returns: 0, or 1 after an error, which it
// has printed and counted.
#ifndef VARNEL_TOOLS_STRESS_PROCESSES_H
#define VARNEL_TOOLS_STRESS_PROCESSES_H

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shared.h"
#include "varnel.h"

namespace varnel_stress {

using Clock = std::chrono::steady_clock;

struct RunContext {
  std::string dir;
  std::string path;  // the database
  int64_t slots;     // the workers, each with its slot in the ledger
  uint64_t seed;
  Shared* shared;
};

std::string LogPath(const RunContext& run, int64_t slot);
std::vector<std::string> LogPaths(const RunContext& run);  // every slot's

// Opens `path` in `mode`, retrying while it is VRN_LOCKED with a pause that
// grows, jittered so that the retrying processes spread out, until it gets
// in or the run stops. Counts each retry.
int OpenRetrying(VrnDatabase* db, const RunContext& run, int mode,
                 Counters& counters, std::mt19937_64& rng);

// Until the run stops: W transactions and checked walks of R opens, at
// random, each transaction logged once its close returned.
int WorkerMain(const RunContext& run, int64_t slot, uint64_t incarnation);

// One R open for the whole run, walked again and again, every walk the same
// as its first.
int LongReaderMain(const RunContext& run, int64_t index);

// Until the run stops, from `firstOpen` on: one R open after another, each
// held and walked as a long reader's for `lifetime`, and none seeing an
// older commit than the one before it did.
int ShortReaderMain(const RunContext& run, int64_t index,
                    Clock::duration firstOpen, Clock::duration lifetime);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_PROCESSES_H
