/*
 * Runs the wait conversions over tables of inputs and expected results, with the input traced so
 * that a failure names its row.
 */
#include "core/wait.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Only the total counts, not the spelling: 4m60s is 240 + 60 = 300, and 24h gives the same 86400
// as until-answered. 45s and 1m30s (90) are whole seconds but not offered, so they are refused.
TEST(ParseApprovalWait, OfferedChoicesInAnySpelling) {
  struct Case {
    const char* text;
    int64_t seconds;  // 0: refused
  };
  const Case cases[] = {
      {"30s", 30},
      {"1m", 60},
      {"5m", 300},
      {"300s", 300},
      {"15m", 900},
      {"until-answered", 86400},
      {"24h", 86400},
      {"0.5m", 30},
      {"1m0s", 60},
      {"4m60s", 300},
      {"60000ms", 60},
      {"+30s", 30},
      {"45s", 0},
      {"1.5m", 0},
      {"1m30s", 0},
      {"30.5s", 0},
      {"-30s", 0},
      {"30", 0},
      {"30 s", 0},
      {"s", 0},
      {".s", 0},
      {"", 0},
      {"0", 0},
      {"30S", 0},
      {"until answered", 0},
      {"99999999999999999999h", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseApprovalWait(c.text);
    // 0 can mark a refusal because no offered wait is 0.
    if (c.seconds == 0) {
      // An assertion, since error() on the next line needs a failed result.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "choose 30s, 1m, 5m, 15m or until-answered");
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.seconds);
    }
  }
}

// Covers values that are not offered too: 90000 is past a day, 150 rounds down to 2 minutes, and
// 59 is the last value told in seconds.
TEST(DescribeApprovalWait, Words) {
  struct Case {
    int64_t seconds;
    const char* words;
  };
  const Case cases[] = {
      {30, "30 seconds"},          {60, "1 minute"},
      {300, "5 minutes"},          {900, "15 minutes"},
      {86400, "until you answer"}, {90000, "until you answer"},
      {150, "2 minutes"},          {59, "59 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(describeApprovalWait(c.seconds), c.words);
  }
}

// 120 is not an offered wait, yet it gets a name: approvalWaitName does not check its input
// against the list.
TEST(ApprovalWaitName, PickerNames) {
  struct Case {
    int64_t seconds;
    const char* name;
  };
  const Case cases[] = {
      {30, "30 seconds"},  {60, "1 minute"},          {300, "5 minutes"},
      {900, "15 minutes"}, {86400, "Until answered"}, {120, "2 minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(approvalWaitName(c.seconds), c.name);
  }
}

// A countdown never shows 0 while the approval still waits, and shows the
// whole wait at its start.
TEST(SecondsLeft, RoundsUp) {
  // Any start would do, as secondsLeft uses only the difference.
  const Time now = Time::fromUnix(1000);
  struct Case {
    Duration left;
    int64_t seconds;
  };
  const Case cases[] = {
      {std::chrono::nanoseconds(1), 1},
      {std::chrono::seconds(1), 1},
      {std::chrono::seconds(29) + std::chrono::nanoseconds(1), 30},
      {std::chrono::seconds(30), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(secondsLeft(now, now + c.left), c.seconds);
  }
}

// Compares the whole text, so changing, adding or reordering a wait fails here until the expected
// string follows.
TEST(OfferedWaitsInSeconds, NamesEveryChoice) {
  EXPECT_EQ(offeredWaitsInSeconds(),
            "30, 60, 300, 900 or 86400 seconds (86400 waits until answered)");
}

}  // namespace
}  // namespace qm
