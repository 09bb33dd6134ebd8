/*
 * Decides whether a computer may connect by comparing its secret with the salted hash under its
 * Redis key, and registers it when the key is free. admit() goes to Redis through admitFromRedis()
 * and turns to the copies in remembered_ only when the error carries the redisUnavailable tag.
 * compare() checks the secret on both paths and refreshes the remembered copy on a match.
 * importRegistrations() fills the same keys in the same layout, salt first and then hash.
 */
#include "relay/redis_store.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cmath>

#include "base/random.h"

namespace qm::relay {
namespace {

// A computer's last-seen time is its key's expiry; it is pushed back at most
// once a day, to spare Redis a write per connection.
constexpr int64_t kSeenResolutionMs = 24LL * 3600 * 1000;

// Registers a computer when its key is free and, when ARGV[6] is "1", the
// address group's bucket (KEYS[2], tokens per hour ARGV[3], size
// ARGV[4], now ARGV[5] in milliseconds) has a token. Returns 1 when
// registered, 0 when the key was taken meanwhile, -1 when over the limit.
constexpr std::string_view kRegisterScript = R"lua(
if ARGV[6] == '1' then
  local rate = tonumber(ARGV[3]) / 3600000
  local burst = tonumber(ARGV[4])
  local now = tonumber(ARGV[5])
  local b = redis.call('HMGET', KEYS[2], 't', 'at')
  local t = tonumber(b[1]) or burst
  local at = tonumber(b[2]) or now
  if now > at then t = math.min(burst, t + (now - at) * rate) end
  if t < 1 then return -1 end
  if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 0 end
  redis.call('HSET', KEYS[2], 't', t - 1, 'at', now)
  redis.call('PEXPIRE', KEYS[2], math.ceil(burst / rate) + 1000)
  return 1
end
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end
return 0
)lua";

int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string registrationKey(std::string_view machineId) {
  return "qm:reg:" + std::string(machineId);
}

RedisRegistrations::RedisRegistrations(std::unique_ptr<RedisConnection> redis,
                                       RedisStoreOptions options, RedisHealth* health)
    : redis_(std::move(redis)),
      options_(options),
      health_(health),
      remembered_(std::max<size_t>(1, options.remembered)) {}

Result<Admission> RedisRegistrations::compare(std::string_view machineId, const std::string& stored,
                                              std::string_view secret) {
  // The length is checked first because the code below slices at fixed offsets and would read past
  // the end of a shorter value.
  if (stored.size() != kSecretSaltSize + kSecretHashSize) {
    return Error::make("relay store: the registration of " + std::string(machineId) +
                       " in Redis is damaged");
  }
  Bytes salt(stored.begin(), stored.begin() + kSecretSaltSize);
  Bytes hash = saltedSecretHash(salt, secret);
  // The time this takes does not depend on where the bytes differ, so it doesn't tell how much of
  // the hash was right.
  bool same = CRYPTO_memcmp(stored.data() + kSecretSaltSize, hash.data(), hash.size()) == 0;
  if (!same) return Admission::kRejected;
  remembered_.get(machineId, [] { return std::string(); }) = stored;
  return Admission::kAccepted;
}

Result<Admission> RedisRegistrations::admit(std::string_view machineId, std::string_view secret,
                                            Time now, bool mayRegister, std::string_view group) {
  Result<Admission> r = admitFromRedis(machineId, secret, now, mayRegister, group);
  // Reported before the fallback, so health still hears Redis's error when the computer is then
  // admitted from memory.
  if (health_ != nullptr) health_->report(r);
  if (r || !r.error().find(redisUnavailable)) return r;
  // Redis is away: a computer this relay admitted before may come back.
  if (const std::string* stored = remembered_.find(machineId)) {
    // compare() writes to remembered_ on a match, so it gets a copy, not a reference into the map
    // it changes. A mismatch ends in the Redis error, not in kRejected.
    Result<Admission> again = compare(machineId, std::string(*stored), secret);
    if (again && *again == Admission::kAccepted) return again;
  }
  return r;
}

Result<Admission> RedisRegistrations::admitFromRedis(std::string_view machineId,
                                                     std::string_view secret, Time now,
                                                     bool mayRegister, std::string_view group) {
  const std::string key = registrationKey(machineId);
  const int64_t keepMs = millis(options_.forgetAfter);
  auto found = redis_->pipeline({{"GET", key}, {"PTTL", key}});
  if (!found) return Error::wrap("relay store", found.error());
  const RedisReply& value = (*found)[0];
  if (!value.isNil()) {
    Result<Admission> a = compare(machineId, value.str, secret);
    // Only a correct secret extends the key's life. With the default 180 days the expiry is
    // renewed once less than 179 days remain; a key without an expiry has a PTTL of -1 and gets
    // one here.
    if (a && *a == Admission::kAccepted && (*found)[1].integer < keepMs - kSeenResolutionMs) {
      // compare() has remembered the computer by now, so if Redis goes away at this step admit()
      // can still let it in from memory.
      auto touched = redis_->command({"PEXPIRE", key, std::to_string(keepMs)});
      if (!touched) return Error::wrap("relay store: mark as seen", touched.error());
    }
    return a;
  }
  if (!mayRegister) return Admission::kNotRegistered;

  Bytes salt = randomBytes(kSecretSaltSize);
  std::string stored = toString(salt) + toString(saltedSecretHash(salt, secret));
  int64_t nowMs = now.unixSeconds() * 1000;
  // The rate and the bucket size are both registrationsPerHour. With 20, a group starts with 20
  // tokens and gains one every 180,000 ms; its bucket key expires about 3,601,000 ms after the
  // last registration, when it would be full again anyway. The token is taken only after SET
  // succeeds, so losing the race costs none.
  auto reg = redis_->command({"EVAL", std::string(kRegisterScript), "2", key,
                              "qm:regrate:" + std::string(group), stored, std::to_string(keepMs),
                              std::to_string(options_.registrationsPerHour),
                              std::to_string(options_.registrationsPerHour), std::to_string(nowMs),
                              group.empty() ? "0" : "1"});
  if (!reg) return Error::wrap("relay store: register", reg.error());
  if (reg->integer == 1) {
    remembered_.get(machineId, [] { return std::string(); }) = stored;
    return Admission::kRegistered;
  }
  if (reg->integer < 0) return Admission::kNotRegistered;
  // Another relay registered it meanwhile: check against that.
  auto again = redis_->command({"GET", key});
  if (!again) return Error::wrap("relay store", again.error());
  // The key has gone again since the script found it taken; the attempt is refused and nothing is
  // registered.
  if (again->isNil()) return Admission::kRejected;
  return compare(machineId, again->str, secret);
}

Result<size_t> importRegistrations(const std::string& path, RedisConnection& redis,
                                   Duration forgetAfter, Time now) {
  // Opening would create a missing file; a misspelt name must not import
  // nothing and call it done.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::make("can't import: no file " + path);
  auto store = MachineStore::open(path);
  if (!store) return store.error();
  auto rows = (*store)->rows();
  if (!rows) return rows.error();
  constexpr size_t kBatch = 1000;
  size_t copied = 0;
  std::vector<std::vector<std::string>> batch;
  // SET with NX answers nil when the key exists, so only new registrations are counted. After an
  // error the batches sent earlier stay in Redis, and a second run skips them.
  auto flush = [&]() -> Status {
    if (batch.empty()) return ok();
    auto replies = redis.pipeline(batch);
    batch.clear();
    if (!replies) return Error::wrap("can't import", replies.error());
    for (const RedisReply& r : *replies) {
      if (!r.isNil()) ++copied;
    }
    return ok();
  };
  for (const MachineStore::Row& row : *rows) {
    if (!validMachineId(row.machineId) || row.salt.size() != kSecretSaltSize ||
        row.secretHash.size() != kSecretHashSize) {
      continue;
    }
    // With 180 days to keep, a computer last seen 50 days ago gets 130 days; one seen 200 days ago
    // comes to -20 and is skipped, as Redis refuses an expiry that isn't positive.
    int64_t leftMs = millis(forgetAfter) - (now.unixSeconds() - row.lastSeen.unixSeconds()) * 1000;
    if (leftMs <= 0) continue;
    batch.push_back({"SET", registrationKey(row.machineId),
                     toString(row.salt) + toString(row.secretHash), "NX", "PX",
                     std::to_string(leftMs)});
    if (batch.size() >= kBatch) {
      if (auto s = flush(); !s) return s.error();
    }
  }
  if (auto s = flush(); !s) return s.error();
  return copied;
}

}  // namespace qm::relay
