// Durations as people type them ("30s", "1m30s", "1.5h"), read the way Go's
// time.ParseDuration reads them, so that texts written for the Go tools keep
// their meaning.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qm {

// An optional sign, then one or more decimal numbers (with an optional
// fraction) each followed by a unit of ns, us, µs, ms, s, m or h; "0" alone
// is zero. nullopt for anything else and for magnitudes beyond about 292
// years.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace qm
