// interruption.cpp: the cleanup runs in the signal handler itself, so that
// it happens wherever the tool is at the signal (in a wait, a store's call,
// a child's start), and uses only calls that are safe there: kill, waitpid,
// nanosleep and the *at calls on file descriptors, over fixed tables that
// registration fills before any signal can need them. A process forked
// without exec inherits the tables; each entry names the process that made
// it, so that a child ends and removes only what it registered itself.

#include "common/interruption.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace varnel_tools {

namespace {

constexpr size_t kFolders = 16;    // scratch folders at once, per process
constexpr size_t kChildren = 512;  // children at once: stress's 64 and more
constexpr int kTermWaits = 200;    // of 10 ms: the 2 s children have to end

struct FolderEntry {
  std::atomic<pid_t> owner{0};  // 0: free; -1: being written
  char path[PATH_MAX];
};

struct ChildEntry {
  std::atomic<pid_t> child{0};  // 0: free; -1: being written
  pid_t owner = 0;
  int signal = SIGTERM;
};

FolderEntry folders[kFolders];
ChildEntry children[kChildren];
std::atomic<bool> installed{false};

// Removes the entry `name` of the folder `at`, a folder with all it holds.
bool RemoveEntry(int at, const char* name);

// Removes every entry of the open folder `at` that it can, then closes it.
// A batch of names is read, removed, and the folder read again from its
// start, since a read after removals may skip names; a batch that removed
// nothing (an entry that will not go) ends it.
void EmptyFolder(int at) {
  alignas(8) char buffer[4096];
  for (bool removed = true; removed;) {
    removed = false;
    lseek(at, 0, SEEK_SET);
    long got = syscall(SYS_getdents64, at, buffer, sizeof buffer);
    for (long offset = 0; offset < got;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (RemoveEntry(at, name)) removed = true;
    }
  }
  close(at);
}

bool RemoveEntry(int at, const char* name) {
  if (unlinkat(at, name, 0) == 0) return true;
  if (errno != EISDIR) return false;
  int inner = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (inner >= 0) EmptyFolder(inner);
  return unlinkat(at, name, AT_REMOVEDIR) == 0;
}

void RemoveFolder(const char* path) {
  int at = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (at < 0) return;
  EmptyFolder(at);
  rmdir(path);
}

bool Ended(pid_t child) {
  int status;
  pid_t got = waitpid(child, &status, WNOHANG | __WALL);
  // A traced child reports its stops too; only its end counts.
  return got < 0 ||
         (got == child && (WIFEXITED(status) || WIFSIGNALED(status)));
}

void Pause10ms() {
  timespec pause{0, 10'000'000};
  nanosleep(&pause, nullptr);
}

void EndChildren(pid_t self) {
  for (ChildEntry& entry : children) {
    pid_t child = entry.child.load();
    if (child > 0 && entry.owner == self) kill(child, entry.signal);
  }
  int waits = 0;  // shared: 2 s in all, however many children
  for (ChildEntry& entry : children) {
    pid_t child = entry.child.load();
    if (child <= 0 || entry.owner != self) continue;
    while (!Ended(child)) {
      if (++waits > kTermWaits) kill(child, SIGKILL);
      Pause10ms();
    }
    entry.child = 0;
  }
}

void OnInterrupt(int signal) {
  int saved = errno;
  pid_t self = getpid();
  EndChildren(self);
  for (FolderEntry& entry : folders) {
    if (entry.owner.load() == self) RemoveFolder(entry.path);
  }
  errno = saved;
  // Dies of the signal: blocked while this handler runs, it arrives on the
  // handler's return, under the default action.
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void Install(int signal) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void CleanUpOnInterrupt() {
  if (installed.exchange(true)) return;
  for (int signal : {SIGINT, SIGHUP}) {
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    if (before.sa_handler != SIG_IGN) Install(signal);
  }
  Install(SIGTERM);
}

void RemoveOnInterrupt(const std::filesystem::path& folder) {
  const std::string& path = folder.native();
  if (path.size() >= PATH_MAX) return;
  for (FolderEntry& entry : folders) {
    pid_t free = 0;
    if (!entry.owner.compare_exchange_strong(free, -1)) continue;
    std::memcpy(entry.path, path.c_str(), path.size() + 1);
    entry.owner = getpid();
    return;
  }
}

void KeepOnInterrupt(const std::filesystem::path& folder) {
  pid_t self = getpid();
  for (FolderEntry& entry : folders) {
    if (entry.owner.load() == self && folder.native() == entry.path)
      entry.owner = 0;
  }
}

void EndOnInterrupt(pid_t child, int signal) {
  pid_t self = getpid();
  for (ChildEntry& entry : children) {
    // An entry this process inherited from the one that forked it is free
    // here, whatever it holds.
    pid_t held = entry.child.load();
    if (held == -1 || (held != 0 && entry.owner == self)) continue;
    if (!entry.child.compare_exchange_strong(held, -1)) continue;
    entry.owner = self;
    entry.signal = signal;
    entry.child = child;
    return;
  }
}

void ForgetOnInterrupt(pid_t child) {
  pid_t self = getpid();
  for (ChildEntry& entry : children) {
    if (entry.owner == self && entry.child.load() == child) entry.child = 0;
  }
}

pid_t WaitForChild(pid_t child, int* status) {
  siginfo_t info;
  while (waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return -1;
  }
  ForgetOnInterrupt(child);
  pid_t got;
  while ((got = waitpid(child, status, 0)) < 0 && errno == EINTR) {
  }
  return got;
}

pid_t ReapEndedChild(int* status) {
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  if (info.si_pid == 0) return 0;
  ForgetOnInterrupt(info.si_pid);
  return waitpid(info.si_pid, status, 0);
}

}  // namespace varnel_tools
