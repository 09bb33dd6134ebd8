#include "linux/checker/checker_options.h"

#include <cstdint>

namespace qm {

namespace {

constexpr uint64_t kMaxDuration = uint64_t{1} << 63;  // magnitude limit, as int64 nanoseconds

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xc2\xb5s", 1'000},  // U+00B5 MICRO SIGN
      {"\xce\xbcs", 1'000},  // U+03BC GREEK SMALL LETTER MU
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The spellings Go's strconv.ParseBool accepts, since PAM lines written for
// the Go checker use them.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

Error BadOption(std::string_view what, std::string_view arg) {
  return Error::New(std::string(what) + ": " + std::string(arg));
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return std::nullopt;
    uint64_t whole = 0;
    size_t digits = 0;
    while (!s.empty() && IsDigit(s.front())) {
      uint64_t d = static_cast<uint64_t>(s.front() - '0');
      if (whole > (kMaxDuration - d) / 10) return std::nullopt;
      whole = whole * 10 + d;
      s.remove_prefix(1);
      ++digits;
    }
    uint64_t fraction = 0;
    double scale = 1;
    size_t fractionDigits = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool full = false;
      while (!s.empty() && IsDigit(s.front())) {
        // Digits beyond what fits add nothing measurable and are dropped.
        uint64_t d = static_cast<uint64_t>(s.front() - '0');
        if (!full && fraction <= (kMaxDuration - 1 - d) / 10) {
          fraction = fraction * 10 + d;
          scale *= 10;
        } else {
          full = true;
        }
        s.remove_prefix(1);
        ++fractionDigits;
      }
    }
    if (digits == 0 && fractionDigits == 0) return std::nullopt;
    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return std::nullopt;
    auto unit = UnitNanos(s.substr(0, unitLength));
    if (!unit) return std::nullopt;
    s.remove_prefix(unitLength);
    if (whole > kMaxDuration / *unit) return std::nullopt;
    uint64_t value = whole * *unit;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(*unit) / scale));
      if (value > kMaxDuration) return std::nullopt;
    }
    total += value;
    if (total > kMaxDuration) return std::nullopt;
  }
  if (negative) {
    return std::chrono::nanoseconds(total == kMaxDuration ? INT64_MIN
                                                          : -static_cast<int64_t>(total));
  }
  if (total > kMaxDuration - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Result<CheckerOptions> parseCheckerOptions(const std::vector<std::string>& args) {
  CheckerOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return BadOption("bad option syntax", arg);
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "allow-remote" || name == "check") {
      bool set = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return BadOption("invalid flag value", arg);
        set = *b;
      }
      (name == "check" ? o.check : o.allowRemote) = set;
      continue;
    }
    if (name != "approvers" && name != "socket" && name != "timeout") {
      // -h and -help included: the checker shows no help.
      return BadOption("unknown option", arg);
    }
    if (!value) {
      if (i + 1 >= args.size()) return BadOption("option needs a value", arg);
      value = args[++i];
    }
    if (name == "approvers") {
      o.approvers = std::string(*value);
    } else if (name == "socket") {
      o.socket = std::string(*value);
    } else {
      auto d = parseDuration(*value);
      if (!d) return BadOption("invalid duration", *value);
      o.timeout = *d;
    }
  }
  if (o.timeout < kMinCheckerTimeout || o.timeout > kMaxCheckerTimeout) {
    return Error::New("--timeout must lie between 1s and 24h");
  }
  return o;
}

}  // namespace qm
