// What varnel-powercut prints: each bad state as it is found, and a summary,
// as text or as one JSON object.
#ifndef VARNEL_TOOLS_POWERCUT_REPORT_H
#define VARNEL_TOOLS_POWERCUT_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "crash_plan.h"
#include "recording.h"
#include "state_builder.h"

namespace powercut {

enum class Format { kText, kJson };

struct BadState {
  size_t number = 0;  // the state's place in the run, from 0
  PlannedState plan;
  std::string lastCall;  // the last call completed before the cut
  // The changes not durable: kept, dropped, or torn (some of a write's
  // sectors, or its size without its data or its data without its size).
  std::vector<std::string> kept, torn, dropped;
  // The creates, links, renames and unlinks among `kept` and `dropped`: the
  // changes that decide which file a name finds, so they lead the report.
  std::vector<std::string> folderKept, folderDropped;
  std::string held;      // what the store returned
  std::string expected;  // what it should have held
  std::string keptAt;    // where --keep wrote its files, or ""
  // Its smallest cause (cause.h), once classed.
  std::string causeKind, cause, causeKey;
};

// "#12 fsync(test.dbf)": a recorded call and its place in the recording.
std::string CallText(const Recording& recording, size_t index);

// What a write kept that is neither all nor nothing (", sectors 0, 15 of 16
// kept"), or "".
std::string TearText(const Op& op, const Fate& fate, bool changesSize);

// Fills `bad`'s lists of kept, torn and dropped changes, and of the folder
// changes among them.
void DescribeFates(const Recording& recording, const StateBuilder& builder,
                   const std::vector<size_t>& pending,
                   const std::vector<Fate>& fates, BadState* bad);

struct Summary {
  std::string store;
  std::string workload;
  int records = 0;
  uint64_t seed = 0;
  size_t calls = 0;
  size_t intervals = 0;
  size_t covered = 0;  // intervals with every required state checked
  size_t states = 0;
  double seconds = 0;
};

class Report {
 public:
  explicit Report(Format format) : format_(format) {}
  // A bad state as it is found, before its cause is known.
  void Bad(const BadState& bad, size_t intervals);
  // The same state once classed by its smallest cause.
  void Classed(const BadState& bad);
  // Prints the summary (and, as JSON, everything); returns the exit status.
  int Finish(const Summary& summary);
  void Failure(const std::string& why);  // the run could not be made
  // Prints every recorded call with its number (--trace on).
  void Trace(const Recording& recording);

 private:
  struct CauseCount {
    std::string key, kind, text;
    size_t count = 0;
    size_t example = 0;  // the first state with it
  };
  void PrintCauses() const;

  Format format_;
  std::vector<std::string> badJson_;
  size_t badCount_ = 0;
  std::vector<CauseCount> causes_;  // in the order first found
  std::vector<std::string> trace_;  // the calls, for JSON
};

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_REPORT_H
