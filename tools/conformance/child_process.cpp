#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace conformance {

namespace {

// Long enough for any child workload of the kit on a slow machine.
constexpr unsigned kChildAlarmSeconds = 60;

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put <= 0) return false;
    done += size_t(put);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, size_t(got));
  }
  return text;
}

}  // namespace

pid_t StartChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // or the child would flush the parent's output again
  pid_t pid = fork();
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    _exit(body());
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

Verdict InChild(const std::function<Verdict()>& body) {
  Pipe report;
  pid_t child = StartChild([&report, &body]() {
    report.CloseRead();
    Verdict verdict = body();
    return WriteAll(report.writeEnd(), verdict.discrepancy()) ? 0 : 1;
  });
  if (child < 0) return Verdict::Fail("could not start a child process");
  report.CloseWrite();
  std::string discrepancy = ReadAll(report.readEnd());
  int status = WaitChild(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Verdict::Fail("the child process died (wait status " +
                         std::to_string(status) + ")");
  }
  if (discrepancy.empty()) return Verdict::Pass();
  return Verdict::Fail("in another process: " + discrepancy);
}

Pipe::Pipe() {
  if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (ends_[0] >= 0) close(ends_[0]);
  ends_[0] = -1;
}

void Pipe::CloseWrite() {
  if (ends_[1] >= 0) close(ends_[1]);
  ends_[1] = -1;
}

bool WriteInt(int fd, int value) {
  return write(fd, &value, sizeof value) == ssize_t(sizeof value);
}

bool ReadInt(int fd, int* value) {
  size_t done = 0;
  auto* bytes = reinterpret_cast<char*>(value);
  while (done < sizeof *value) {
    ssize_t got = read(fd, bytes + done, sizeof *value - done);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

}  // namespace conformance
