/*
 * Runs the filter on a fake clock with a sink that records the lines passed on. The tests end a
 * window by advancing the clock, calling flush() or destroying the filter, and then look for the
 * counts among the recorded lines.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using ::testing::ElementsAre;

class LogFilterTest : public ::testing::Test {
 protected:
  LogSink sink() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }

  // A filter in a test body refers to the clock and still writes to `lines_` when destroyed, so
  // both live in the fixture, which outlives it.
  FakeClock clock_;
  std::vector<std::string> lines_;
};

TEST_F(LogFilterTest, RepeatsAreCountedAndReportedWhenTheWindowHasPassed) {
  LogFilter filter(sink(), clock_);
  for (int i = 0; i < 1000; ++i) filter.write("Rejected a request: bad signature");
  filter.write("Paired Ann's iPhone");
  EXPECT_EQ(lines_.size(), 4u);
  // Exactly the default window, which is enough because the filter compares with >=.
  clock_.advance(10s);
  filter.write("Paired Bob's iPhone");
  EXPECT_THAT(lines_,
              ElementsAre("Rejected a request: bad signature", "Rejected a request: bad signature",
                          "Rejected a request: bad signature", "Paired Ann's iPhone",
                          "Repeated 997 more times: Rejected a request: bad signature",
                          "Paired Bob's iPhone"));
  // The new window shows the line again.
  filter.write("Rejected a request: bad signature");
  EXPECT_EQ(lines_.back(), "Rejected a request: bad signature");
}

TEST_F(LogFilterTest, ManyDistinctLinesStopAtTheTotal) {
  LogFilter::Limits limits;
  limits.total = 5;
  limits.tracked = 3;
  LogFilter filter(sink(), clock_, limits);
  for (int i = 0; i < 50; ++i) filter.write("line " + std::to_string(i));
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[4], "line 4");
  filter.flush();
  EXPECT_THAT(std::vector<std::string>(lines_.begin() + 5, lines_.end()),
              ElementsAre("Left out 45 more log lines"));
}

TEST_F(LogFilterTest, TrackedLinesOverTheTotalAreCountedUnderTheirText) {
  LogFilter::Limits limits;
  limits.total = 2;
  LogFilter filter(sink(), clock_, limits);
  filter.write("a");
  filter.write("b");
  filter.write("a");
  filter.write("c");
  filter.flush();
  // "a" is held by the total of 2, not by its own limit of 3, and "c" is counted though it was
  // never shown.
  EXPECT_THAT(lines_, ElementsAre("a", "b", "Repeated 1 more time: a", "Repeated 1 more time: c"));
}

TEST_F(LogFilterTest, CountsAreWrittenAtTheEndAndAClockSetBackStartsAWindow) {
  {
    LogFilter filter(sink(), clock_);
    for (int i = 0; i < 5; ++i) filter.write("x");
    clock_.advance(-1h);
    filter.write("x");
    EXPECT_THAT(lines_, ElementsAre("x", "x", "x", "Repeated 2 more times: x", "x"));
    // One "x" was already shown in this window, so the third of these is the fourth and is held
    // until the filter is destroyed.
    filter.write("x");
    filter.write("x");
    filter.write("x");
  }
  EXPECT_EQ(lines_.back(), "Repeated 1 more time: x");
}

}  // namespace
}  // namespace qm
