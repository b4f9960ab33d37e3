// commit_log.h: each slot's log of its commits, each logged before its
// close and again once the close returned 0, before the process counts it,
// so that the end of the run can ask the file for every one of them and
// settle those whose close never returned.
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

// The commits of the log at `path` (none when it does not exist), one per
// close: its return entry merged into the entry logged before the close,
// which stands alone for a close that never returned. A torn last entry is
// left out.
std::vector<Commit> ReadCommitLog(const std::string& path);

// Writes to `path` a line per commit that the logs at `logs` hold, in the
// order of their closes' start: its close's start and return, in seconds
// of the system clock, the return `-` for a close that never returned.
// "" or what went wrong.
std::string WriteCloseTimes(const std::vector<std::string>& logs,
                            const std::string& path);

}  // namespace varnel_stress

#endif  // VARNEL_TOOLS_STRESS_COMMIT_LOG_H
