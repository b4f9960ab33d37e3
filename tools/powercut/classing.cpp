#include "classing.h"

#include <cctype>
#include <map>

#include "cause.h"
#include "checker.h"
#include "common/progress.h"

namespace powercut {
namespace {

// What the classing may spend, in checks of states: a search for the first
// state of a group, a search for a state that no cause found in the rounds
// confirmed, and one state's confirmations over every cause it tries; and
// the rounds of searching a group's first state and confirming the rest.
struct Budget {
  size_t search;
  size_t lastSearch;
  size_t confirm;
  int rounds;
};
constexpr Budget kBudget{100, 30, 8, 3};

// What the store returned, without its numbers and up to its first comma:
// the bad states of one cause mostly return alike.
std::string GroupOf(const BadState& bad) {
  std::string group;
  for (char c : bad.held) {
    if (c == ',') break;
    if (!std::isdigit(static_cast<unsigned char>(c))) group += c;
  }
  return group;
}

std::string Encoded(const Cause& cause) {
  Message message;
  message.Text(cause.kind);
  message.Text(cause.text);
  message.Text(cause.key);
  message.Number(cause.test);
  message.List(cause.calls);
  message.List(cause.rescue);
  return message.bytes();
}

Cause Decoded(const std::string& bytes) {
  MessageReader reader(bytes);
  Cause cause;
  cause.kind = reader.Text();
  cause.text = reader.Text();
  cause.key = reader.Text();
  cause.test = Cause::Test(reader.Number());
  cause.calls = reader.List();
  cause.rescue = reader.List();
  return cause;
}

class Classing {
 public:
  Classing(const Recording& recording, const Workload& workload,
           const CheckSettings& settings, std::vector<BadState>& bads)
      : recording_(recording),
        workload_(workload),
        settings_(settings),
        bads_(bads),
        classed_(bads.size()),
        progress_("smallest causes", bads.size(), "bad states classed") {}

  std::string Run();

 private:
  // A bad state rebuilt at a worker's builder, and a check of any fates
  // there that counts the checks made.
  struct AtState {
    std::vector<size_t> pending;
    std::vector<Fate> fates;
    BadCheck check;
    size_t checks = 0;
  };
  void Enter(StateBuilder& builder, const BadState& bad, AtState* at) const;
  std::string Search(const std::vector<size_t>& states, size_t budget,
                     std::vector<Cause>* found);
  std::string Confirm(const std::vector<size_t>& states,
                      const std::vector<size_t>& firsts,
                      const std::vector<Cause>& causes);
  size_t Confirmed(StateBuilder& builder, size_t state,
                   const std::vector<size_t>& order,
                   const std::vector<Cause>& causes) const;
  void Assign(size_t state, const Cause& cause);

