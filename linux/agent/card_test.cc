#include "linux/agent/card.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

using fixtures::AgentFixture;

const std::string kCardA(64, 'a');
const std::string kCardB = std::string(63, 'b') + "0";
const std::string kCardC(64, 'c');

class CardTest : public AgentFixture {
 protected:
  PairedDevice device(const std::string& id, const std::string& cardId) {
    PairedDevice d = deviceOf(newPhone(id, id, false), false);
    d.cardId = cardId;
    return d;
  }

  // The card task of one connection, sending into frames_.
  void run(Duration tick) {
    task_ = std::jthread([this, tick](std::stop_token end) {
      runCard(
          *agent_, [this](std::string_view frame) { return sent(frame); }, end, tick);
    });
  }
  void stop() {
    task_.request_stop();
    task_.join();
  }
  Status sent(std::string_view frame) {
    std::lock_guard<std::mutex> lock(mu_);
    ++attempts_;
    cv_.notify_all();
    if (failSends_) return Error::make("broken pipe");
    frames_.emplace_back(frame);
    return ok();
  }
  // Waits for `n` frames in all (or up to `limit`) and returns them.
  std::vector<std::string> sentFrames(size_t n,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    return frames_;
  }
  void awaitAttempts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return attempts_ >= n; });
  }
  void TearDown() override {
    if (task_.joinable()) stop();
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
  state_.devices = {
      device("1", kCardC), device("2", kCardA),
      device("3", kCardC), device("4", std::string(64, 'A')),  // upper case: not valid
      device("5", ""),     device("6", kCardB)};
  start();
  screen_.setLocked(true);
  std::optional<Card> card = agent_->currentCard();
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(RelayCard{*card}.toJSON(), R"({"card":{"approvals":[],"cards":[")" + kCardA + R"(",")" +
                                           kCardB + R"(",")" + kCardC + R"("],"locked":true}})");

  screen_.isLockedError = "no session";
  card = agent_->currentCard();
  ASSERT_TRUE(card.has_value());
  EXPECT_FALSE(card->locked.has_value());
}

TEST_F(CardTest, AbsentWithoutCardIds) {
  state_.devices = {device("1", ""), device("2", "not-a-card")};
  start();
  EXPECT_FALSE(agent_->currentCard().has_value());
  run(std::chrono::milliseconds(5));
  agent_->cardChanged();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  stop();
  EXPECT_TRUE(sentFrames(0).empty());
}

TEST_F(CardTest, SentOnceUntilSomethingChanges) {
  state_.devices = {device("1", kCardA)};
  start();
  run(std::chrono::milliseconds(5));
  std::vector<std::string> first = sentFrames(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], R"({"card":{"approvals":[],"cards":[")" + kCardA + R"("],"locked":false}})");

  // Many ticks and a wake-up later, nothing changed: nothing resent.
  agent_->cardChanged();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(sentFrames(1).size(), 1u);

  // A lock by other means reaches the card at the next tick.
  screen_.setLocked(true);
  std::vector<std::string> after = sentFrames(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1].find(R"("locked":true)"), std::string::npos);
}

TEST_F(CardTest, WakeUpsSendWithoutWaitingForTheTick) {
  state_.devices = {device("1", kCardA)};
  phone::Phone p = newPhone("2", "Bob", false);
  state_.devices.push_back(deviceOf(p, false));
  start();
  run(std::chrono::hours(1));
  ASSERT_EQ(sentFrames(1).size(), 1u);
  // A hello that registers a card id wakes the task.
  ASSERT_EQ(helloAnswer(p, std::nullopt, kCardB).status, 200);
  std::vector<std::string> frames = sentFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[1].find(kCardA + R"(",")" + kCardB), std::string::npos);
}

TEST_F(CardTest, FailedSendsAreLoggedAndRetried) {
  state_.devices = {device("1", kCardA)};
  start();
  {
    std::lock_guard<std::mutex> lock(mu_);
    failSends_ = true;
  }
  run(std::chrono::milliseconds(5));
  awaitAttempts(2);  // the failure was not taken as sent
  EXPECT_TRUE(logs_.contains("Couldn't update the lock screen card: broken pipe"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    failSends_ = false;
  }
  EXPECT_EQ(sentFrames(1).size(), 1u);
}

TEST_F(CardTest, ResentAfterReconnectAndAfterItWasGone) {
  state_.devices = {device("1", kCardA)};
  start();
  run(std::chrono::milliseconds(5));
  ASSERT_EQ(sentFrames(1).size(), 1u);
  stop();
  // A new connection starts with no card sent.
  run(std::chrono::milliseconds(5));
  std::vector<std::string> frames = sentFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
}

TEST_F(CardTest, SentAgainWhenAPhoneRegistersAfterAllLeft) {
  phone::Phone p = newPhone("1", "Ada", false);
  state_.devices = {deviceOf(p, false)};
  state_.devices[0].cardId = kCardA;
  start();
  run(std::chrono::milliseconds(5));
  ASSERT_EQ(sentFrames(1).size(), 1u);
  ASSERT_EQ(helloAnswer(p, std::nullopt, "").status, 200);  // card id cleared
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(helloAnswer(p, std::nullopt, kCardA).status, 200);
  // The same card as before, sent again because the card was gone between.
  std::vector<std::string> frames = sentFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
}

}  // namespace
}  // namespace qm
