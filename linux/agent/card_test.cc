#include "linux/agent/card.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

using testing::AgentFixture;

const std::string kCardA(64, 'a');
const std::string kCardB = std::string(63, 'b') + "0";
const std::string kCardC(64, 'c');

class CardTest : public AgentFixture {
 protected:
  PairedDevice Device(const std::string& id, const std::string& cardId) {
    PairedDevice d = DeviceOf(NewPhone(id, id, false), false);
    d.cardId = cardId;
    return d;
  }

  // The card task of one connection, sending into frames_.
  void Run(Duration tick) {
    task_ = std::jthread([this, tick](std::stop_token end) {
      runCard(*agent_, [this](std::string_view frame) { return Sent(frame); }, end, tick);
    });
  }
  void Stop() {
    task_.request_stop();
    task_.join();
  }
  Status Sent(std::string_view frame) {
    std::lock_guard<std::mutex> lock(mu_);
    ++attempts_;
    cv_.notify_all();
    if (failSends_) return Error::New("broken pipe");
    frames_.emplace_back(frame);
    return Ok();
  }
  // Waits for `n` frames in all (or up to `limit`) and returns them.
  std::vector<std::string> Frames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    return frames_;
  }
  void AwaitAttempts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return attempts_ >= n; });
  }
  void TearDown() override {
    if (task_.joinable()) Stop();
    AgentFixture::TearDown();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  int attempts_ = 0;
  bool failSends_ = false;
  std::jthread task_;
};

TEST_F(CardTest, ComposedFromValidCardIdsSortedOnce) {
  state_.devices = {Device("1", kCardC), Device("2", kCardA), Device("3", kCardC),
                    Device("4", std::string(64, 'A')),  // upper case: not valid
                    Device("5", ""), Device("6", kCardB)};
  Start();
  screen_.SetLocked(true);
  std::optional<Card> card = agent_->currentCard();
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(RelayCard{*card}.ToJSON(), R"({"card":{"approvals":[],"cards":[")" + kCardA +
                                           R"(",")" + kCardB + R"(",")" + kCardC +
                                           R"("],"locked":true}})");

  screen_.isLockedError = "no session";
  card = agent_->currentCard();
  ASSERT_TRUE(card.has_value());
  EXPECT_FALSE(card->locked.has_value());
}

TEST_F(CardTest, AbsentWithoutCardIds) {
  state_.devices = {Device("1", ""), Device("2", "not-a-card")};
  Start();
  EXPECT_FALSE(agent_->currentCard().has_value());
  Run(std::chrono::milliseconds(5));
  agent_->cardChanged();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  Stop();
  EXPECT_TRUE(Frames(0).empty());
}

TEST_F(CardTest, SentOnceUntilSomethingChanges) {
  state_.devices = {Device("1", kCardA)};
  Start();
  Run(std::chrono::milliseconds(5));
  std::vector<std::string> first = Frames(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], R"({"card":{"approvals":[],"cards":[")" + kCardA + R"("],"locked":false}})");

  // Many ticks and a wake-up later, nothing changed: nothing resent.
  agent_->cardChanged();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(Frames(1).size(), 1u);

  // A lock by other means reaches the card at the next tick.
  screen_.SetLocked(true);
  std::vector<std::string> after = Frames(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1].find(R"("locked":true)"), std::string::npos);
}

TEST_F(CardTest, WakeUpsSendWithoutWaitingForTheTick) {
  state_.devices = {Device("1", kCardA)};
  phone::Phone p = NewPhone("2", "Bob", false);
  state_.devices.push_back(DeviceOf(p, false));
  Start();
  Run(std::chrono::hours(1));
  ASSERT_EQ(Frames(1).size(), 1u);
  // A hello that registers a card id wakes the task.
  ASSERT_EQ(HelloAnswer(p, std::nullopt, kCardB).status, 200);
  std::vector<std::string> frames = Frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[1].find(kCardA + R"(",")" + kCardB), std::string::npos);
}

TEST_F(CardTest, FailedSendsAreLoggedAndRetried) {
  state_.devices = {Device("1", kCardA)};
  Start();
  {
    std::lock_guard<std::mutex> lock(mu_);
    failSends_ = true;
  }
  Run(std::chrono::milliseconds(5));
  AwaitAttempts(2);  // the failure was not taken as sent
  EXPECT_TRUE(logs_.Contains("Couldn't update the lock screen card: broken pipe"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    failSends_ = false;
  }
  EXPECT_EQ(Frames(1).size(), 1u);
}

TEST_F(CardTest, ResentAfterReconnectAndAfterItWasGone) {
  state_.devices = {Device("1", kCardA)};
  Start();
  Run(std::chrono::milliseconds(5));
  ASSERT_EQ(Frames(1).size(), 1u);
  Stop();
  // A new connection starts with no card sent.
  Run(std::chrono::milliseconds(5));
  std::vector<std::string> frames = Frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
}

TEST_F(CardTest, SentAgainWhenAPhoneRegistersAfterAllLeft) {
  phone::Phone p = NewPhone("1", "Ada", false);
  state_.devices = {DeviceOf(p, false)};
  state_.devices[0].cardId = kCardA;
  Start();
  Run(std::chrono::milliseconds(5));
  ASSERT_EQ(Frames(1).size(), 1u);
  ASSERT_EQ(HelloAnswer(p, std::nullopt, "").status, 200);  // card id cleared
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(HelloAnswer(p, std::nullopt, kCardA).status, 200);
  // The same card as before, sent again because the card was gone between.
  std::vector<std::string> frames = Frames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
}

}  // namespace
}  // namespace qm
