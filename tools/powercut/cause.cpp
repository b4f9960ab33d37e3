/*
 * Works out why a state built from pending changes is bad, by rebuilding it with fewer of them
 * until a small set still decides the verdict. Find first tries the state with nothing kept: a
 * good one sends the kept fates through Minimize to FromKept, a bad one leads, unless keeping
 * everything is bad too, to FromLost. Confirm replays a finished Cause on another state by
 * matching digit-free signatures and then making a few checks. Subsets hold positions in
 * `pending`, not call indexes, and must stay ascending, because the set difference and the binary
 * searches rely on it.
 */
#include "cause.h"

#include <algorithm>
#include <cctype>

#include "report.h"

namespace powercut {
namespace {

using Subset = std::vector<size_t>;  // places in `pending`, ascending
using Holds = std::function<bool(const Subset&)>;

// Both arguments must be ascending, as std::set_difference needs; the result is ascending too.
Subset Without(const Subset& items, const Subset& piece) {
  Subset rest;
  std::set_difference(items.begin(), items.end(), piece.begin(), piece.end(),
                      std::back_inserter(rest));
  return rest;
}

// A subset of `items`, from which no single piece of the last split can go,
// for which `holds` is true; `holds(items)` must be true.
Subset Minimize(Subset items, const Holds& holds, size_t* budget) {
  // Starts with halves and refines when nothing can go. Eight items are tried as two fours; if
  // neither holds alone, they are split into four pairs. Dropping one pair that way leaves six
  // items in three parts, so the pairs keep their size.
  size_t parts = 2;
  while (items.size() >= 2 && *budget > 0) {
    // Rounded up, so the last piece may be shorter and there may be fewer pieces than `parts`:
    // five items in four parts give pieces of 2, 2 and 1.
    size_t chunk = (items.size() + parts - 1) / parts;
    bool reduced = false;
    for (size_t start = 0; start < items.size() && *budget > 0;
         start += chunk) {
      Subset piece(
          items.begin() + int64_t(start),
          items.begin() + int64_t(std::min(start + chunk, items.size())));
      Subset rest = Without(items, piece);
      // Paid before the check. When the budget runs out, both loops stop and `items` is still the
      // last set found to hold.
      --*budget;
      if (holds(piece)) {
        items = piece;
        parts = 2;
        reduced = true;
        break;
      }
      // With two parts the rest is the other half, which is tried as a piece in its own right, so
      // checking it here would spend budget twice on one state.
      if (parts > 2 && *budget > 0) {
        --*budget;
        if (holds(rest)) {
          items = rest;
          parts = std::max<size_t>(parts - 1, 2);
          reduced = true;
          break;
        }
      }
    }
    if (reduced) continue;
    // The pieces were single items by now and none could be left out, so a finer split has nothing
    // new to try.
    if (parts >= items.size()) break;
    parts = std::min(items.size(), parts * 2);
  }
  // The empty set is never tried, and a non-empty input gives a non-empty result. Callers have to
  // rule out the empty set first, as Find does with its nothing-kept check.
  return items;
}

// The call's text with its numbers left out, alike for the same call of
// another commit.
std::string Signature(const Recording& recording, size_t index) {
  // A text like "write 12 at 4096" becomes "write  at ". Digits in file names go as well, so
  // different calls may share a signature, and Places has to expect several matches.
  std::string text;
  for (char c : CallOf(recording, recording.ops[index])) {
    if (!std::isdigit(static_cast<unsigned char>(c))) text += c;
  }
  return text;
}

// The letter of a change's fate in a cause's calls: torn or kept in part,
// lost, or kept.
char FateLetter(const Op& op, const Fate& fate, bool changesSize) {
  // The tear is looked at before the kind, so a change with a tear text gets T whatever its kind
  // says.
  if (!TearText(op, fate, changesSize).empty()) return 'T';
  return fate.kind == Fate::kLost ? 'L' : 'K';
}

std::string FolderFix(const Op& op) {
  const char* what = op.kind == OpKind::kRename   ? "rename"
                     : op.kind == OpKind::kUnlink ? "unlink"
                                                  : "create";
  return std::string(
             " lost, its folder not synced after it — sync the folder "
             "after the ") +
         what;
}

// Lives for one SmallestCause or ConfirmCause call, since it keeps references to the caller's
// data. `pending_` and `fates_` run in parallel: a place indexes both.
class Search {
 public:
  Search(const Recording& recording, const StateBuilder& builder, size_t cut,
         const std::vector<size_t>& pending, const std::vector<Fate>& fates,
         const BadCheck& bad, size_t budget)
      : recording_(recording),
        builder_(builder),
        cut_(cut),
        pending_(pending),
        fates_(fates),
        bad_(bad),
        budget_(budget) {}

