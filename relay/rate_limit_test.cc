#include "relay/rate_limit.h"

#include <gtest/gtest.h>

namespace qm::relay {
namespace {

TEST(RateLimiterTest, SpendsTheBurstThenRefillsWithTime) {
  FakeClock clock;
  RateLimiter limiter(clock, /*perSecond=*/2, /*burst=*/3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1"));
  // Other addresses have their own bucket.
  EXPECT_TRUE(limiter.allow("10.0.0.2"));

  clock.advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(limiter.allow("10.0.0.1"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.allow("10.0.0.1"));
  EXPECT_FALSE(limiter.allow("10.0.0.1"));

  // A long pause refills no more than the burst.
  clock.advance(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.allow("10.0.0.1"));
}

TEST(RateLimiterTest, AClockThatStepsBackDoesNotRefill) {
  FakeClock clock;
  RateLimiter limiter(clock, 1, 1);
  EXPECT_TRUE(limiter.allow("a"));
  clock.advance(-std::chrono::hours(1));
  EXPECT_FALSE(limiter.allow("a"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.allow("a"));
}

TEST(RateLimiterTest, StaysBoundedWithManyAddresses) {
  FakeClock clock;
  RateLimiter limiter(clock, 1, 2, /*maxKeys=*/4);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(limiter.allow("k" + std::to_string(i)));
    EXPECT_LE(limiter.size(), 4u);
  }
  // Refilled buckets are dropped first; a spent one is kept while there is room.
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(limiter.allow("spent"));
  EXPECT_TRUE(limiter.allow("spent"));
  EXPECT_TRUE(limiter.allow("x"));
  EXPECT_FALSE(limiter.allow("spent"));
}

TEST(RateLimiterTest, AFloodOfNewKeysDoesNotResetABusyKey) {
  FakeClock clock;
  RateLimiter limiter(clock, 1, 2, /*maxKeys=*/3);
  EXPECT_TRUE(limiter.allow("busy"));
  EXPECT_TRUE(limiter.allow("busy"));
  // Each new key evicts the one used least recently; the busy key keeps
  // coming back and so keeps its spent bucket.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limiter.allow("new" + std::to_string(i)));
    EXPECT_FALSE(limiter.allow("busy")) << i;
    EXPECT_LE(limiter.size(), 3u);
  }
  // Peeking takes nothing.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.available("busy"));
  EXPECT_TRUE(limiter.available("busy"));
  EXPECT_TRUE(limiter.allow("busy"));
  EXPECT_FALSE(limiter.available("busy"));
  EXPECT_TRUE(limiter.available("never seen"));
}

TEST(AddressGroupTest, GroupsIPv6ByItsNetworkAndKeepsIPv4Whole) {
  struct Case {
    std::string address;
    std::string group;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(addressGroup(c.address), c.group);
  }
}

}  // namespace
}  // namespace qm::relay
