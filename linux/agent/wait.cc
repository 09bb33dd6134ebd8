// The agent's own approval wait, stored in agent.json; the offered choices
// are in core/wait.h.
#include "core/wait.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "linux/agent/agent.h"

namespace qm {

int64_t Agent::approvalWait() {
  std::lock_guard<std::mutex> lock(mu_);
  return approvalWaitLocked();
}

// The caller must hold mu_, which approvalWait() takes first. A stored value outside 1 to
// kUntilAnswered, such as 0, reads as the default and is left unchanged in state_.
int64_t Agent::approvalWaitLocked() const {
  if (state_.approvalWait >= 1 && state_.approvalWait <= kUntilAnswered) return state_.approvalWait;
  return kDefaultApprovalWait;
}

Status Agent::setApprovalWait(int64_t seconds) {
  if (!isApprovalWait(seconds)) return newRequestError(400, "Choose one of the offered waits.");
  std::lock_guard<std::mutex> lock(mu_);
  // The new value must be in state_ before saveLocked() runs; a failed save puts the old one back.
  int64_t old = std::exchange(state_.approvalWait, seconds);
  if (Status s = saveLocked(); !s) {
    state_.approvalWait = old;
    return newRequestError(500, "Couldn't save the wait: " + s.error().message());
  }
  return ok();
}

}  // namespace qm
