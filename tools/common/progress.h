// progress.h: a line on standard error that shows how far a workload has
// come, for a person watching a long run on a terminal.
#ifndef VARNEL_TOOLS_COMMON_PROGRESS_H
#define VARNEL_TOOLS_COMMON_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace varnel_tools {

class Progress {
 public:
  // `unit` names what `total` counts; a `total` of 0, for work whose end is
  // not known ahead, shows the count alone.
  Progress(std::string label, uint64_t total, std::string unit = "operations");
  ~Progress() { Clear(); }

  // Clears the line, if one was drawn, so that other output can start at
  // the line's beginning; the next Show or Tick draws it again.
  void Clear();

  // Called after each operation; cheap unless a line is due.
  void Tick(uint64_t done) {
    if (enabled_ && (done & 0x3ff) == 0) Draw(done);
  }
  // For steps that take long enough to look at the clock after each;
  // `detail`, if any, follows the count on the line.
  void Show(uint64_t done, const std::string& detail = "") {
    if (enabled_) Draw(done, detail);
  }

 private:
  void Draw(uint64_t done, const std::string& detail = "");

  using Clock = std::chrono::steady_clock;
  std::string label_;
  uint64_t total_;
  std::string unit_;
  bool enabled_;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
};

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_PROGRESS_H
