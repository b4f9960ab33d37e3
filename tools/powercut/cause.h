// The smallest cause of a bad state: the choices that built it (calls lost,
// kept, torn) shrunk, as delta debugging shrinks an input, to a smallest set
// that still decides the verdict, then classed by what those calls are.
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
};

// Says whether the state that `fates` (one per pending change) leave is bad.
using BadCheck = std::function<bool(const std::vector<Fate>& fates)>;

// The cause of the bad state that `fates` leave at the cut after `cut`
// calls, `pending` as StateBuilder::Pending gives them.
Cause SmallestCause(const Recording& recording, const StateBuilder& builder,
                    size_t cut, const std::vector<size_t>& pending,
                    const std::vector<Fate>& fates, const BadCheck& bad);

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_CAUSE_H
