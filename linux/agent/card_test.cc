#include "linux/agent/card.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

using fixtures::ControlFixture;

const std::string kCardA(64, 'a');
const std::string kCardB = std::string(63, 'b') + "0";
const std::string kCardC(64, 'c');

// The card task runs on the agent's fake clock: a test moves the clock on
// (tick) or wakes the task, and then, once the task waits again (settle),
// sees exactly the frames that were due.
class CardTest : public ControlFixture {
 protected:
  PairedDevice device(const std::string& id, const std::string& cardId) {
    PairedDevice d = deviceOf(newPhone(id, id, false), false);
    d.cardId = cardId;
    return d;
  }

  // Starts the card task of one connection, sending into frames_, and
  // returns once it has made its first pass.
  void run() {
    task_ = std::jthread([this](std::stop_token end) {
      runCard(
          *agent_, [this](std::string_view frame) { return sent(frame); }, end);
    });
    settle();
  }
  void stop() {
    task_.request_stop();
    task_.join();
  }
  // Returns once the card task has done what was due and waits again.
  void settle() { ASSERT_TRUE(clock_.awaitWaiters(1)) << "the card task never came to wait"; }
  // Moves the clock on by `n` ticks, one at a time, settling after each.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock_.advance(kCardTick);
      settle();
    }
  }

  Status sent(std::string_view frame) {
    std::lock_guard<std::mutex> lock(mu_);
    ++attempts_;
    cv_.notify_all();
    if (failSends_) return Error::make("broken pipe");
    frames_.emplace_back(frame);
    return ok();
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  int attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }
  // For wake-ups from another thread: waits up to `limit` of real time for
  // `n` frames in all, and returns them.
  std::vector<std::string> awaitFrames(size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    return frames_;
  }
  void setFailSends(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    failSends_ = fail;
  }
  void TearDown() override {
    if (task_.joinable()) stop();
    ControlFixture::TearDown();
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
  run();
  agent_->cardChanged();
  settle();
  tick(3);
  stop();
  EXPECT_EQ(attempts(), 0);
  EXPECT_TRUE(frames().empty());
}

TEST_F(CardTest, SentOnceUntilSomethingChanges) {
  state_.devices = {device("1", kCardA)};
  start();
  run();
  std::vector<std::string> first = frames();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], R"({"card":{"approvals":[],"cards":[")" + kCardA + R"("],"locked":false}})");

  // Many ticks and a wake-up later, nothing changed: nothing resent.
  agent_->cardChanged();
  settle();
  tick(10);
  EXPECT_EQ(attempts(), 1);

  // A lock by other means reaches the card at the next tick, not before.
  screen_.setLocked(true);
  clock_.advance(kCardTick - 1ms);
  settle();
  EXPECT_EQ(frames().size(), 1u);
  clock_.advance(1ms);
  settle();
  std::vector<std::string> after = frames();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1].find(R"("locked":true)"), std::string::npos);
}

TEST_F(CardTest, WakeUpsSendWithoutWaitingForTheTick) {
  state_.devices = {device("1", kCardA)};
  phone::Phone p = newPhone("2", "Bob", false);
  state_.devices.push_back(deviceOf(p, false));
  start();
  run();
  ASSERT_EQ(frames().size(), 1u);
  const Time before = clock_.now();
  // A hello that registers a card id wakes the task.
  ASSERT_EQ(helloAnswer(p, std::nullopt, kCardB).status, 200);
  settle();
  std::vector<std::string> sent = frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find(kCardA + R"(",")" + kCardB), std::string::npos);
  EXPECT_EQ(clock_.now(), before);  // no tick came between
}

TEST_F(CardTest, FailedSendsAreLoggedAndRetried) {
  state_.devices = {device("1", kCardA)};
  start();
  setFailSends(true);
  run();
  EXPECT_EQ(attempts(), 1);
  tick();
  EXPECT_EQ(attempts(), 2);  // the failure was not taken as sent
  EXPECT_TRUE(logs_.contains("Couldn't update the lock screen card: broken pipe"));
  setFailSends(false);
  tick();
  EXPECT_EQ(frames().size(), 1u);
  tick();
  EXPECT_EQ(attempts(), 3);  // sent at last: not tried again
}

