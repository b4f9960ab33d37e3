// Child processes for the cases that need a second process: a reopen that
// shares no memory with the writer, a lock held by another process, a
// process killed before its close.
#ifndef VARNEL_TOOLS_CONFORMANCE_CHILD_PROCESS_H
#define VARNEL_TOOLS_CONFORMANCE_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "kit.h"

namespace conformance {

// Runs `body` in a forked child that exits with its result and never returns
// into the caller; an alarm ends a child that hangs, so a lock that waits
// instead of failing shows up as a failure, not a stuck run.
pid_t StartChild(const std::function<int()>& body);
// Waits for the child; returns its raw wait status.
int WaitChild(pid_t pid);

// Runs `body` in a child process and returns its verdict, or a failure when
// the child did not end by returning one.
Verdict InChild(const std::function<Verdict()>& body);

class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }
  void CloseRead();
  void CloseWrite();

 private:
  int ends_[2];
};

bool WriteInt(int fd, int value);
bool ReadInt(int fd, int* value);  // false at end of file
// All of `text`, or false; and all that `fd` gives up to its end.
bool WriteText(int fd, const std::string& text);
std::string ReadText(int fd);

// What one step of a StepChild found: a code that the case gives its
// meaning, and words for a failure.
struct StepReport {
  int code = 0;
  std::string text;
};

// A child process that runs its steps one at a time, each when the parent
// asks for it, and reports each step's outcome: for cases whose opens in two
// processes interleave. The steps are forked with the parent's memory, so
// they may use what the parent set up before the child started, and nothing
// the parent opens later.
class StepChild {
 public:
  explicit StepChild(std::vector<std::function<StepReport()>> steps);
  // Ends the child: at its next wait for a step, or by a kill.
  ~StepChild();
  StepChild(const StepChild&) = delete;
  StepChild& operator=(const StepChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Runs the next step. Returns false when its report did not come within
  // `seconds` (the step waits on something: Finish collects it later) or
  // the child died.
  bool Step(int seconds, StepReport* report);
  // The report of a step that Step gave up waiting for, however long it
  // takes (the child's alarm bounds it); false when the child died.
  bool Finish(StepReport* report);

 private:
  bool ReadReport(StepReport* report);

  Pipe commands_;
  Pipe reports_;
  pid_t pid_ = -1;
};

}  // namespace conformance

#endif  // VARNEL_TOOLS_CONFORMANCE_CHILD_PROCESS_H
