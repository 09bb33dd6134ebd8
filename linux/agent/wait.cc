#include "linux/agent/wait.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "linux/agent/agent.h"

namespace qm {

namespace {

constexpr uint64_t kMaxDuration = uint64_t{1} << 63;  // magnitude limit, as int64 nanoseconds

// The nanoseconds in one of the duration units.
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

// A duration in nanoseconds read the way Go's time.ParseDuration reads it:
// an optional sign, then one or more numbers (digits with an optional
// fraction, at least one digit in all) each followed by a unit; "0" alone
// is zero.
std::optional<int64_t> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return std::nullopt;
    uint64_t whole = 0;
    size_t digits = 0;
    while (!s.empty() && IsDigit(s.front())) {
      uint64_t d = static_cast<uint64_t>(s.front() - '0');
      if (whole > (kMaxDuration - d) / 10) return std::nullopt;  // overflow
      whole = whole * 10 + d;
      s.remove_prefix(1);
      ++digits;
    }
    uint64_t fraction = 0;
    double scale = 1;
    size_t fractionDigits = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflowed = false;
      while (!s.empty() && IsDigit(s.front())) {
        // Digits beyond what fits add nothing measurable and are dropped.
        uint64_t d = static_cast<uint64_t>(s.front() - '0');
        if (!overflowed && fraction <= (kMaxDuration - 1 - d) / 10) {
          fraction = fraction * 10 + d;
          scale *= 10;
        } else {
          overflowed = true;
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
    return total == kMaxDuration ? INT64_MIN : -static_cast<int64_t>(total);
  }
  if (total > kMaxDuration - 1) return std::nullopt;
  return static_cast<int64_t>(total);
}

}  // namespace

bool isApprovalWait(int64_t seconds) {
  return std::find(approvalWaits.begin(), approvalWaits.end(), seconds) != approvalWaits.end();
}

Result<int64_t> parseApprovalWait(std::string_view text) {
  if (text == "until-answered") return kUntilAnswered;
  constexpr int64_t kSecond = 1'000'000'000;
  if (auto nanos = ParseDuration(text); nanos && *nanos % kSecond == 0) {
    if (int64_t seconds = *nanos / kSecond; isApprovalWait(seconds)) return seconds;
  }
  return Error::New("choose 30s, 1m, 5m, 15m or until-answered");
}

std::string describeApprovalWait(int64_t seconds) {
  if (seconds >= kUntilAnswered) return "until you answer";
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  if (seconds == 60) return "1 minute";
  return std::to_string(seconds / 60) + " minutes";
}

int64_t Agent::approvalWait() {
  std::lock_guard<std::mutex> lock(mu_);
  return approvalWaitLocked();
}

int64_t Agent::approvalWaitLocked() const {
  if (state_.approvalWait >= 1 && state_.approvalWait <= kUntilAnswered) return state_.approvalWait;
  return kDefaultApprovalWait;
}

Status Agent::setApprovalWait(int64_t seconds) {
  if (!isApprovalWait(seconds)) return newRequestError(400, "Choose one of the offered waits.");
  std::lock_guard<std::mutex> lock(mu_);
  int64_t old = std::exchange(state_.approvalWait, seconds);
  if (Status s = saveLocked(); !s) {
    state_.approvalWait = old;
    return newRequestError(500, "Couldn't save the wait: " + s.error().message());
  }
  return Ok();
}

}  // namespace qm
