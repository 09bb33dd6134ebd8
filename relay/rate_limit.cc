#include "relay/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace qm::relay {

RateLimiter::RateLimiter(const Clock& clock, double perSecond, double burst, size_t maxKeys)
    : clock_(clock), perSecond_(perSecond), burst_(burst), maxKeys_(maxKeys) {}

void RateLimiter::refill(Bucket& b, Time now) const {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  // A clock that steps back must not drain or overfill a bucket.
  if (elapsed > 0) b.tokens = std::min(burst_, b.tokens + elapsed * perSecond_);
  b.last = now;
}

void RateLimiter::prune(Time now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
  }
  if (buckets_.size() >= maxKeys_) buckets_.clear();
}

bool RateLimiter::allow(std::string_view key) {
  Time now = clock_.now();
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) prune(now);
    it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  } else {
    refill(it->second, now);
  }
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

}  // namespace qm::relay
