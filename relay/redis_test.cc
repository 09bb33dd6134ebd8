/*
 * Tests the parsing of Redis addresses, then RedisRegistrations and importRegistrations() against
 * a live redis-server. Each RedisStoreTest test starts its own server in a fresh folder, and every
 * store() it makes acts as one more relay, sharing only Redis with the others. The time given to
 * admit() comes from clock_ and drives the registration limit, while the expiry of keys runs on
 * Redis's own clock, so moving the first doesn't age a registration.
 */
#include "relay/redis.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "relay/redis_store.h"
#include "relay/redis_testing.h"
#include "relay/store.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "c2HnmnD0DLXtG5HojN8iFCViWDUjy0VnamY0XMJtU8N";
constexpr std::string_view kOther = "b3RoZXItb3RoZXItb3RoZXItb3RoZXItb3RoZXItb3Ro";

TEST(RedisAddressTest, ParsesTheFormsAnOperatorWrites) {
  struct Case {
    std::string_view url;
    bool ok;
    std::string host;
    uint16_t port;
    std::string socket;
    std::string password;
    int database;
  } cases[] = {
      {"redis://127.0.0.1", true, "127.0.0.1", 6379, "", "", 0},
      {"redis://redis.internal:6380/2", true, "redis.internal", 6380, "", "", 2},
      {"redis://:s3cret@10.0.0.5:7000", true, "10.0.0.5", 7000, "", "s3cret", 0},
      {"redis://[::1]:6390", true, "::1", 6390, "", "", 0},
      {"unix:///run/redis/redis.sock", true, "", 6379, "/run/redis/redis.sock", "", 0},
      {"unix://:pw@/run/redis.sock?db=3", true, "", 6379, "/run/redis.sock", "pw", 3},
      {"http://127.0.0.1", false, "", 0, "", "", 0},
      {"redis://", false, "", 0, "", "", 0},
      {"redis://host:0", false, "", 0, "", "", 0},
      {"redis://host:65536", false, "", 0, "", "", 0},
      {"redis://host/x", false, "", 0, "", "", 0},
      {"redis://user:pw@host", false, "", 0, "", "", 0},
      {"unix://relative.sock", false, "", 0, "", "", 0},
      {"unix:///s.sock?timeout=3", false, "", 0, "", "", 0},
  };
  // For a form that must be refused only the failure is checked; the row's other columns are
  // fillers. Ports 0 and 65536 sit just outside the valid range on either side.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = RedisAddress::parse(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->socketPath, c.socket);
    EXPECT_EQ(a->password.str(), c.password);
    EXPECT_EQ(a->database, c.database);
    // Searching for an empty string matches at position 0, so a row without a password looks for a
    // byte that the description doesn't contain.
    EXPECT_EQ(a->describe().find(c.password.empty() ? "\x01" : c.password), std::string::npos)
        << "the password must not show in log lines";
  }
}

