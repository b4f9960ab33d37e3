// commit_log.cpp: fixed-size binary entries, appended.

#include "commit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace varnel_stress {

// Appends raw Commit structs to a log and reads them back, folding the entry logged before a close
// with the one logged after it. Append and ReadCommitLog agree only through the in-memory layout
// of Commit, so a log must be read with the same struct that wrote it. WriteCloseTimes builds on
// ReadCommitLog to merge several logs into one text listing.
CommitLog::CommitLog(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0644)) {}

CommitLog::~CommitLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool CommitLog::Append(const Commit& commit) {
  return ::write(fd_, &commit, sizeof commit) == ssize_t(sizeof commit);
}

std::vector<Commit> ReadCommitLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<Commit> entries(bytes.size() / sizeof(Commit));
  bytes.copy(reinterpret_cast<char*>(entries.data()),
             entries.size() * sizeof(Commit));
  std::vector<Commit> commits;
  for (const Commit& entry : entries) {
    // The later entry replaces the earlier one only if that one is still open and both carry the
    // same closeStartUs. Otherwise the open entry stays as a commit of its own, its outcome
    // unknown.
    if (entry.returned() && !commits.empty() && !commits.back().returned() &&
        commits.back().closeStartUs == entry.closeStartUs) {
      commits.back() = entry;
    } else {
      commits.push_back(entry);
    }
  }
  return commits;
}

std::string WriteCloseTimes(const std::vector<std::string>& logs,
                            const std::string& path) {
  std::vector<Commit> commits;
  for (const std::string& log : logs) {
    for (const Commit& commit : ReadCommitLog(log))
      commits.push_back(commit);
  }
  std::sort(commits.begin(), commits.end(), [](const Commit& a, const Commit& b) {
    return a.closeStartUs < b.closeStartUs;
  });
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return path + ": " + std::strerror(errno);
  for (const Commit& commit : commits) {
    std::fprintf(out, "%.6f ", double(commit.closeStartUs) / 1e6);
    if (commit.returned()) {
      std::fprintf(out, "%.6f\n", double(commit.closeEndUs) / 1e6);
    } else {
      std::fprintf(out, "-\n");
    }
  }
  if (std::fclose(out) != 0) return path + ": " + std::strerror(errno);
  return "";
}

}  // namespace varnel_stress
