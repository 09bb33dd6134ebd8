/*
 * Checks the agent's approval wait from three sides: how a stored value is read, which values the
 * setter accepts, and what remains after a failed save.
 */
#include "core/wait.h"

#include <gtest/gtest.h>

#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

class ApprovalWaitTest : public fixtures::AgentFixture {};

TEST_F(ApprovalWaitTest, StoredValueOutsideTheRangeReadsAsTheDefault) {
  struct Case {
    int64_t stored;
    int64_t inForce;
  };
  // 86400 is the top of the range and is kept, while 86401 is one past it and falls back to 30.
  const Case cases[] = {{0, 30}, {-5, 30}, {86401, 30}, {600, 600}, {86400, 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    state_.approvalWait = c.stored;
    EXPECT_EQ(start().approvalWait(), c.inForce);
  }
}

TEST_F(ApprovalWaitTest, SetStoresOnlyOfferedWaits) {
  Agent& agent = start();
  // 45 lies inside the range that reading tolerates, yet the setter refuses it because it isn't an
  // offered choice.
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
  // The setter had already put 900 in memory, so reading 60 proves the rollback.
  EXPECT_EQ(agent.approvalWait(), 60);
}

}  // namespace
}  // namespace qm
