/*
 * Checks Time's text form, arithmetic and ordering, then the fake and monotonic clocks. The
 * formatting cases run both ways, so format and parse are held to the same text.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TimeTest, FormatsRFC3339WithOffsetAndTrimmedFraction) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    const char* want;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1767225600, 500000000, 0, "2026-01-01T00:00:00.5Z"},
      {1767225600, 123456789, 0, "2026-01-01T00:00:00.123456789Z"},
      {1767225600, 1000, 3600, "2026-01-01T01:00:00.000001+01:00"},
      {1767225600, 0, -(5 * 3600 + 30 * 60), "2025-12-31T18:30:00-05:30"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  // Parsing must restore the offset as well as the instant, hence identical() rather than ==,
  // which ignores the offset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Time t = Time::fromUnix(c.seconds, c.nanos, c.offset);
    EXPECT_EQ(t.format(), c.want);
    auto back = Time::parse(c.want);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->identical(t));
  }
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

// Most entries spoil one thing in an otherwise valid time, such as a leap day in a common year, a
// point without digits, a tenth fraction digit or an offset without its colon.
TEST(TimeTest, RefusesMalformedTimes) {
  for (const char* text :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00.1234567890Z",
        "2026-01-01T00:00:00+0100", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00Zjunk"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Time::parse(text).has_value());
  }
}

TEST(TimeTest, ArithmeticAndOrderIgnoreTheOffset) {
  // 900 ms plus 200 ms passes a full second, so this covers the carry: 100.9 s becomes 101.1 s.
  Time a = Time::fromUnix(100, 900000000);
  Time b = a + 200ms;
  EXPECT_EQ(b.unixSeconds(), 101);
  EXPECT_EQ(b.nanos(), 100000000);
  EXPECT_EQ(b - a, 200ms);
  EXPECT_EQ((a - 1s).unixSeconds(), 99);
  EXPECT_LT(a, b);
  EXPECT_EQ(a, a.inOffset(7200));
  EXPECT_FALSE(a.identical(a.inOffset(7200)));
}

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock(Time::fromUnix(10));
  EXPECT_EQ(clock.now().unixSeconds(), 10);
  clock.advance(60s);
  EXPECT_EQ(clock.now().unixSeconds(), 70);
  // Sleeping on the fake clock moves its time on and returns at once.
  clock.sleep(250ms);
  EXPECT_EQ(clock.now() - Time::fromUnix(70), 250ms);
}

// The spans it measures are real ones, and a wait it is given ends at its
// deadline without anyone waking it.
TEST(MonotonicClockTest, MeasuresRealSpans) {
  const Clock& clock = MonotonicClock::instance();
  Time start = clock.now();
  clock.sleep(20ms);
  Time slept = clock.now();
  EXPECT_GE(slept - start, 20ms);
  std::mutex mu;
  std::condition_variable cv;
  // waitUntil expects the lock held and returns with it held, so one lock serves both waits.
  std::unique_lock lock(mu);
  EXPECT_FALSE(clock.waitUntil(lock, cv, slept + 20ms, [] { return false; }));
  EXPECT_GE(clock.now() - slept, 20ms);
  // `ready` already holds, so the call returns at once in spite of the distant deadline.
  EXPECT_TRUE(clock.waitUntil(lock, cv, clock.now() + 24h, [] { return true; }));
}

}  // namespace
}  // namespace qm
