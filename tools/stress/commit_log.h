// commit_log.h: each slot's log of the commits whose close returned 0,
// written before the process counts the commit, so that the end of the run
// can ask the file for every one of them.
#ifndef VARNEL_TOOLS_STRESS_COMMIT_LOG_H
#define VARNEL_TOOLS_STRESS_COMMIT_LOG_H

#include <string>
#include <vector>

#include "ledger.h"

namespace varnel_stress {

class CommitLog {
 public:
  // Opens `path` to append to; ok() says whether that worked.
  explicit CommitLog(const std::string& path);
  ~CommitLog();
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  bool ok() const { return fd_ >= 0; }
  // One write of the whole entry: a kill leaves it whole or absent.
  bool Append(const Commit& commit);

 private:
  int fd_;
};

// The entries of the log at `path` (none when it does not exist); a torn
// last entry is left out.
std::vector<Commit> ReadCommitLog(const std::string& path);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_COMMIT_LOG_H
