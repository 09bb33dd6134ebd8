/*
 * Holds back repeated and surplus log lines by keeping the counts of one time window under a lock.
 * A write closes an expired window first, so the old counts come out ahead of the new line, and
 * then shows or holds that line. flushLocked clears the counts but leaves moving the window's
 * start to its callers.
 */
#include "base/log.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace qm {

void logToStderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

LogFilter::LogFilter(LogSink out, const Clock& clock, Limits limits)
    : out_(std::move(out)), clock_(clock), limits_(limits), windowStart_(clock.now()) {}

LogFilter::~LogFilter() { flush(); }

void LogFilter::write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  Time now = clock_.now();
  // A clock set back starts a new window too.
  if (now - windowStart_ >= limits_.window || now < windowStart_) {
    flushLocked();
    windowStart_ = now;
  }
  auto it = seen_.find(line);
  if (it == seen_.end() && seen_.size() < limits_.tracked) {
    it = seen_.emplace(std::string(line), Seen{}).first;
  }
  bool hold = shown_ >= limits_.total;
  if (it != seen_.end()) {
    // The increment comes first so that `||` cannot skip it. With sameLine at 3, the fourth time
    // is held.
    hold = ++it->second.times > limits_.sameLine || hold;
    if (hold) it->second.held++;
  } else if (hold) {
    leftOut_++;
  }
  if (hold) return;
  shown_++;
  out_(line);
}

void LogFilter::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  flushLocked();
  windowStart_ = clock_.now();
}

void LogFilter::flushLocked() {
  for (const auto& [line, seen] : seen_) {
    if (seen.held == 0) continue;
    out_("Repeated " + std::to_string(seen.held) + " more " + (seen.held == 1 ? "time" : "times") +
         ": " + line);
  }
  if (leftOut_ > 0) {
    out_("Left out " + std::to_string(leftOut_) + " more log " +
         (leftOut_ == 1 ? "line" : "lines"));
  }
  seen_.clear();
  leftOut_ = 0;
  shown_ = 0;
}

LogSink filteredLog(LogSink out, const Clock& clock, LogFilter::Limits limits) {
  // std::function needs a copyable target, so copies of the sink share one filter, and the last to
  // go writes its counts.
  auto filter = std::make_shared<LogFilter>(std::move(out), clock, limits);
  return [filter](std::string_view line) { filter->write(line); };
}

}  // namespace qm
