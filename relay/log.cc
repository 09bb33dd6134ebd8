#include "relay/log.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace qm::relay {

Logger::Logger()
    : sink_([](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      }) {}

void Logger::log(std::string_view event, std::initializer_list<LogField> fields) const {
  if (sink_) sink_(formatLogLine(event, fields));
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

std::string shortToken(std::string_view token) {
  // A short token would be shown nearly whole; show at most half of it.
  size_t keep = std::min<size_t>(8, token.size() / 2);
  return std::string(token.substr(0, keep)) + "\u2026";
}

}  // namespace qm::relay