// Against a real redis-server of the test's own.
class RedisStoreTest : public ::testing::Test {
 protected:
  // A skip here leaves dir_ empty and server_ null, and TearDown() still runs.
  void SetUp() override {
    if (!TestRedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    std::string pattern = ::testing::TempDir() + "redis_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    server_ = std::make_unique<TestRedisServer>(dir_);
    ASSERT_TRUE(server_->start()) << "redis-server did not start";
  }
  void TearDown() override {
    // The server goes first, as it still writes to its folder while shutting down.
    server_.reset();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A relay's store; `health` hears of outages.
  std::unique_ptr<RedisRegistrations> store(RedisStoreOptions options = {},
                                            RedisHealth* health = nullptr) {
    auto address = RedisAddress::parse(server_->url());
    return std::make_unique<RedisRegistrations>(std::make_unique<RedisConnection>(*address, 300ms),
                                                options, health);
  }

  std::string dir_;
  std::unique_ptr<TestRedisServer> server_;
  FakeClock clock_;
};

TEST_F(RedisStoreTest, RegistersOnceAndChecksTheSecretFromAnyRelay) {
  auto a = store();
  auto b = store();
  Time now = clock_.now();
  EXPECT_EQ(a->admit("m1", kSecret, now, true, "127.0.0.1").value(), Admission::kRegistered);
  // The other relay sees the registration: the same secret passes, another
  // does not, and nothing registers over it.
  EXPECT_EQ(b->admit("m1", kSecret, now, true, "127.0.0.1").value(), Admission::kAccepted);
  EXPECT_EQ(b->admit("m1", kOther, now, true, "127.0.0.1").value(), Admission::kRejected);
  EXPECT_EQ(a->admit("m1", kSecret, now, true, "127.0.0.1").value(), Admission::kAccepted);
  EXPECT_EQ(b->admit("m2", kSecret, now, false, "127.0.0.1").value(), Admission::kNotRegistered);

  // Only the salt and salted hash are kept, and Redis forgets the computer
  // once it has not been seen for the set time.
  RedisConnection redis = server_->connect();
  auto stored = redis.command({"GET", registrationKey("m1")});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->str.size(), kSecretSaltSize + kSecretHashSize);
  EXPECT_EQ(stored->str.find(kSecret), std::string::npos);
  auto ttl = redis.command({"TTL", registrationKey("m1")});
  ASSERT_TRUE(ttl);
  // TTL counts in seconds: the default 180 days are 15,552,000, and the lower bound of 179 days
  // leaves room for the time the test takes.
  EXPECT_GT(ttl->integer, 179 * 24 * 3600);
  EXPECT_LE(ttl->integer, 180 * 24 * 3600);
}

TEST_F(RedisStoreTest, RegistrationsPerAddressAreCountedAcrossRelays) {
  RedisStoreOptions options;
  // A bucket of 2 tokens that gains one every 30 minutes, shared by both stores.
  options.registrationsPerHour = 2;
  auto a = store(options);
  auto b = store(options);
  Time now = clock_.now();
  EXPECT_EQ(a->admit("m1", kSecret, now, true, "10.0.0.1").value(), Admission::kRegistered);
  EXPECT_EQ(b->admit("m2", kSecret, now, true, "10.0.0.1").value(), Admission::kRegistered);
  // m1 and m2 took both tokens, one through each store, so the script finds 0 and returns -1.
  EXPECT_EQ(a->admit("m3", kSecret, now, true, "10.0.0.1").value(), Admission::kNotRegistered);
  // Another address has its own share, known computers always come back,
  // and the share refills with time.
  EXPECT_EQ(b->admit("m4", kSecret, now, true, "10.0.0.2").value(), Admission::kRegistered);
  // m1 is found by GET before the script would run, so the empty bucket doesn't matter.
  EXPECT_EQ(b->admit("m1", kSecret, now, true, "10.0.0.1").value(), Admission::kAccepted);
  // 31 minutes bring 31/30, or about 1.03 tokens, just enough for one registration.
  EXPECT_EQ(a->admit("m3", kSecret, now + std::chrono::minutes(31), true, "10.0.0.1").value(),
            Admission::kRegistered);
}

TEST_F(RedisStoreTest, WithoutRedisOnlyComputersAdmittedHereComeBack) {
  std::mutex mu;
  std::vector<std::string> changes;
  // Declared before the store, which keeps a pointer to it, and so destroyed after it.
  RedisHealth health([&](bool up, const std::string&) {
    std::lock_guard lock(mu);
    changes.push_back(up ? "up" : "down");
  });
  auto a = store({}, &health);
  Time now = clock_.now();
  ASSERT_EQ(a->admit("m1", kSecret, now, true, "").value(), Admission::kRegistered);
  {
    // m2 is registered through another store, so a has no copy of it when Redis goes away.
    auto b = store();
    ASSERT_EQ(b->admit("m2", kSecret, now, true, "").value(), Admission::kRegistered);
  }

  server_->stop();
  // Four admissions a round make 12 failures reported to health, yet the last check expects a
  // single "down".
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a->admit("m1", kSecret, now, true, "").value(), Admission::kAccepted);
    // Without Redis a wrong secret gives the Redis error rather than kRejected, as admit() drops
    // the result of a failed comparison with its copy.
    auto wrong = a->admit("m1", kOther, now, true, "");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().find(redisUnavailable));
    auto elsewhere = a->admit("m2", kSecret, now, true, "");
    ASSERT_FALSE(elsewhere);
    EXPECT_TRUE(elsewhere.error().find(redisUnavailable));
    auto fresh = a->admit("m3", kSecret, now, true, "");
    ASSERT_FALSE(fresh) << "nothing may register while Redis is away";
  }

  ASSERT_TRUE(server_->start());
  std::this_thread::sleep_for(400ms);  // past the wait before reconnecting
  // The server restarted on its append-only file: had m2 been lost, this would be kRegistered.
  // Getting kRegistered for m3 next shows that its attempts during the outage left nothing behind.
  EXPECT_EQ(a->admit("m2", kSecret, now, true, "").value(), Admission::kAccepted);
  EXPECT_EQ(a->admit("m3", kSecret, now, true, "").value(), Admission::kRegistered);
  std::lock_guard lock(mu);
  EXPECT_EQ(changes, (std::vector<std::string>{"down", "up"}));
}

TEST_F(RedisStoreTest, ImportsASQLiteFileWithItsHashes) {
  std::string path = dir_ + "/relay.db";
  Time now = clock_.now();
  {
    // The inner scope closes the SQLite store before the import opens the same file.
    auto sqlite = MachineStore::open(path);
    ASSERT_TRUE(sqlite);
    ASSERT_EQ((*sqlite)->admit("kept", kSecret, now).value(), Admission::kRegistered);
    ASSERT_EQ((*sqlite)->admit("stale", kSecret, now - std::chrono::hours(24 * 200)).value(),
              Admission::kRegistered);
  }
  RedisConnection redis = server_->connect();
  auto copied = importRegistrations(path, redis, std::chrono::hours(24 * 180), now);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, 1u) << "a computer past its time is not copied";

  auto a = store();
  // mayRegister is false from here on, so kAccepted can only come from the imported hash.
  EXPECT_EQ(a->admit("kept", kSecret, now, false, "").value(), Admission::kAccepted);
  EXPECT_EQ(a->admit("kept", kOther, now, false, "").value(), Admission::kRejected);
  EXPECT_EQ(a->admit("stale", kSecret, now, false, "").value(), Admission::kNotRegistered);

  // Again: what Redis has already is left alone.
  copied = importRegistrations(path, redis, std::chrono::hours(24 * 180), now);
  ASSERT_TRUE(copied);
  // NX leaves "kept" alone and "stale" is again past its time, so nothing is counted.
  EXPECT_EQ(*copied, 0u);
  auto missing = importRegistrations(dir_ + "/no-such.db", redis, std::chrono::hours(1), now);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace qm::relay
