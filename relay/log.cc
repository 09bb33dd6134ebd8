#include "relay/log.h"

#include <algorithm>
#include <cstdio>

namespace qm::relay {
namespace {

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

Logger::Logger()
    : sink_([](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      }) {}

void Logger::log(std::string_view event, std::initializer_list<LogField> fields) const {
  if (sink_) sink_(formatLogLine(event, fields));
}

std::string formatLogLine(std::string_view event, std::initializer_list<LogField> fields) {
  std::string line = "event=";
  appendValue(line, event);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    appendValue(line, value);
  }
  return line;
}

std::string shortToken(std::string_view token) {
  // A short token would be shown nearly whole; show at most half of it.
  size_t keep = std::min<size_t>(8, token.size() / 2);
  return std::string(token.substr(0, keep)) + "\u2026";
}

}  // namespace qm::relay
