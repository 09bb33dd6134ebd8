// Where log lines go, and a filter that keeps a flood of them out of the
// log. Much of what the agent logs is triggered from outside (a phone's
// refused request, a relay's frame), so a peer that repeats itself a
// million times must not write a million lines.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace qm {

// One call per line, without a newline, date or source prefix. Never given
// a secret.
using LogSink = std::function<void(std::string_view line)>;

// Writes the line and a newline to standard error in one call, so that
// lines from concurrent threads do not interleave.
void logToStderr(std::string_view line);

// Passes lines on to a sink, but within each window of time shows a line
// at most `sameLine` times and at most `total` lines in all. What it holds
// back is counted, and the counts are written when the window has passed
// (at the next line, or at flush()):
//   "Repeated 41 more times: <line>"
//   "Left out 7 more log lines"
// Safe for concurrent use; the sink is called under the filter's lock, so
// it sees the lines in order and must not log through the filter itself.
class LogFilter {
 public:
  struct Limits {
    Duration window = std::chrono::seconds(10);
    size_t sameLine = 3;
    size_t total = 100;
    // Distinct lines counted per window; further ones only count towards
    // `total`, which bounds the filter's memory.
    size_t tracked = 64;
  };

  LogFilter(LogSink out, const Clock& clock, Limits limits);
  LogFilter(LogSink out, const Clock& clock) : LogFilter(std::move(out), clock, Limits{}) {}
  // Writes the counts still held.
  ~LogFilter();
  LogFilter(const LogFilter&) = delete;
  LogFilter& operator=(const LogFilter&) = delete;

  void write(std::string_view line);
  // Writes the counts held so far and starts a new window.
  void flush();

 private:
  // REQUIRES: mu_ held.
  void flushLocked();

  const LogSink out_;
  const Clock& clock_;
  const Limits limits_;
  std::mutex mu_;
  Time windowStart_;    // GUARDED_BY(mu_)
  size_t shown_ = 0;    // GUARDED_BY(mu_)
  size_t leftOut_ = 0;  // GUARDED_BY(mu_) untracked lines held back
  struct Seen {
    size_t times = 0;  // this window, shown or not
    size_t held = 0;   // of those, the ones not shown
  };
  std::map<std::string, Seen, std::less<>> seen_;  // GUARDED_BY(mu_)
};

// A sink that passes its lines through a LogFilter of its own.
LogSink filteredLog(LogSink out, const Clock& clock, LogFilter::Limits limits);
inline LogSink filteredLog(LogSink out, const Clock& clock) {
  return filteredLog(std::move(out), clock, LogFilter::Limits{});
}

}  // namespace qm
