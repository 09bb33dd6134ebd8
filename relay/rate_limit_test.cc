#include "relay/rate_limit.h"

#include <gtest/gtest.h>

namespace qm::relay {
namespace {

TEST(RateLimiterTest, SpendsTheBurstThenRefillsWithTime) {
  FakeClock clock;
  RateLimiter limiter(clock, /*perSecond=*/2, /*burst=*/3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
  // Other addresses have their own bucket.
  EXPECT_TRUE(limiter.Allow("10.0.0.2"));

  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.Allow("10.0.0.1"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));

  // A long pause refills no more than the burst.
  clock.Advance(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
}

TEST(RateLimiterTest, AClockThatStepsBackDoesNotRefill) {
  FakeClock clock;
  RateLimiter limiter(clock, 1, 1);
  EXPECT_TRUE(limiter.Allow("a"));
  clock.Advance(-std::chrono::hours(1));
  EXPECT_FALSE(limiter.Allow("a"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.Allow("a"));
}

TEST(RateLimiterTest, StaysBoundedWithManyAddresses) {
  FakeClock clock;
  RateLimiter limiter(clock, 1, 2, /*maxKeys=*/4);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(limiter.Allow("k" + std::to_string(i)));
    EXPECT_LE(limiter.Size(), 4u);
  }
  // Refilled buckets are dropped first; a spent one is kept while there is room.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(limiter.Allow("spent"));
  EXPECT_TRUE(limiter.Allow("spent"));
  EXPECT_TRUE(limiter.Allow("x"));
  EXPECT_FALSE(limiter.Allow("spent"));
}

}  // namespace
}  // namespace qm::relay
