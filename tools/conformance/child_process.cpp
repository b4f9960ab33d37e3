#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "common/interruption.h"

namespace conformance {

namespace {

// Long enough for any child workload of the kit on a slow machine.
constexpr unsigned kChildAlarmSeconds = 60;
// How long a StepChild that was asked to stop may take to exit.
constexpr int kStopSeconds = 5;

// Whether `fd` has something to read, or its end, within `seconds`.
bool ReadableWithin(int fd, int seconds) {
  pollfd ready = {fd, POLLIN, 0};
  int rc = 0;
  while ((rc = poll(&ready, 1, seconds * 1000)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

bool ReadExactly(int fd, void* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, static_cast<char*>(bytes) + done, size - done);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

}  // namespace

bool WriteText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put <= 0) return false;
    done += size_t(put);
  }
  return true;
}

std::string ReadText(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, size_t(got));
  }
  return text;
}

pid_t StartChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // or the child would flush the parent's output again
  pid_t pid = fork();
  if (pid == 0) {
    alarm(kChildAlarmSeconds);
    _exit(body());
  }
  if (pid > 0) varnel_tools::EndOnInterrupt(pid);
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  varnel_tools::WaitForChild(pid, &status);
  return status;
}

Verdict InChild(const std::function<Verdict()>& body) {
  Pipe report;
  pid_t child = StartChild([&report, &body]() {
    report.CloseRead();
    Verdict verdict = body();
    return WriteText(report.writeEnd(), verdict.discrepancy()) ? 0 : 1;
  });
  if (child < 0) return Verdict::Fail("could not start a child process");
  report.CloseWrite();
  std::string discrepancy = ReadText(report.readEnd());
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
  return ReadExactly(fd, value, sizeof *value);
}

namespace {

// The child's side: a step per request, until the parent asks for none or
// goes away.
int RunSteps(int commands, int reports,
             const std::vector<std::function<StepReport()>>& steps) {
  for (const auto& step : steps) {
    int go = 0;
    if (!ReadInt(commands, &go) || !go) return 0;
    StepReport report = step();
    if (!WriteInt(reports, report.code) ||
        !WriteInt(reports, int(report.text.size())) ||
        !WriteText(reports, report.text)) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

StepChild::StepChild(std::vector<std::function<StepReport()>> steps) {
  pid_ = StartChild([this, &steps]() {
    commands_.CloseWrite();
    reports_.CloseRead();
    return RunSteps(commands_.readEnd(), reports_.writeEnd(), steps);
  });
  commands_.CloseRead();
  reports_.CloseWrite();
}

StepChild::~StepChild() {
  if (!started()) return;
  WriteInt(commands_.writeEnd(), 0);
  commands_.CloseWrite();
  // An idle child exits at once, closing its end; one still inside a step
  // that waits holds nothing worth waiting for.
  if (!ReadableWithin(reports_.readEnd(), kStopSeconds)) kill(pid_, SIGKILL);
  WaitChild(pid_);
}

bool StepChild::Step(int seconds, StepReport* report) {
  if (!started() || !WriteInt(commands_.writeEnd(), 1)) return false;
  return ReadableWithin(reports_.readEnd(), seconds) && ReadReport(report);
}

bool StepChild::Finish(StepReport* report) { return ReadReport(report); }

bool StepChild::ReadReport(StepReport* report) {
  int size = 0;
  if (!ReadInt(reports_.readEnd(), &report->code) ||
      !ReadInt(reports_.readEnd(), &size) || size < 0) {
    return false;
  }
  report->text.assign(size_t(size), '\0');
  return ReadExactly(reports_.readEnd(), report->text.data(), size_t(size));
}

}  // namespace conformance