  Cause Find();
  bool Confirm(const Cause& cause);

 private:
  const Op& OpAt(size_t place) const { return recording_.ops[pending_[place]]; }
  std::string SignatureAt(size_t place) const {
    return Signature(recording_, pending_[place]);
  }
  std::string Call(size_t place) const {
    return CallText(recording_, pending_[place]);
  }
  // The fate's letter and the call's signature, as a cause lists its calls.
  std::string Choice(size_t place) const {
    return FateLetter(OpAt(place), fates_[place],
                      builder_.ChangesSize(pending_[place])) +
           SignatureAt(place);
  }
  std::vector<std::string> Choices(const Subset& places) const {
    std::vector<std::string> choices;
    for (size_t place : places) choices.push_back(Choice(place));
    return choices;
  }
  std::vector<std::string> Signatures(const Subset& places) const {
    std::vector<std::string> signatures;
    for (size_t place : places) signatures.push_back(SignatureAt(place));
    return signatures;
  }
  bool Places(const std::vector<std::string>& choices, bool withFates,
              Subset* places) const;
  // The state with the chosen fates on `chosen`, `whole` kept whole, every
  // other change lost.
  bool BadWith(const Subset& chosen, const Subset& whole) {
    // `whole` is applied last, so a place in both sets ends up kept whole. One call means one
    // `bad_` check and leaves `budget_` alone; spending it is up to Minimize.
    std::vector<Fate> fates(pending_.size(), kLostFate);
    for (size_t place : chosen) fates[place] = fates_[place];
    for (size_t place : whole) fates[place] = kKeptFate;
    return bad_(fates);
  }
  Cause FromKept(const Subset& kept);
  Cause FromLost(const Subset& needed);
  size_t DurableRenameAfter(size_t place) const;
  int ClosesReturned() const;

