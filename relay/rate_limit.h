// Token buckets per client address, on an injected clock so tests can move
// time instead of waiting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "relay/lru.h"

namespace qm::relay {

// One bucket of `burst` tokens, refilled at `perSecond`; it starts full.
class TokenBucket {
 public:
  // REQUIRES: perSecond > 0; burst >= 1.
  TokenBucket(double perSecond, double burst, Time now)
      : perSecond_(perSecond), burst_(burst), tokens_(burst), last_(now) {}

  // Takes one token; false when there is none.
  bool take(Time now);
  // Whether a token is there, without taking it.
  bool available(Time now);

 private:
  void refill(Time now);

  double perSecond_;
  double burst_;
  double tokens_;
  Time last_;
};

class RateLimiter {
 public:
  // Each key gets a bucket of `burst` tokens, refilled at `perSecond`.
  // At most `maxKeys` buckets are kept; when full, the bucket used least
  // recently goes, so that a flood of new keys cannot reset the bucket of a
  // key that is busy right now.
  // REQUIRES: clock outlives the limiter; perSecond > 0; burst >= 1; maxKeys >= 1.
  RateLimiter(const Clock& clock, double perSecond, double burst, size_t maxKeys = 100000);

  // Takes one token from the key's bucket; false when it is empty.
  bool allow(std::string_view key);
  // Whether the key's bucket holds a token, without taking it.
  bool available(std::string_view key);

  // Buckets held now.
  size_t size() const { return buckets_.size(); }

 private:
  const Clock& clock_;
  double perSecond_;
  double burst_;
  LruMap<TokenBucket> buckets_;
};

// The key that rate limits and connection caps count a client address
// under: an IPv4 address as it is (also when written as an IPv4-mapped IPv6
// address), an IPv6 address by its /64 network, which one subscriber
// usually holds whole. Text that is not an address is its own key.
std::string addressGroup(std::string_view address);

}  // namespace qm::relay
