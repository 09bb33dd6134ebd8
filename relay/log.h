// One-line structured logs: "event=NAME key=value ...". Values that need it
// are quoted with backslash escapes (logValue) so that a line always parses
// back into the same fields. Callers pass only what is safe to show: never a bearer
// secret, a request body or a whole push token.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace qm::relay {

using LogField = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes each line, with a trailing newline, to standard error.
  Logger();
  // Hands each line (without newline) to `sink`; tests collect them.
  explicit Logger(Sink sink) : sink_(std::move(sink)) {}

  // From now on each event writes at most `perInterval` lines in each
  // `interval`; the lines over that are only counted, and once the interval
  // has passed one line "event=repeated of=<event> count=<n>" reports them.
  // Whatever clients do, the log then grows by a bounded amount per event.
  // REQUIRES: clock outlives the logger and its copies; perInterval >= 1.
  void limit(const Clock& clock, Duration interval, int perInterval);

  void log(std::string_view event, std::initializer_list<LogField> fields = {}) const;

  // Reports the counts of an interval that has passed. Logging does this
  // too; call it now and then so that the counts of a burst followed by
  // silence are not held back.
  void flush() const;

 private:
  struct Limits {
    struct Count {
      int written = 0;
      uint64_t dropped = 0;
    };
    std::mutex mu;
    const Clock* clock = nullptr;
    Duration interval{};
    int perInterval = 0;
    Time started;
    std::map<std::string, Count, std::less<>> events;
  };
  // The lines that report dropped ones when the interval has passed; the
  // counts start over. REQUIRES: limits_->mu held.
  std::vector<std::string> endIntervalLocked(Time now) const;

  Sink sink_;
  // Shared by copies, so that a copy handed to a part counts with the rest.
  std::shared_ptr<Limits> limits_;
};

// The line Log writes for these fields, without newline.
std::string formatLogLine(std::string_view event, std::initializer_list<LogField> fields);

// A push token cut to its first 8 characters and "…", so that a log names a
// phone without handing out the means to push to it.
std::string shortToken(std::string_view token);

}  // namespace qm::relay
