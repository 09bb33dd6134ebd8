/*
 * Turns approval waits into words and back and counts the seconds to a deadline. Parsing and
 * listing both read the array in the header, but the parser's error text spells the choices out,
 * so the two must change together.
 */
#include "core/wait.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace qm {

int64_t secondsLeft(Time now, Time deadline) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  // Adding one nanosecond less than a second makes the truncating division round up: 29 s and 1 ns
  // gives 30, exactly 30 s stays 30.
  return (nanos + 999'999'999) / 1'000'000'000;
}

bool isApprovalWait(int64_t seconds) {
  return std::find(approvalWaits.begin(), approvalWaits.end(), seconds) != approvalWaits.end();
}

Result<int64_t> parseApprovalWait(std::string_view text) {
  if (text == "until-answered") return kUntilAnswered;
  constexpr int64_t kSecond = 1'000'000'000;
  // Checked in nanoseconds, so that 30.5s is refused instead of being cut to 30.
  if (auto d = parseDuration(text); d && d->count() % kSecond == 0) {
    if (int64_t seconds = d->count() / kSecond; isApprovalWait(seconds)) return seconds;
  }
  return Error::make("choose 30s, 1m, 5m, 15m or until-answered");
}

std::string describeApprovalWait(int64_t seconds) {
  if (seconds >= kUntilAnswered) return "until you answer";
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  if (seconds == 60) return "1 minute";
  return std::to_string(seconds / 60) + " minutes";
}

std::string approvalWaitName(int64_t seconds) {
  if (seconds == kUntilAnswered) return "Until answered";
  if (seconds == 60) return "1 minute";
  if (seconds >= 60) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

std::string offeredWaitsInSeconds() {
  std::string out;
  for (size_t i = 0; i < approvalWaits.size(); ++i) {
    // The word "or" replaces the comma only before the last number.
    if (i > 0) out += i + 1 == approvalWaits.size() ? " or " : ", ";
    out += std::to_string(approvalWaits[i]);
  }
  return out + " seconds (" + std::to_string(kUntilAnswered) + " waits until answered)";
}

}  // namespace qm
