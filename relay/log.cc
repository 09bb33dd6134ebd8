/*
 * Formats structured log lines and, once limit has been called, holds back the lines of an event
 * beyond its share of an interval. Counts are kept under a mutex shared by the logger's copies,
 * while the sink is called outside it. No timer runs here: held-back counts come out at the first
 * log or flush call after the interval ends.
 */
#include "relay/log.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace qm::relay {

Logger::Logger()
    : sink_([](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      }) {}

// Copies made before this call do not get the limits, since they hold their own empty pointer; set
// the limit before handing copies out.
void Logger::limit(const Clock& clock, Duration interval, int perInterval) {
  limits_ = std::make_shared<Limits>();
  limits_->clock = &clock;
  limits_->interval = interval;
  limits_->perInterval = perInterval;
  limits_->started = clock.now();
}

std::vector<std::string> Logger::endIntervalLocked(Time now) const {
  std::vector<std::string> lines;
  Limits& l = *limits_;
  // A clock that steps back starts a new interval too.
  if (now - l.started < l.interval && now >= l.started) return lines;
  // With perInterval 5, an event logged 12 times writes 5 lines and reports count=7 here. Clearing
  // the map afterwards also forgets event names that are no longer used.
  for (const auto& [event, count] : l.events) {
    if (count.dropped == 0) continue;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - l.started).count();
    lines.push_back(formatLogLine("repeated", {{"of", event},
                                               {"count", std::to_string(count.dropped)},
                                               {"seconds", std::to_string(seconds)}}));
  }
  l.events.clear();
  l.started = now;
  return lines;
}

void Logger::log(std::string_view event, std::initializer_list<LogField> fields) const {
  if (!sink_) return;
  if (limits_) {
    bool write = true;
    std::vector<std::string> reports;
    {
      std::lock_guard lock(limits_->mu);
      reports = endIntervalLocked(limits_->clock->now());
      auto it = limits_->events.find(event);
      if (it == limits_->events.end())
        it = limits_->events.emplace(std::string(event), Limits::Count{}).first;
      write = it->second.written < limits_->perInterval;
      if (write) {
        ++it->second.written;
      } else {
        ++it->second.dropped;
      }
    }
    // Reports go first, as they belong to the interval before this line. The mutex is already
    // released, so a sink that logs through the same limits does not deadlock.
    for (const std::string& line : reports) sink_(line);
    if (!write) return;
  }
  sink_(formatLogLine(event, fields));
}

void Logger::flush() const {
  if (!sink_ || !limits_) return;
  std::vector<std::string> reports;
  {
    std::lock_guard lock(limits_->mu);
    reports = endIntervalLocked(limits_->clock->now());
  }
  for (const std::string& line : reports) sink_(line);
}

std::string formatLogLine(std::string_view event, std::initializer_list<LogField> fields) {
  std::string line = "event=";
  line += logValue(event);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += logValue(value);
  }
  return line;
}

// A 64-byte token shows 8 bytes, a 10-byte one shows 5, and an empty one only the ellipsis.
std::string shortToken(std::string_view token) {
  // A short token would be shown nearly whole; show at most half of it.
  size_t keep = std::min<size_t>(8, token.size() / 2);
  return std::string(token.substr(0, keep)) + "\u2026";
}

}  // namespace qm::relay
