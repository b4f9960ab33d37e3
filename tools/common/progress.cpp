// progress.cpp: the line appears only on a terminal and only once a
// workload has run for a second, so short runs and logs stay clean.

#include "common/progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace varnel_tools {

namespace {

constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(std::string label, uint64_t total, std::string unit)
    : label_(std::move(label)),
      total_(total),
      unit_(std::move(unit)),
      enabled_(isatty(STDERR_FILENO) == 1),
      start_(Clock::now()),
      lastDrawn_(start_) {}

void Progress::Clear() {
  if (drawn_) std::fprintf(stderr, "\r\033[K");
  drawn_ = false;
}

void Progress::Draw(uint64_t done, const std::string& detail) {
  Clock::time_point now = Clock::now();
  if (now - start_ < kQuietFor || now - lastDrawn_ < kRedrawEvery) return;
  lastDrawn_ = now;
  drawn_ = true;
  std::string count = std::to_string(done);
  if (total_ > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, " (%.0f%%)",
                  100.0 * double(done) / double(total_));
    count += " of " + std::to_string(total_) + " " + unit_ + percent;
  } else {
    count += " " + unit_;
  }
  std::fprintf(stderr, "\r%s: %s%s%s\033[K", label_.c_str(), count.c_str(),
               detail.empty() ? "" : ", ", detail.c_str());
  std::fflush(stderr);
}

}  // namespace varnel_tools