  const Recording& recording_;
  const Workload& workload_;
  const CheckSettings& settings_;
  std::vector<BadState>& bads_;
  std::vector<bool> classed_;
  size_t classedCount_ = 0;
  varnel_tools::Progress progress_;
};

void Classing::Enter(StateBuilder& builder, const BadState& bad,
                     AtState* at) const {
  builder.Advance(bad.plan.cut);
  at->pending = builder.Pending();
  at->fates = ChooseFates(recording_, builder, at->pending, bad.plan);
  Expectation expectation =
      ExpectationAt(recording_, bad.plan.cut, workload_);
  unsigned timeout = settings_.timeoutSeconds;
  at->check = [&builder, at, expectation,
               timeout](const std::vector<Fate>& tried) {
    ++at->checks;
    std::string error;
    std::filesystem::path state = builder.Build(tried, &error);
    bool isBad =
        state.empty() || !CheckState(state, expectation, timeout).good;
    builder.AfterCheck();
    return isBad;
  };
}

void Classing::Assign(size_t state, const Cause& cause) {
  BadState& bad = bads_[state];
  bad.causeKind = cause.kind;
  bad.cause = cause.text;
  bad.causeKey = cause.key;
  classed_[state] = true;
  progress_.Show(++classedCount_);
}

// Searches the smallest cause of each of `states` (places in bads_) and
// gives it to the state; `found` gets them in the same order.
std::string Classing::Search(const std::vector<size_t>& states,
                             size_t budget, std::vector<Cause>* found) {
  return RunJobs(
      recording_, settings_, "causes", states.size(),
      [&](StateBuilder& builder, size_t job) {
        const BadState& bad = bads_[states[job]];
        AtState at;
        Enter(builder, bad, &at);
        return Encoded(SmallestCause(recording_, builder, bad.plan.cut,
                                     at.pending, at.fates, at.check, budget));
      },
      [&](size_t job, const std::string& result) {
        Cause cause = Decoded(result);
        Assign(states[job], cause);
        found->push_back(cause);
      });
}

// The place in `order` (places in `causes`) of the first cause that
// confirms on `state`, or order.size() when none does within the budget.
size_t Classing::Confirmed(StateBuilder& builder, size_t state,
                           const std::vector<size_t>& order,
                           const std::vector<Cause>& causes) const {
  AtState at;
  Enter(builder, bads_[state], &at);
  for (size_t n = 0; n < order.size() && at.checks < kBudget.confirm; ++n) {
    if (ConfirmCause(recording_, builder, at.pending, at.fates, at.check,
                     causes[order[n]]))
      return n;
  }
  return order.size();
}

// Gives each of `states` the first of `causes` that it confirms: the cause
// found for the first state of its own group before the others.
std::string Classing::Confirm(const std::vector<size_t>& states,
                              const std::vector<size_t>& firsts,
                              const std::vector<Cause>& causes) {
  std::map<std::string, size_t> causeOfGroup;
  for (size_t n = 0; n < firsts.size(); ++n)
    causeOfGroup[GroupOf(bads_[firsts[n]])] = n;
  std::vector<std::vector<size_t>> orders;
  for (size_t state : states) {
    size_t own = causeOfGroup.at(GroupOf(bads_[state]));
    std::vector<size_t> order{own};
    for (size_t n = 0; n < causes.size(); ++n) {
      if (n != own) order.push_back(n);
    }
    orders.push_back(std::move(order));
  }
  return RunJobs(
      recording_, settings_, "confirmations", states.size(),
      [&](StateBuilder& builder, size_t job) {
        Message message;
        message.Number(Confirmed(builder, states[job], orders[job], causes));
        return message.bytes();
      },
      [&](size_t job, const std::string& result) {
        size_t place = MessageReader(result).Number();
        if (place < orders[job].size())
          Assign(states[job], causes[orders[job][place]]);
      });
}

std::string Classing::Run() {
  std::vector<size_t> left(bads_.size());
  for (size_t n = 0; n < left.size(); ++n) left[n] = n;
  for (int round = 0; round < kBudget.rounds && !left.empty(); ++round) {
    std::vector<size_t> firsts;
    std::vector<size_t> rest;
    std::map<std::string, bool> seen;
    for (size_t state : left) {
      bool& groupSeen = seen[GroupOf(bads_[state])];
      (groupSeen ? rest : firsts).push_back(state);
      groupSeen = true;
    }
    std::vector<Cause> found;
    std::string error = Search(firsts, kBudget.search, &found);
    if (error.empty() && !rest.empty()) error = Confirm(rest, firsts, found);
    if (!error.empty()) return error;
    left.clear();
    for (size_t state : rest) {
      if (!classed_[state]) left.push_back(state);
    }
  }
  std::vector<Cause> found;
  std::string error = Search(left, kBudget.lastSearch, &found);
  progress_.Clear();
  return error;
}

}  // namespace

std::string ClassBadStates(const Recording& recording, const Workload& workload,
                           const CheckSettings& settings,
                           std::vector<BadState>& bads) {
  if (bads.empty()) return "";
  return Classing(recording, workload, settings, bads).Run();
}

}  // namespace powercut
