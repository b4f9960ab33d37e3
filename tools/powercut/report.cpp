/*
 * Turns the bad states of a run into text for a reader or into JSON. DescribeFates sorts a state's
 * pending changes into lists of call texts; Bad then counts the state and, in text mode, prints
 * it, and Classed adds it to the tally of its cause once that is known. In JSON mode the states
 * and the trace wait as strings until Finish puts them into a single object. Finish takes the bad
 * count from Bad and the causes from Classed, so a bad state has to go through both for the totals
 * to agree.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

#include "common/json_string.h"

namespace powercut {
namespace {

using varnel_tools::JsonString;

constexpr size_t kListed = 8;  // changes of each fate printed per state

const char* SelectionName(Selection selection) {
  switch (selection) {
    case Selection::kNothingKept:
      return "nothing unsynced kept";
    case Selection::kAllKept:
      return "everything kept";
    case Selection::kTornEnds:
      return "every write torn, its first and last sectors kept";
    case Selection::kTornMiddle:
      return "every write torn, its first and last sectors lost";
    case Selection::kRandom:
      return "a random selection";
  }
  return "";
}

// "a, b, c"
std::string Joined(const std::vector<std::string>& items) {
  std::string list;
  for (size_t n = 0; n < items.size(); ++n) {
    if (n > 0) list += ", ";
    list += items[n];
  }
  return list;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(JsonString(item));
  std::string list = "[";
  list += Joined(quoted);
  list += ']';
  return list;
}

// `items` without those in `leftOut`: each item names its place in the
// recording, so equal items are one change.
std::vector<std::string> Without(const std::vector<std::string>& items,
                                 const std::vector<std::string>& leftOut) {
  std::vector<std::string> rest;
  for (const std::string& item : items) {
    if (std::find(leftOut.begin(), leftOut.end(), item) == leftOut.end())
      rest.push_back(item);
  }
  return rest;
}

// An empty list gives no text at all, so its heading vanishes from the report. The number in the
// heading is the full count, even when the list is cut short after kListed items.
std::string TextList(const char* what, const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string text =
      std::string("  ") + what + " (" + std::to_string(items.size()) + "):";
  for (size_t n = 0; n < items.size() && n < kListed; ++n) {
    text += n > 0 ? "; " : " ";
    text += items[n];
  }
  if (items.size() > kListed) text += "; ...";
  return text + "\n";
}

}  // namespace

// The index makes the text unique within a recording: two identical calls still give different
// strings, which Without relies on when it compares them.
std::string CallText(const Recording& recording, size_t index) {
  std::string text = "#";
  text += std::to_string(index);
  text += ' ';
  return text + CallOf(recording, recording.ops[index]);
}

namespace {

// "0-3, 7": the runs of kept sectors.
std::string SectorList(const std::vector<bool>& kept) {
  std::string text;
  for (size_t n = 0; n < kept.size(); ++n) {
    // Go on only at the first sector of a run. For kept sectors 0, 1, 2, 3 and 7, the passes at 1,
    // 2 and 3 stop here, since the pass at 0 has already written "0-3".
    if (!kept[n] || (n > 0 && kept[n - 1])) continue;
    size_t end = n;
    while (end + 1 < kept.size() && kept[end + 1]) ++end;
    if (!text.empty()) text += ", ";
    text += std::to_string(n);
    if (end > n) {
      text += '-';
      text += std::to_string(end);
    }
  }
  return text;
}

}  // namespace

std::string TearText(const Op& op, const Fate& fate, bool changesSize) {
  // The sector numbers count from the write's own first sector, not from the start of the file. A
  // lost size is mentioned only if the write would have changed it.
  if (fate.kind == Fate::kTorn) {
    return ", sectors " + SectorList(fate.sectors) + " of " +
           std::to_string(fate.sectors.size()) + " kept" +
           (changesSize && !fate.size ? ", not its size" : "");
  }
  // Where a write leaves the size alone, the size part of its fate has no effect, so the write is
  // simply kept or lost.
  if (op.kind != OpKind::kWrite || !changesSize) return "";
  if (fate.kind == Fate::kLost && fate.size)
    return ", its size kept, none of its data";
  if (fate.kind == Fate::kKept && !fate.size)
    return ", its data kept, not its size";
  return "";
}

void DescribeFates(const Recording& recording, const StateBuilder& builder,
                   const std::vector<size_t>& pending,
                   const std::vector<Fate>& fates, BadState* bad) {
  // `fates` runs parallel to `pending`: the fate at place n belongs to the call whose index is at
  // place n.
  for (size_t n = 0; n < pending.size() && n < fates.size(); ++n) {
    const Op& op = recording.ops[pending[n]];
    std::string call = CallText(recording, pending[n]);
    std::string tear = TearText(op, fates[n], builder.ChangesSize(pending[n]));
    // A lost write whose size was kept, or a kept one whose size was lost, has tear text as well,
    // so this test comes before the one for plain losses and the change lands in one of the three
    // main lists.
    if (!tear.empty()) {
      bad->torn.push_back(call + tear);
    } else if (fates[n].kind == Fate::kLost) {
      bad->dropped.push_back(call);
      if (IsFolderChange(op)) bad->folderDropped.push_back(call);
    } else {
      bad->kept.push_back(call);
      if (IsFolderChange(op)) bad->folderKept.push_back(call);
    }
  }
}

// The count goes up before the return for JSON, because Finish needs it in both formats for the
// total and the exit status.
void Report::Bad(const BadState& bad, size_t intervals) {
  ++badCount_;
  if (format_ == Format::kJson) return;
  // What decides which file a name finds comes first, then the data lost or
  // torn, then what was kept; the last call only says where the cut fell
  // (a write there may go to a file whose name the state drops).
  const PlannedState& plan = bad.plan;
  // Folder changes stand in bad.dropped and bad.kept too, so Without takes them out of the data
  // lists to avoid printing them twice. Intervals are stored from 0 and printed from 1.
  std::printf(
      "BAD state %zu: interval %zu of %zu, cut after %zu calls, %s\n"
      "%s%s%s%s%s  last call: %s\n"
      "  the store returned: %s\n  it should have held: %s\n",
      bad.number, plan.interval + 1, intervals, plan.cut,
      SelectionName(plan.selection),
      TextList("folder changes dropped", bad.folderDropped).c_str(),
      TextList("folder changes kept", bad.folderKept).c_str(),
      TextList("writes torn", bad.torn).c_str(),
      TextList("data changes dropped", Without(bad.dropped, bad.folderDropped))
          .c_str(),
      TextList("data changes kept", Without(bad.kept, bad.folderKept)).c_str(),
      bad.lastCall.empty() ? "none" : bad.lastCall.c_str(), bad.held.c_str(),
      bad.expected.c_str());
  if (!bad.keptAt.empty())
    std::printf("  files kept in %s\n", bad.keptAt.c_str());
  // Flushing shows the state at once, even through a pipe, while the run goes on.
  std::fflush(stdout);
}

// States are grouped by causeKey alone; the kind, text and example number of a group come from the
// first state that had that key.
void Report::Classed(const BadState& bad) {
  auto same =
      std::find_if(causes_.begin(), causes_.end(),
                   [&](const CauseCount& c) { return c.key == bad.causeKey; });
  if (same == causes_.end()) {
    causes_.push_back({bad.causeKey, bad.causeKind, bad.cause, 0, bad.number});
    // The push may have moved the vector's storage, so the iterator is taken afresh. The new entry
    // starts at 0 and is counted below like a repeated one.
    same = causes_.end() - 1;
  }
  ++same->count;
  if (format_ != Format::kJson) return;
  const PlannedState& plan = bad.plan;
  badJson_.push_back(
      "{\"state\": " + std::to_string(bad.number) +
      ", \"interval\": " + std::to_string(plan.interval + 1) +
      ", \"cut\": " + std::to_string(plan.cut) +
      ", \"selection\": " + JsonString(SelectionName(plan.selection)) +
      ", \"folder_changes_dropped\": " + JsonList(bad.folderDropped) +
      ", \"folder_changes_kept\": " + JsonList(bad.folderKept) +
      ", \"last_call\": " + JsonString(bad.lastCall) +
      ", \"kept\": " + JsonList(bad.kept) + ", \"torn\": " +
      JsonList(bad.torn) + ", \"dropped\": " + JsonList(bad.dropped) +
      ", \"held\": " + JsonString(bad.held) +
      ", \"expected\": " + JsonString(bad.expected) +
      ", \"kept_at\": " + JsonString(bad.keptAt) +
      ", \"cause\": {\"kind\": " + JsonString(bad.causeKind) +
      ", \"text\": " + JsonString(bad.cause) + "}}");
}

void Report::Trace(const Recording& recording) {
  for (size_t n = 0; n < recording.ops.size(); ++n) {
    std::string call = CallText(recording, n);
    // Printing the calls here would put plain lines ahead of the JSON object, so they are kept for
    // Finish.
    if (format_ == Format::kJson) {
      trace_.push_back(call);
    } else {
      std::printf("%s\n", call.c_str());
    }
  }
  std::fflush(stdout);
}

void Report::PrintCauses() const {
  for (const CauseCount& cause : causes_) {
    std::printf("cause: %s, %zu of %zu bad states (e.g. state %zu): %s\n",
                cause.kind.c_str(), cause.count, badCount_, cause.example,
                cause.text.c_str());
  }
}

int Report::Finish(const Summary& summary) {
  // A run too short to measure reports a rate of 0 instead of dividing by zero.
  double perSecond =
      summary.seconds > 0 ? double(summary.states) / summary.seconds : 0;
  if (format_ == Format::kJson) {
    std::vector<std::string> causes;
    // The causes and bad states are already JSON text, so they are joined as they stand; JsonList,
    // which quotes its items, would turn them into strings.
    for (const CauseCount& cause : causes_) {
      causes.push_back("{\"kind\": " + JsonString(cause.kind) +
                       ", \"text\": " + JsonString(cause.text) +
                       ", \"states\": " + std::to_string(cause.count) +
                       ", \"example\": " + std::to_string(cause.example) + "}");
    }
    std::printf(
        "{\"store\": %s, \"workload\": %s, \"records\": %d, \"seed\": %llu, "
        "\"calls\": %zu, \"intervals\": %zu, \"intervals_covered\": %zu, "
        "\"states\": %zu, \"bad\": %zu, \"seconds\": %.2f, "
        "\"states_per_second\": %.1f, \"causes\": [%s], \"trace\": %s, "
        "\"bad_states\": [%s]}\n",
        JsonString(summary.store).c_str(), JsonString(summary.workload).c_str(),
        summary.records, static_cast<unsigned long long>(summary.seed),
        summary.calls, summary.intervals, summary.covered, summary.states,
        badCount_, summary.seconds, perSecond, Joined(causes).c_str(),
        JsonList(trace_).c_str(), Joined(badJson_).c_str());
  } else {
    PrintCauses();
    std::printf(
        "%zu states checked, %zu bad: workload %s (%d), store %s, %zu "
        "calls recorded, %zu of %zu intervals covered, seed %llu, %.1f s, "
        "%.1f states per second\n",
        summary.states, badCount_, summary.workload.c_str(), summary.records,
        summary.store.c_str(), summary.calls, summary.covered,
        summary.intervals, static_cast<unsigned long long>(summary.seed),
        summary.seconds, perSecond);
  }
  // The status is 1 as soon as Bad has been called once, whether or not the state was classed.
  return badCount_ == 0 ? 0 : 1;
}

// In JSON mode this prints an object of its own, which stands in place of the one from Finish. It
// leaves the bad count alone, so the caller has to choose the exit status itself.
void Report::Failure(const std::string& why) {
  if (format_ == Format::kJson) {
    std::printf("{\"error\": %s}\n", JsonString(why).c_str());
  } else {
    std::printf("varnel-powercut: %s\n", why.c_str());
  }
}

}  // namespace powercut
