#include "linux/agent/wait.h"

#include <gtest/gtest.h>

#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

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
    if (c.seconds == 0) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), "choose 30s, 1m, 5m, 15m or until-answered");
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.seconds);
    }
  }
}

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

class ApprovalWaitTest : public fixtures::AgentFixture {};

TEST_F(ApprovalWaitTest, StoredValueOutsideTheRangeReadsAsTheDefault) {
  struct Case {
    int64_t stored;
    int64_t inForce;
  };
  const Case cases[] = {{0, 30}, {-5, 30}, {86401, 30}, {600, 600}, {86400, 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    state_.approvalWait = c.stored;
    EXPECT_EQ(start().approvalWait(), c.inForce);
  }
}

TEST_F(ApprovalWaitTest, SetStoresOnlyOfferedWaits) {
  Agent& agent = start();
  Status refused = agent.setApprovalWait(45);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().find(requestError).has_value());
  EXPECT_EQ(refused.error().code(), 400);
  EXPECT_EQ(refused.error().message(), "Choose one of the offered waits.");

  ASSERT_TRUE(agent.setApprovalWait(300).has_value());
  EXPECT_EQ(agent.approvalWait(), 300);
  EXPECT_EQ(savedState().approvalWait, 300);
}

TEST_F(ApprovalWaitTest, FailedSaveKeepsTheOldWait) {
  state_.approvalWait = 60;
  Agent& agent = start();
  fs_.failSaves = true;
  Status s = agent.setApprovalWait(900);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), 500);
  EXPECT_EQ(s.error().message(), "Couldn't save the wait: disk full");
  EXPECT_EQ(agent.approvalWait(), 60);
}

}  // namespace
}  // namespace qm
