// Token buckets per client address, on an injected clock so tests can move
// time instead of waiting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace qm::relay {

class RateLimiter {
 public:
  // Each key gets a bucket of `burst` tokens, refilled at `perSecond`.
  // At most `maxKeys` buckets are kept; when full, buckets that have refilled
  // completely are dropped first (they hold no information), and if none has,
  // the whole table is reset rather than growing without bound.
  // REQUIRES: clock outlives the limiter; perSecond > 0; burst >= 1.
  RateLimiter(const Clock& clock, double perSecond, double burst, size_t maxKeys = 100000);

  // Takes one token from the key's bucket; false when it is empty.
  bool allow(std::string_view key);

  // Buckets held now.
  size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Time last;
  };
  void refill(Bucket& b, Time now) const;
  void prune(Time now);

  const Clock& clock_;
  double perSecond_;
  double burst_;
  size_t maxKeys_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace qm::relay
