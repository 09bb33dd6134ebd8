/*
 * Limits how often each key may act, with one token bucket per key, and maps a client address to
 * the key it counts under. Buckets are refilled only when they are asked, from the time since the
 * last call, so no timer runs.
 */
#include "relay/rate_limit.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>

namespace qm::relay {

void TokenBucket::refill(Time now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  // A clock that steps back must not drain or overfill a bucket.
  if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * perSecond_);
  // Moves back with the clock too; otherwise a bucket would earn nothing until the clock had
  // caught up again.
  last_ = now;
}

bool TokenBucket::take(Time now) {
  refill(now);
  // Fractions add up between calls: at 2 per second, 499 ms give 0.998 and are refused, and 1 ms
  // more makes a whole token.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::available(Time now) {
  refill(now);
  return tokens_ >= 1;
}

RateLimiter::RateLimiter(const Clock& clock, double perSecond, double burst, size_t maxKeys)
    : clock_(clock), perSecond_(perSecond), burst_(burst), buckets_(std::max<size_t>(1, maxKeys)) {}

bool RateLimiter::allow(std::string_view key) {
  Time now = clock_.now();
  return buckets_.get(key, [&] { return TokenBucket(perSecond_, burst_, now); }).take(now);
}

bool RateLimiter::available(std::string_view key) {
  TokenBucket* b = buckets_.find(key);
  // An unknown key would start with a full bucket, so the answer is yes, and asking creates no
  // bucket.
  return b == nullptr || b->available(clock_.now());
}

std::string addressGroup(std::string_view address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  ip::address parsed = ip::make_address(address, ec);
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_string();
  ip::address_v6 v6 = parsed.to_v6();
  // Must come before the masking below, which would put all mapped IPv4 addresses into the one
  // group ::/64.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qm::relay
