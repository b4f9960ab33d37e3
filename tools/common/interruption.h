// interruption.h: what a tool leaves when Ctrl-C, SIGTERM or the closing
// of its terminal (SIGHUP) ends it: none
// of the processes it started, and nothing of its scratch folders. The
// process still dies of the signal, so that a shell sees it interrupted
// (exit status 130 after Ctrl-C).
#ifndef VARNEL_TOOLS_COMMON_INTERRUPTION_H
#define VARNEL_TOOLS_COMMON_INTERRUPTION_H

#include <signal.h>
#include <sys/types.h>

#include <filesystem>

namespace varnel_tools {

// Makes SIGINT, SIGTERM and SIGHUP end the children and remove the folders
// that this process registered below before it dies; a SIGINT or SIGHUP
// ignored since the start (a job started with nohup or in the background)
// stays ignored. Later calls do nothing.
void CleanUpOnInterrupt();

// Registers `folder`, made by this process, for removal on an interrupt,
// or takes it back before the folder goes.
void RemoveOnInterrupt(const std::filesystem::path& folder);
void KeepOnInterrupt(const std::filesystem::path& folder);

// Registers `child`, started by this process, to be ended on an interrupt
// by `signal`: SIGTERM lets a child forked without exec end its own
// children too; a child still running 2 s later gets SIGKILL. A traced
// child, which acts on no other signal while its tracer is in the handler,
// wants SIGKILL at once.
void EndOnInterrupt(pid_t child, int signal = SIGTERM);
// Takes `child` back once it has ended, best before it is reaped: until
// then its pid is not free for the system to give to another process.
void ForgetOnInterrupt(pid_t child);

// waitpid(child, status, 0) for a registered child, which it takes back
// in between: returns the child's pid, or -1 with errno set.
pid_t WaitForChild(pid_t child, int* status);
// The same for any child that has ended, without waiting: returns its pid,
// 0 when none has ended, or -1 with errno set (ECHILD: no child at all).
pid_t ReapEndedChild(int* status);

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_INTERRUPTION_H
