// Child processes for the cases that need a second process: a reopen that
// shares no memory with the writer, a lock held by another process, a
// process killed before its close.
#ifndef VARNEL_TOOLS_CONFORMANCE_CHILD_PROCESS_H
#define VARNEL_TOOLS_CONFORMANCE_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>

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

}  // namespace conformance

#endif  // VARNEL_TOOLS_CONFORMANCE_CHILD_PROCESS_H
