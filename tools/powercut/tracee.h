// A workload run in a forked child under ptrace, seen one completed system
// call at a time: the only view that every route to the disk passes through
// (stdio's buffers, a store linked statically, a peer's shared library).
#ifndef VARNEL_TOOLS_POWERCUT_TRACEE_H
#define VARNEL_TOOLS_POWERCUT_TRACEE_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace powercut {

struct SystemCall {
  // A completed system call, or the birth of a thread or of a process that
  // `thread` made, whose id is `result` (no system call then).
  enum class Kind { kCall, kNewThread, kNewProcess };
  Kind kind = Kind::kCall;
  pid_t thread = 0;
  uint64_t number = 0;
  uint64_t args[6] = {};
  int64_t result = 0;  // the return value; -errno on failure
};

class Tracee {
 public:
  Tracee() = default;
  ~Tracee();  // kills a child still running
  Tracee(const Tracee&) = delete;
  Tracee& operator=(const Tracee&) = delete;

  // Forks a child that moves into `folder`, puts standard input and output
  // on /dev/null, and runs `body` under this tracer, exiting with its
  // result. Returns "" or why tracing could not start.
  std::string Start(const std::filesystem::path& folder,
                    const std::function<int()>& body);

  // Runs the child to its next completed system call, or birth of a thread
  // or process, and describes it; the thread stays stopped, its memory
  // still, until the next call, and a new one runs only once its birth was
  // told. Returns false once every thread has exited.
  bool Next(SystemCall* call);

  int exitStatus() const { return exitStatus_; }  // raw wait status

  // Copies `size` bytes at `address` in the child; false if unreadable.
  bool Read(pid_t thread, uint64_t address, size_t size,
            std::string* bytes) const;
  // A NUL-terminated string at `address`, at most 4096 bytes.
  bool ReadString(pid_t thread, uint64_t address, std::string* text) const;
  // The file position of descriptor `fd`, or -1.
  int64_t Position(pid_t thread, int fd) const;

 private:
  struct Entry {
    uint64_t number;
    uint64_t args[6];
  };
  void Resume(pid_t thread, int signal);
  bool Birth(pid_t thread, int event, SystemCall* call);

  pid_t pid_ = -1;
  pid_t stopped_ = -1;              // the thread that Next left stopped
  std::map<pid_t, Entry> entries_;  // system calls under way, by thread
  std::set<pid_t> threads_;
  std::set<pid_t> told_;    // threads whose birth Next told
  std::set<pid_t> parked_;  // new threads stopped until their birth is told
  int exitStatus_ = 0;
};

}  // namespace powercut

#endif  // VARNEL_TOOLS_POWERCUT_TRACEE_H
