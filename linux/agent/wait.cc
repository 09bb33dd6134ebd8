#include "linux/agent/wait.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "linux/agent/agent.h"

namespace qm {

bool isApprovalWait(int64_t seconds) {
  return std::find(approvalWaits.begin(), approvalWaits.end(), seconds) != approvalWaits.end();
}

Result<int64_t> parseApprovalWait(std::string_view text) {
  if (text == "until-answered") return kUntilAnswered;
  constexpr int64_t kSecond = 1'000'000'000;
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
  return ok();
}

}  // namespace qm
