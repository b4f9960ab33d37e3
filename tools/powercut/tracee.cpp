#include "tracee.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/interruption.h"

namespace powercut {
namespace {

// In the child, before the tracer sees anything: the folder, quiet standard
// streams (the driver prints progress and waits for a character after a
// failed check), then a stop that hands control to the tracer.
[[noreturn]] void RunChild(const std::filesystem::path& folder,
                           const std::function<int()>& body) {
  int null = open("/dev/null", O_RDWR);
  // The chain ends at the first step that fails, so errno still holds that step's error; standard
  // error is left alone to carry the message.
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
      chdir(folder.c_str()) != 0 || ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) {
    std::fprintf(stderr, "varnel-powercut: cannot prepare the workload: %s\n",
                 std::strerror(errno));
    _exit(127);
  }
  close(null);
  // Start sets its options while the child stands here, so no system call of `body` runs unseen.
  raise(SIGSTOP);
  _exit(body());
}

}  // namespace

Tracee::~Tracee() {
  if (pid_ > 0 && !threads_.empty()) {
    varnel_tools::ForgetOnInterrupt(pid_);
    kill(pid_, SIGKILL);
    while (waitpid(-1, nullptr, __WALL) > 0) {
    }
  }
}

std::string Tracee::Start(const std::filesystem::path& folder,
                          const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    return std::string("cannot start the workload: fork: ") +
           std::strerror(errno);
  }
  if (pid_ == 0) RunChild(folder, body);
  int status = 0;
  // A child that could not ask to be traced (ptrace forbidden here, or this
  // tool itself under a tracer) exits instead of stopping.
  if (waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status)) {
    return "cannot trace the workload: ptrace refused it";
  }
  varnel_tools::EndOnInterrupt(pid_, SIGKILL);
  threads_.insert(pid_);
  told_.insert(pid_);
  // Processes the workload forks are followed as its threads are.
  long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL |
                 PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;
  if (ptrace(PTRACE_SETOPTIONS, pid_, 0, options) != 0) {
    return std::string("cannot trace the workload: ptrace: ") +
           std::strerror(errno);
  }
  Resume(pid_, 0);
  return "";
}

void Tracee::Resume(pid_t thread, int signal) {
  ptrace(PTRACE_SYSCALL, thread, 0, signal);
}

// At a clone, fork or vfork stop: tells the birth, and lets the new thread
// run if it already stopped for the first time.
bool Tracee::Birth(pid_t thread, int event, SystemCall* call) {
  unsigned long born = 0;
  if (ptrace(PTRACE_GETEVENTMSG, thread, 0, &born) != 0) return false;
  *call = SystemCall{};
  call->kind = event == PTRACE_EVENT_CLONE ? SystemCall::Kind::kNewThread
                                           : SystemCall::Kind::kNewProcess;
  call->thread = thread;
  call->result = int64_t(born);
  told_.insert(pid_t(born));
  if (parked_.erase(pid_t(born))) Resume(pid_t(born), 0);
  stopped_ = thread;
  return true;
}

bool Tracee::Next(SystemCall* call) {
  if (stopped_ > 0) Resume(stopped_, 0);
  stopped_ = -1;
  for (;;) {
    int status = 0;
    pid_t thread = waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR) continue;
      threads_.clear();
      return false;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (thread == pid_) {
        exitStatus_ = status;
        varnel_tools::ForgetOnInterrupt(pid_);
      }
      threads_.erase(thread);
      entries_.erase(thread);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    if (threads_.insert(thread).second && signal == SIGSTOP) {
      // A new thread's first stop: it runs once its birth was told.
      if (told_.contains(thread)) {
        Resume(thread, 0);
      } else {
        parked_.insert(thread);
      }
      continue;
    }
    int event = status >> 16;
    if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK ||
        event == PTRACE_EVENT_VFORK) {
      if (Birth(thread, event, call)) return true;
      Resume(thread, 0);
      continue;
    }
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        Entry& entry = entries_[thread];
        entry.number = info.entry.nr;
        std::memcpy(entry.args, info.entry.args, sizeof entry.args);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        auto it = entries_.find(thread);
        if (it != entries_.end()) {
          call->kind = SystemCall::Kind::kCall;
          call->thread = thread;
          call->number = it->second.number;
          std::memcpy(call->args, it->second.args, sizeof call->args);
          call->result = info.exit.rval;
          entries_.erase(it);
          stopped_ = thread;
          return true;
        }
      }
      Resume(thread, 0);
      continue;
    }
    // An event stop (a clone) carries no signal to pass on.
    Resume(thread, (status >> 16) != 0 ? 0 : signal);
  }
}

bool Tracee::Read(pid_t thread, uint64_t address, size_t size,
                  std::string* bytes) const {
  bytes->resize(size);
  size_t done = 0;
  while (done < size) {
    iovec local{bytes->data() + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    ssize_t count = process_vm_readv(thread, &local, 1, &remote, 1, 0);
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

bool Tracee::ReadString(pid_t thread, uint64_t address,
                        std::string* text) const {
  text->clear();
  constexpr size_t kChunk = 256;
  std::string chunk;
  while (text->size() < 4096) {
    // A chunk may cross into an unmapped page: fall back to single bytes.
    if (!Read(thread, address + text->size(), kChunk, &chunk) &&
        !Read(thread, address + text->size(), 1, &chunk)) {
      return false;
    }
    size_t end = chunk.find('\0');
    // Without a NUL, `end` is npos and the whole chunk is added.
    text->append(chunk, 0, end);
    if (end != std::string::npos) return true;
  }
  return false;
}

// Parses the number after "pos:" in the thread's fdinfo; a file that cannot be opened gives -1.
int64_t Tracee::Position(pid_t thread, int fd) const {
  std::ifstream info("/proc/" + std::to_string(thread) + "/fdinfo/" +
                     std::to_string(fd));
  std::string field;
  int64_t position = -1;
  while (info >> field) {
    if (field == "pos:") {
      info >> position;
      return position;
    }
  }
  return -1;
}

}  // namespace powercut
