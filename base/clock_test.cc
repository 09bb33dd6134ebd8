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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Time t = Time::FromUnix(c.seconds, c.nanos, c.offset);
    EXPECT_EQ(t.Format(), c.want);
    auto back = Time::Parse(c.want);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Identical(t));
  }
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, RefusesMalformedTimes) {
  for (const char* text : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z",
                           "2026-02-29T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00.Z",
                           "2026-01-01T00:00:00.1234567890Z", "2026-01-01T00:00:00+0100",
                           "2026-01-01 00:00:00Z", "2026-01-01T00:00:00Zjunk"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Time::Parse(text).has_value());
  }
}

TEST(TimeTest, ArithmeticAndOrderIgnoreTheOffset) {
  Time a = Time::FromUnix(100, 900000000);
  Time b = a + 200ms;
  EXPECT_EQ(b.UnixSeconds(), 101);
  EXPECT_EQ(b.Nanos(), 100000000);
  EXPECT_EQ(b - a, 200ms);
  EXPECT_EQ((a - 1s).UnixSeconds(), 99);
  EXPECT_LT(a, b);
  EXPECT_EQ(a, a.InOffset(7200));
  EXPECT_FALSE(a.Identical(a.InOffset(7200)));
}

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock(Time::FromUnix(10));
  EXPECT_EQ(clock.Now().UnixSeconds(), 10);
  clock.Advance(60s);
  EXPECT_EQ(clock.Now().UnixSeconds(), 70);
  clock.Sleep(250ms);
  EXPECT_EQ(clock.Now() - Time::FromUnix(70), 250ms);
}

}  // namespace
}  // namespace qm