  const Recording& recording_;
  const StateBuilder& builder_;
  size_t cut_;
  const std::vector<size_t>& pending_;
  const std::vector<Fate>& fates_;
  const BadCheck& bad_;
  // Shared by the successive shrinks of one search: the second one in FromKept gets what the first
  // left over.
  size_t budget_;
};

// Picks the direction of the shrink from the nothing-kept state. At most two checks come on top of
// those the budget pays for.
Cause Search::Find() {
  Subset all(pending_.size());
  for (size_t n = 0; n < all.size(); ++n) all[n] = n;
  if (!BadWith({}, {})) {
    // Nothing kept is good: shrink what the state kept to what breaks it.
    Subset chosen;
    for (size_t n : all) {
      const Fate& fate = fates_[n];
      // A lost fate that carries a size is chosen too, so that BadWith gives it its own fate
      // instead of the plain kLostFate.
      if (fate.kind != Fate::kLost || fate.size) chosen.push_back(n);
    }
    return FromKept(Minimize(
        chosen, [&](const Subset& s) { return BadWith(s, {}); }, &budget_));
  }
  // Also establishes what the shrink below needs: Minimize requires its whole input to hold, here
  // that keeping everything makes the state good.
  if (BadWith({}, all)) {
    return {"kill",
            "bad with every change kept: a kill at the cut breaks it too — see "
            "varnel-crashtest",
            "kill", Cause::kKill, {}, {}};
  }
  // Nothing kept is bad: shrink what must be kept to make it good.
  return FromLost(Minimize(
      all, [&](const Subset& s) { return !BadWith({}, s); }, &budget_));
}

// The order of the cases matters: a tear anywhere in the set decides first, then an earlier lost
// change that would have helped, and last whether the final kept change overwrote durable bytes.
Cause Search::FromKept(const Subset& kept) {
  // Nothing in the given fates differs from losing everything, yet that state was just found good.
  // Returning here also keeps kept.back() below valid.
  if (kept.empty()) {
    return {"unsteady",
            "the state was good when built again — a check that "
            "depends on more than the files",
            "unsteady", Cause::kUnsteady, {}, {}};
  }
  for (size_t place : kept) {
    std::string tear = TearText(OpAt(place), fates_[place],
                                builder_.ChangesSize(pending_[place]));
    if (tear.empty()) continue;
    return {"atomicity",
            Call(place) + tear +
                " — checksum what it writes, or write it where a tear harms no "
                "commit",
            "atomicity|" + SignatureAt(place), Cause::kKept, Choices(kept), {}};
  }
  // The earlier changes lost that, kept as well, make the state good: the
  // kept ones needed them first.
  size_t last = kept.back();
  // With `kept` holding places 1 and 4, these are 0, 2 and 3.
  Subset earlier;
  for (size_t place = 0; place < last; ++place) {
    if (!std::binary_search(kept.begin(), kept.end(), place))
      earlier.push_back(place);
  }
  // Keeping all the earlier ones has to cure the state before Minimize may look for the few that
  // matter.
  if (!earlier.empty() && !BadWith(kept, earlier)) {
    Subset needed = Minimize(
        earlier, [&](const Subset& s) { return !BadWith(kept, s); }, &budget_);
    std::string more =
        needed.size() > 1
            ? " and " + std::to_string(needed.size() - 1) + " more before it"
            : "";
    return {
        "ordering",
        Call(last) + " kept while " + Call(needed.front()) + more +
            " was lost — sync that file before it",
        "ordering|" + SignatureAt(last) + "|" + SignatureAt(needed.front()),
        Cause::kKept, Choices(kept), Signatures(needed)};
  }
  // Nothing before it helps: a kill right after it breaks the state too,
  // and when it changed durable bytes, it changed the only copy.
  const Op& op = OpAt(last);
  // With 8192 durable bytes, a write at 4096 changes some of them and one at 8192 merely appends;
  // a new size of 4096 cuts them, one of 8192 or more does not.
  uint64_t durable = builder_.DurableSize(op.node);
  bool overwrites =
      op.kind == OpKind::kSetSize ? op.size < durable : op.offset < durable;
  if (!overwrites) {
    return {"kill",
            Call(last) +
                " and every change before it kept is bad too: a "
                "kill right after it breaks it — see varnel-crashtest",
            "kill|" + SignatureAt(last), Cause::kKept, Choices(kept), {}};
  }
  return {"in place",
          Call(last) +
              " changed the only copy of what the last commit needs — write "
              "the new data elsewhere, then switch to it",
          "in place|" + SignatureAt(last), Cause::kKept, Choices(kept), {}};
}

// The first durable rename or link of the file that the change at `place`
// writes, after it and before the cut, or SIZE_MAX.
size_t Search::DurableRenameAfter(size_t place) const {
  // A call before the cut that is absent from `pending_` is already durable. With `pending_` {3,
  // 7} and the write at 3, a rename at 5 is returned while one at 7 is passed over. The binary
  // search here is over call indexes, so `pending_` must be ascending.
  const Op& write = OpAt(place);
  for (size_t n = pending_[place] + 1; n < cut_ && n < recording_.ops.size();
       ++n) {
    const Op& op = recording_.ops[n];
    bool names = (op.kind == OpKind::kRename || op.kind == OpKind::kLink) &&
                 op.node == write.node;
    if (names && !std::binary_search(pending_.begin(), pending_.end(), n))
      return n;
  }
  return SIZE_MAX;
}

// The `offset` of a kCloseEnd entry is the close's number, so the last one before the cut gives
// the answer; 0 when no close had returned.
int Search::ClosesReturned() const {
  int returned = 0;
  for (size_t n = 0; n < cut_ && n < recording_.ops.size(); ++n) {
    if (recording_.ops[n].kind == OpKind::kCloseEnd)
      returned = int(recording_.ops[n].offset);
  }
  return returned;
}

// `needed` must not be empty, since its front is taken below. Find comes here after seeing the
// state bad with nothing kept and good with everything kept. A folder change anywhere in the set
// is reported ahead of lost file data.
Cause Search::FromLost(const Subset& needed) {
  for (size_t place : needed) {
    if (!IsFolderChange(OpAt(place))) continue;
    return {"folder entry", Call(place) + FolderFix(OpAt(place)),
            "folder entry|" + SignatureAt(place), Cause::kLost,
            Choices(needed), {}};
  }
  size_t first = needed.front();
  size_t rename = DurableRenameAfter(first);
  if (rename != SIZE_MAX) {
    const Op& op = recording_.ops[rename];
    // The key puts the kept call before the lost one, the same form as the ordering key in
    // FromKept, so both routes can name one cause alike.
    return {
        "ordering",
        CallText(recording_, rename) + " kept while " + Call(first) +
            " to that file was lost — sync it before the " +
            (op.kind == OpKind::kRename ? "rename" : "link"),
        "ordering|" + Signature(recording_, rename) + "|" + SignatureAt(first),
        Cause::kLost, Choices(needed), {}};
  }
  return {"durability",
          Call(first) + " lost though close " +
              std::to_string(ClosesReturned()) +
              " had returned — sync the file before the close returns",
          "durability|" + SignatureAt(first), Cause::kLost, Choices(needed),
          {}};
}

// Every pending change whose fate and signature (or signature alone, without
// `withFates`) `choices` list; false when one of them is not there.
bool Search::Places(const std::vector<std::string>& choices, bool withFates,
                    Subset* places) const {
  // One choice may match several places, and all of them are taken. An empty list succeeds with no
  // places. On false, `places` may already be partly filled.
  for (const std::string& choice : choices) {
    bool found = false;
    for (size_t place = 0; place < pending_.size(); ++place) {
      if ((withFates ? Choice(place) : SignatureAt(place)) != choice) continue;
      places->push_back(place);
      found = true;
    }
    if (!found) return false;
  }
  // Two equal choices push the same places twice; sorting and dropping repeats restores the
  // ascending, distinct form of a Subset.
  std::sort(places->begin(), places->end());
  places->erase(std::unique(places->begin(), places->end()), places->end());
  return true;
}

// Matching signatures costs no state, so an unrelated cause is turned down before the first check.
// The && chains then stop at the first answer that does not fit.
bool Search::Confirm(const Cause& cause) {
  Subset calls;
  Subset rescue;
  if (!Places(cause.calls, true, &calls) ||
      !Places(cause.rescue, false, &rescue))
    return false;
  switch (cause.test) {
    case Cause::kKept:
      return !BadWith({}, {}) && BadWith(calls, {}) &&
             (rescue.empty() || !BadWith(calls, rescue));
    case Cause::kLost:
      return BadWith({}, {}) && !BadWith({}, calls);
    case Cause::kKill: {
      Subset all(pending_.size());
      for (size_t n = 0; n < all.size(); ++n) all[n] = n;
      return BadWith({}, {}) && BadWith({}, all);
    }
    case Cause::kUnsteady:
      // The one test that uses the fates as given, not a mix made by BadWith.
      return !bad_(fates_);
  }
  return false;
}

}  // namespace

Cause SmallestCause(const Recording& recording, const StateBuilder& builder,
                    size_t cut, const std::vector<size_t>& pending,
                    const std::vector<Fate>& fates, const BadCheck& bad,
                    size_t budget) {
  return Search(recording, builder, cut, pending, fates, bad, budget).Find();
}

bool ConfirmCause(const Recording& recording, const StateBuilder& builder,
                  const std::vector<size_t>& pending,
                  const std::vector<Fate>& fates, const BadCheck& bad,
                  const Cause& cause) {
  // The budget is 0 because Confirm does not shrink anything.
  return Search(recording, builder, builder.cut(), pending, fates, bad, 0)
      .Confirm(cause);
}

}  // namespace powercut
