/*
 * Parses a duration by reading one number and unit after another and adding up their nanoseconds
 * as an unsigned magnitude. The sign is set aside at the start and applied at the end, where the
 * two ends of the int64 range differ by one.
 */
#include "base/duration.h"

#include <cstdint>

namespace qm {

namespace {

constexpr uint64_t kMaxDuration = uint64_t{1} << 63;  // magnitude limit, as int64 nanoseconds

// Compares the whole unit text, so "ms" is never taken for "m" followed by something else.
std::optional<uint64_t> unitNanos(std::string_view unit) {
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" are zero too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return std::nullopt;
    uint64_t whole = 0;
    size_t digits = 0;
    while (!s.empty() && isDigit(s.front())) {
      uint64_t d = static_cast<uint64_t>(s.front() - '0');
      // Checked before multiplying, so that whole * 10 + d stays within the limit and cannot wrap.
      if (whole > (kMaxDuration - d) / 10) return std::nullopt;
      whole = whole * 10 + d;
      s.remove_prefix(1);
      ++digits;
    }
    uint64_t fraction = 0;
    // Ten to the number of fraction digits kept: "1.25h" has fraction 25 and scale 100.
    double scale = 1;
    size_t fractionDigits = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      // Once one digit has been dropped the later ones must go too, or they would land in the
      // wrong decimal place.
      bool full = false;
      while (!s.empty() && isDigit(s.front())) {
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
    // The unit runs up to the next digit or point. A space becomes part of it, so "1s " looks up
    // "s " and fails.
    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return std::nullopt;
    auto unit = unitNanos(s.substr(0, unitLength));
    if (!unit) return std::nullopt;
    s.remove_prefix(unitLength);
    // For hours the quotient is 2562047, so "2562048h" is refused before the product is formed.
    if (whole > kMaxDuration / *unit) return std::nullopt;
    uint64_t value = whole * *unit;
    if (fraction > 0) {
      // ".5s" gives 5 * (1000000000 / 10) = 500000000; a remaining part of a nanosecond is cut
      // off.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(*unit) / scale));
      if (value > kMaxDuration) return std::nullopt;
    }
    total += value;
    if (total > kMaxDuration) return std::nullopt;
  }
  if (negative) {
    // A magnitude of 2^63 fits only as INT64_MIN and has no positive int64 to negate, so it is
    // written directly.
    return std::chrono::nanoseconds(total == kMaxDuration ? INT64_MIN
                                                          : -static_cast<int64_t>(total));
  }
  // The largest positive value is 2^63 - 1, one less than the negative side allows.
  if (total > kMaxDuration - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace qm
