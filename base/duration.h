// Durations as people type them in options and settings: "30s", "1m30s",
// "1.5h", "250ms".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qm {

// The grammar: an optional sign ("+" or "-"), then one or more terms with
// nothing between them. A term is a decimal number, with digits before the
// point, after it, or both ("1", "1.5", ".5", "2."), followed at once by a
// unit: ns, us (or µs, with either the micro sign or the Greek mu), ms, s,
// m or h. The terms add up: "1h30m" is ninety minutes. "0" alone is zero;
// any other number needs its unit. Digits of a fraction beyond what a
// nanosecond count can hold are dropped. nullopt for anything else
// (spaces included) and for magnitudes beyond 2^63 nanoseconds, about 292
// years.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace qm
