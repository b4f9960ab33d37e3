// commit_log.cpp: fixed-size binary entries, appended.

#include "commit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace varnel_stress {

// O_APPEND puts each write at the file's current end, so opening an existing log keeps its
// entries.
CommitLog::CommitLog(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644)) {}

CommitLog::~CommitLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool CommitLog::Append(const Commit& commit) {
  // The entry is the struct's raw bytes, so ReadCommitLog needs the same layout of Commit.
  return ::write(fd_, &commit, sizeof commit) == ssize_t(sizeof commit);
}

std::vector<Commit> ReadCommitLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The division drops a partial last entry; an empty or missing file gives no commits.
  std::vector<Commit> commits(bytes.size() / sizeof(Commit));
  bytes.copy(reinterpret_cast<char*>(commits.data()),
             commits.size() * sizeof(Commit));
  return commits;
}

}  // namespace varnel_stress
