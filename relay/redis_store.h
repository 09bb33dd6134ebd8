// The registered computers kept in Redis, so that several relays share
// them: one key per computer holding the salt and the salted SHA-256 of its
// secret, as the SQLite store keeps them, with Redis's own expiry forgetting
// computers not seen for long.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "relay/lru.h"
#include "relay/redis.h"
#include "relay/store.h"

namespace qm::relay {

struct RedisStoreOptions {
  // Computers not seen for this long are forgotten.
  Duration forgetAfter = std::chrono::hours(24 * 180);
  // New computers per address group, shared by every relay on this Redis:
  // tokens per hour and bucket size.
  double registrationsPerHour = 20;
  // How many computers admitted here are remembered in memory, so that they
  // can come back to this relay while Redis is away.
  size_t remembered = 100'000;
};

// The key of a computer's registration; also used by the import.
std::string registrationKey(std::string_view machineId);

class RedisRegistrations : public RegistrationStore {
 public:
  // `health` (may be null) hears of every outcome. REQUIRES: it outlives
  // the store.
  RedisRegistrations(std::unique_ptr<RedisConnection> redis, RedisStoreOptions options,
                     RedisHealth* health);

  // While Redis cannot be reached, a computer admitted by this store before
  // is checked against the copy it remembers; any other gets the error
  // (tagged redisUnavailable): nothing new is registered.
  Result<Admission> admit(std::string_view machineId, std::string_view secret, Time now,
                          bool mayRegister, std::string_view group) override;
  // Redis forgets by itself: always 0.
  Result<size_t> forgetUnseenSince(Time) override { return size_t{0}; }
  Status begin() override { return ok(); }
  Status commit() override { return ok(); }

 private:
  Result<Admission> admitFromRedis(std::string_view machineId, std::string_view secret, Time now,
                                   bool mayRegister, std::string_view group);
  Result<Admission> compare(std::string_view machineId, const std::string& stored,
                            std::string_view secret);

  std::unique_ptr<RedisConnection> redis_;
  RedisStoreOptions options_;
  RedisHealth* health_;
  LruMap<std::string> remembered_;
};

// Copies every registration of the SQLite file at `path` into Redis,
// keeping the salted hashes; a computer already in Redis is left as it is
// there. Returns how many were copied.
Result<size_t> importRegistrations(const std::string& path, RedisConnection& redis,
                                   Duration forgetAfter, Time now);

}  // namespace qm::relay