TEST_F(CardTest, ResentAfterReconnectAndAfterItWasGone) {
  state_.devices = {device("1", kCardA)};
  start();
  run();
  ASSERT_EQ(frames().size(), 1u);
  stop();
  // A new connection starts with no card sent.
  run();
  std::vector<std::string> sent = frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(CardTest, SentAgainWhenAPhoneRegistersAfterAllLeft) {
  phone::Phone p = newPhone("1", "Ada", false);
  state_.devices = {deviceOf(p, false)};
  state_.devices[0].cardId = kCardA;
  start();
  run();
  ASSERT_EQ(frames().size(), 1u);
  ASSERT_EQ(helloAnswer(p, std::nullopt, "").status, 200);  // card id cleared
  settle();
  EXPECT_EQ(frames().size(), 1u);
  ASSERT_EQ(helloAnswer(p, std::nullopt, kCardA).status, 200);
  settle();
  // The same card as before, sent again because the card was gone between.
  std::vector<std::string> sent = frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(CardTest, ResentEachTickWhileAnApprovalWaits) {
  state_.devices = {device("1", kCardA)};
  start();
  agent_->setRelayStatus("connected");
  serve();
  run();
  ASSERT_EQ(frames().size(), 1u);

  // The checker hands an approval over; registering it wakes the task.
  std::unique_ptr<ControlConnection> checker = client();
  Approval asked{.id = "Ab3dEf6hIj9kLm0n",
                 .title = "sudo true",
                 .detail = "ada on pts/1",
                 .nonce = std::string(43, 'n'),
                 .expiresIn = 30};
  ASSERT_TRUE(checker->writeLine(ControlRequest{"approval", "", asked}.toJSON()));
  auto waiting = checker->read<CheckerMessage>();
  ASSERT_TRUE(waiting.has_value()) << waiting.error().message();
  ASSERT_TRUE(waiting->waiting);
  settle();
  const auto entry = [](int left) {
    return R"("approvals":[{"detail":"ada on pts/1","expiresIn":)" + std::to_string(left) +
           R"(,"id":"Ab3dEf6hIj9kLm0n","title":"sudo true"}])";
  };
  std::vector<std::string> sent = frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find(entry(30)), std::string::npos) << sent[1];

  // The seconds left change, so every tick sends the card again.
  tick(2);
  sent = frames();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[2].find(entry(27)), std::string::npos) << sent[2];
  EXPECT_NE(sent[3].find(entry(24)), std::string::npos) << sent[3];

  // The checker gives up: the approval leaves the card, and the ticks
  // after that send nothing.
  checker.reset();
  sent = awaitFrames(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[4].find(R"("approvals":[])"), std::string::npos) << sent[4];
  settle();
  tick(3);
  EXPECT_EQ(frames().size(), 5u);
}

TEST_F(CardTest, TicksKeepTheirPaceWhenTheClockJumps) {
  state_.devices = {device("1", kCardA)};
  start();
  run();
  ASSERT_EQ(frames().size(), 1u);

  // Set back an hour: the next look at the lock state is still one tick
  // away, not an hour and a tick.
  clock_.set(clock_.now() - 1h);
  agent_->cardChanged();
  settle();
  screen_.setLocked(true);
  tick();
  ASSERT_EQ(frames().size(), 2u);

  // Moved on an hour and a second: one pass for the ticks missed, then
  // the ticks go on at their old pace.
  clock_.advance(1h + 1s);
  settle();
  screen_.setLocked(false);
  clock_.advance(2s - 1ms);
  settle();
  EXPECT_EQ(frames().size(), 2u);
  clock_.advance(1ms);
  settle();
  EXPECT_EQ(frames().size(), 3u);
}

}  // namespace
}  // namespace qm
