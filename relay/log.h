// One-line structured logs: "event=NAME key=value ...". Values that need it
// are quoted with backslash escapes (logValue) so that a line always parses
// back into the same fields. Callers pass only what is safe to show: never a bearer
// secret, a request body or a whole push token.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qm::relay {

using LogField = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes each line, with a trailing newline, to standard error.
  Logger();
  // Hands each line (without newline) to `sink`; tests collect them.
  explicit Logger(Sink sink) : sink_(std::move(sink)) {}

  void log(std::string_view event, std::initializer_list<LogField> fields = {}) const;

 private:
  Sink sink_;
};

// The line Log writes for these fields, without newline.
std::string formatLogLine(std::string_view event, std::initializer_list<LogField> fields);

// A push token cut to its first 8 characters and "…", so that a log names a
// phone without handing out the means to push to it.
std::string shortToken(std::string_view token);

}  // namespace qm::relay
