// The smallest cause of a bad state: the choices that built it (calls lost,
// kept, torn) shrunk, as delta debugging shrinks an input, to a smallest set
// that still decides the verdict, then classed by what those calls are. A
// cause found once is confirmed on another bad state by checking only its
// own choices there, so that a run classes every bad state for a few checks
// each.
#ifndef VARNEL_TOOLS_POWERCUT_CAUSE_H
#define VARNEL_TOOLS_POWERCUT_CAUSE_H

#include <functional>
#include <string>
#include <vector>

#include "recording.h"
#include "state_builder.h"

namespace powercut {

struct Cause {
  // "folder entry", "ordering", "atomicity", "in place", "durability";
  // "kill" when the state is bad with every change kept, "unsteady" when it
  // was good when built again.
  std::string kind;
  std::string text;  // the calls and the fix they imply, in one line
  std::string key;   // alike for the same cause at another commit

  // What makes the verdict, for its confirmation on another state:
  // kKept, the state is good with nothing kept and bad with `calls` kept as
  // they were (and good again with `rescue` kept too, when it is not
  // empty); kLost, bad with nothing kept and good with `calls` kept; kKill,
  // bad with nothing kept and with everything kept; kUnsteady, good.
  enum Test { kKept, kLost, kKill, kUnsteady };
  Test test = kUnsteady;
  // Each a call's signature (its text without numbers) after its fate's
  // letter: K kept, T torn or kept in part, L lost.
  std::vector<std::string> calls;
  std::vector<std::string> rescue;  // signatures alone
};

// Says whether the state that `fates` (one per pending change) leave is bad.
using BadCheck = std::function<bool(const std::vector<Fate>& fates)>;

// The cause of the bad state that `fates` leave at the cut after `cut`
// calls, `pending` as StateBuilder::Pending gives them; `budget` bounds the
// states it checks, beyond which it keeps the smallest set found so far.
Cause SmallestCause(const Recording& recording, const StateBuilder& builder,
                    size_t cut, const std::vector<size_t>& pending,
                    const std::vector<Fate>& fates, const BadCheck& bad,
                    size_t budget);

// Whether `cause`, found on another state, is the cause of this bad state
// too: false at once when its calls are not among `pending` with the fates
// it needs, else after at most three checks.
bool ConfirmCause(const Recording& recording, const StateBuilder& builder,
                  const std::vector<size_t>& pending,
                  const std::vector<Fate>& fates, const BadCheck& bad,
                  const Cause& cause);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_CAUSE_H
