/*
 * Runs an approval from the checker's request to the phone's answer and checks what both sides,
 * the log, hello and the card then show. The agent serves its real control socket on a thread; a
 * test plays the checker over a connection to it and the phone by passing built request bodies
 * straight to the agent. Two kinds of time are at work: approval deadlines follow the fake clock,
 * which moves when a test advances it, while waits for messages, verdicts and log lines take real
 * time. Validation and the notification frame are tested by direct calls, without the socket.
 */
#include "linux/agent/approvals.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/signing.h"
#include "linux/agent/agent_testing.h"
#include "linux/agent/control.h"

namespace qm {
namespace {

using fixtures::ControlFixture;
using fixtures::kMachineId;

// Valid as it stands, and equal on every call with the same id, so tests call it again to get the
// id or to rebuild what the checker sent.
Approval makeApproval(std::string id = "Ab3dEf6hIj9kLm0n") {
  Approval a;
  a.id = std::move(id);
  a.title = "sudo apt upgrade";
  a.detail = "ada on pts/1";
  a.nonce = "n0nce-n0nce-n0nce-n0nce-n0nce-n0nce-n0nce-x";
  a.expiresIn = 30;
  return a;
}

// The cases that break two rules at once pin the order of the checks. 300 letters and a line feed
// make 301 code points, so the length error wins over the line break; a line break in turn wins
// over a timeout of 0.
TEST(ValidateApproval, RulesInOrder) {
  // Changes a fresh valid approval for every case, so a case fails just for what its own change
  // breaks.
  const auto with = [](auto change) {
    std::optional<Approval> a = makeApproval();
    change(*a);
    return a;
  };
  // In UTF-8 this is 600 bytes but 300 code points, since codePoints skips continuation bytes. The
  // title passes at this length and fails with one more character, which a limit in bytes would
  // get wrong.
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  struct Case {
    const char* name;
    std::optional<Approval> approval;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", makeApproval(), ""},
      {"absent", std::nullopt, "incomplete approval request"},
      {"no id", with([](Approval& a) { a.id.clear(); }), "incomplete approval request"},
      {"no nonce", with([](Approval& a) { a.nonce.clear(); }), "incomplete approval request"},
      {"no title", with([](Approval& a) { a.title.clear(); }), "incomplete approval request"},
      {"no detail is fine", with([](Approval& a) { a.detail.clear(); }), ""},
      {"id 100", with([](Approval& a) { a.id = std::string(100, 'i'); }), ""},
      {"id 101", with([](Approval& a) { a.id = std::string(101, 'i'); }),
       "approval request too long"},
      {"nonce 101", with([](Approval& a) { a.nonce = std::string(101, 'n'); }),
       "approval request too long"},
      {"title 300 code points", with([&](Approval& a) { a.title = e300; }), ""},
      {"title 301 code points", with([&](Approval& a) { a.title = e300 + "x"; }),
       "approval request too long"},
      {"detail 301", with([](Approval& a) { a.detail = std::string(301, 'd'); }),
       "approval request too long"},
      {"too long before line breaks",
       with([](Approval& a) { a.title = std::string(300, 't') + "\n"; }),
       "approval request too long"},
      {"title LF", with([](Approval& a) { a.title = "sudo\nrm"; }),
       "approval request has line breaks"},
      {"detail CR", with([](Approval& a) { a.detail = "x\ry"; }),
       "approval request has line breaks"},
      {"line break before timeout", with([](Approval& a) { a.detail = "x\n", a.expiresIn = 0; }),
       "approval request has line breaks"},
      {"expiresIn 0", with([](Approval& a) { a.expiresIn = 0; }),
       "approval request has an invalid timeout"},
      {"expiresIn -1", with([](Approval& a) { a.expiresIn = -1; }),
       "approval request has an invalid timeout"},
      {"expiresIn 86400", with([](Approval& a) { a.expiresIn = 86400; }), ""},
      {"expiresIn 86401", with([](Approval& a) { a.expiresIn = 86401; }),
       "approval request has an invalid timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = validateApproval(c.approval);
    if (c.want.empty()) {
      // The streamed text is evaluated when the expectation fails, so error() is not called on a
      // status that holds none.
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      // An ASSERT, because the next line reads the error and there is none if validation passed.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

class ApprovalsTest : public ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    // These limits must be set before start(), which passes them to the agent. `verdict` is how
    // long the conversation waits for a silent checker, and `answer` how long the phone's command
    // waits for the conversation. `answer` has to stay the longer one: otherwise the command gives
    // up first and the phone reads that the request isn't waiting, not that the computer didn't
    // confirm.
    approvalTimes_.verdict = std::chrono::milliseconds(300);
    approvalTimes_.answer = std::chrono::seconds(5);
    // awaitPhone sleeps in real time but compares the deadline with the fake clock. Waking every
    // 10 ms lets it notice an advanced clock soon.
    approvalTimes_.deadlinePoll = std::chrono::milliseconds(10);
  }

  // A running agent with phones A and B paired, connected to the relay.
  void servePaired() {
    // The agent is built from state_, so the devices go in before start(). The relay status is set
    // on the running agent, and must be exactly "connected" or approvals are refused.
    state_.devices = {deviceOf(a_), deviceOf(b_)};
    start();
    agent_->setRelayStatus("connected");
    serve();
  }

  // Plays the checker: hands `approval` over and reads the first answer.
  struct Checker {
    // Keep this open for as long as the approval should wait: the agent takes the end of the
    // stream as the checker giving up.
    std::unique_ptr<ControlConnection> conn;
    CheckerMessage first;
  };
  Checker ask(const Approval& approval) {
    Checker c{client(), {}};
    ControlRequest request{"approval", "", approval};
    EXPECT_TRUE(c.conn->writeLine(request.toJSON()));
    // Either the "waiting" message or a refusal. The agent registers the approval before it writes
    // "waiting", so after that message the approval can already be found.
    auto m = c.conn->read<CheckerMessage>();
    EXPECT_TRUE(m.has_value()) << m.error().message();
    c.first = m.value_or(CheckerMessage{});
    return c;
  }
  static CheckerMessage next(Checker& c) {
    auto m = c.conn->read<CheckerMessage>();
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(CheckerMessage{});
  }

  // The approvals the phone sees in a hello.
  std::vector<Approval> waitingApprovals() { return helloFrom(a_).approvals; }
  // Waits until neither hello nor the card lists any approval.
  bool awaitNoneWaiting() {
    // Polls for up to about 5 s (500 times 10 ms). The entry is removed on the agent's side when
    // the conversation is destroyed, which can come after the checker and the phone have their
    // last messages.
    for (int i = 0; i < 500; ++i) {
      std::optional<Card> card = agent_->currentCard();
      if (agent_->waitingApprovals().empty() && (!card || card->approvals.empty())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until `id` is waiting.
  Approval awaitWaiting(const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      for (const Approval& a : agent_->waitingApprovals()) {
        // A copy whose expiresIn is the time left at this moment, not the value the checker sent.
        if (a.id == id) return a;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "approval " << id << " never waited";
    return {};
  }

  // The phone's command, carried out on a thread of its own since an
  // approve waits for the checker's verdict.
  std::future<Agent::Answer> answerAsync(const CommandRequest& request) {
    // The request is captured by value because the thread may still use it after the caller's
    // object is gone. The future's destructor waits for the command to finish, so a test that
    // leaves early still joins it.
    return std::async(std::launch::async, [this, request] { return send(request); });
  }
  CommandRequest approve(const phone::Phone& p, const Approval& a) {
    auto r = p.approve(kMachineId, a);
    EXPECT_TRUE(r.has_value());
    return r.value_or(CommandRequest{});
  }

  phone::Phone a_ = newPhone("PHONE-A", "Ada's iPhone");
  phone::Phone b_ = newPhone("PHONE-B", "Bob's iPhone");
};

TEST_F(ApprovalsTest, RefusedRequestsAreAnsweredWithTheReason) {
  struct Case {
    const char* name;
    bool paired;
    const char* relayStatus;
    // None sends a request without any approval, which is not the same as an approval with a
    // timeout of 0.
    std::optional<int64_t> expiresIn;
    std::string want;
  };
  const Case cases[] = {
      {"invalid timeout", true, "connected", 0, "approval request has an invalid timeout"},
      {"no approval", true, "connected", std::nullopt, "incomplete approval request"},
      {"relay down", true, "offline (dial tcp: refused), retrying", 30,
       "not connected to the relay"},
      {"still connecting", true, "connecting", 30, "not connected to the relay"},
      {"nobody paired", false, "connected", 30, "no iPhone is paired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.devices.clear();
    if (c.paired) state_.devices = {deviceOf(a_)};
    // Called here although serve() can start an agent: serve() keeps an existing one, so later
    // cases would run with the first case's devices.
    start();
    agent_->setRelayStatus(c.relayStatus);
    serve();

    ControlRequest request{"approval", "", std::nullopt};
    if (c.expiresIn) {
      request.approval = makeApproval();
      request.approval->expiresIn = *c.expiresIn;
    }
    std::string raw = rawCall(request.toJSON());
    // Compared byte for byte: a refusal carries the error key alone, with no "waiting" or
    // "expiresIn" beside it.
    EXPECT_EQ(raw, R"({"error":")" + c.want + "\"}\n");
    EXPECT_TRUE(agent_->waitingApprovals().empty());
    // helloFrom expects status 200, so hello is asked just where the phone is paired.
    if (c.paired) {
      EXPECT_TRUE(waitingApprovals().empty());
    }
    // The server thread uses the agent, so it has to end before the next case's start() replaces
    // that agent.
    EXPECT_TRUE(stopServer().has_value());
  }
}

TEST_F(ApprovalsTest, WaitsTheConfiguredWaitAndShowsItInHello) {
  state_.approvalWait = 300;
  servePaired();
  Approval asked = makeApproval();
  asked.expiresIn = 600;  // the checker's own value only has to be valid
  Checker checker = ask(asked);
  EXPECT_TRUE(checker.first.waiting);
  EXPECT_EQ(checker.first.expiresIn, 300);
  EXPECT_TRUE(checker.first.error.empty());
  // Waits, since the agent logs this after writing the "waiting" message and the test may get here
  // first.
  EXPECT_TRUE(logs_.waitFor("Waiting for your iPhone to approve: sudo apt upgrade"));

  clock_.advance(std::chrono::milliseconds(500));
  std::vector<Approval> waiting = waitingApprovals();
  ASSERT_EQ(waiting.size(), 1u);
  // Apart from the time left, hello shows the approval as the checker sent it, nonce included.
  Approval shown = asked;
  shown.expiresIn = 300;  // 299.5 s left, rounded up
  EXPECT_EQ(waiting[0], shown);
}

TEST_F(ApprovalsTest, DenyIsRoutedToTheCheckerWithoutSignature) {
  servePaired();
  Checker checker = ask(makeApproval());
  Approval a = awaitWaiting(makeApproval().id);

  // Sent on the test's own thread: a deny returns without waiting for a verdict, unlike an
  // approve.
  Agent::Answer phone = send(b_.deny(a));
  ASSERT_EQ(phone.status, 200) << phone.body;
  EXPECT_EQ(decode(phone),
            (CommandResponse{true, false, "Denied. It asks for the password instead."}));

  CheckerMessage decision = next(checker);
  CheckerMessage want;
  want.decision = "deny";
  want.deviceId = "PHONE-B";
  // Comparing the whole message also shows that the signature is empty.
  EXPECT_EQ(decision, want);
  EXPECT_TRUE(logs_.contains("Bob's iPhone denied: sudo apt upgrade"));
  // The conversation is over: the checker's stream ends, the entry goes.
  EXPECT_TRUE(checker.conn->readValue().error().is(errEndOfStream));
  EXPECT_TRUE(awaitNoneWaiting());
}

TEST_F(ApprovalsTest, ApproveWaitsForTheCheckersVerdict) {
  struct Case {
    const char* name;
    std::optional<std::string> verdict;  // none: the checker stays silent
    int status;
    std::string text;  // the phone's message or error
  };
  const Case cases[] = {
      {"accepted", R"({"accepted":true})", 200, "Approved"},
      {"refused with a reason",
       R"({"accepted":false,"error":"the computer rejected this iPhone's signature."})", 403,
       "the computer rejected this iPhone's signature."},
      {"refused without a reason", R"({"accepted":false})", 403,
       "The computer rejected the approval."},
      {"no accepted key", R"({"error":"huh"})", 403, "The computer didn't confirm the approval."},
      {"silent", std::nullopt, 403, "The computer didn't confirm the approval."},
  };
  servePaired();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of earlier cases. Two cases end with the same rejection text, so an old line
    // could otherwise satisfy the check below.
    logs_.take();
    Checker checker = ask(makeApproval());
    Approval a = awaitWaiting(makeApproval().id);
    std::future<Agent::Answer> phone = answerAsync(approve(a_, a));

    CheckerMessage decision = next(checker);
    EXPECT_EQ(decision.decision, "approve");
    EXPECT_EQ(decision.deviceId, "PHONE-A");
    // What the checker verifies: the phone's signature over the approval
    // the checker sent.
    EXPECT_TRUE(deviceOf(a_).validSignature(approvalMessage(kMachineId, "PHONE-A", makeApproval()),
                                            decision.signature));
    // Without a verdict the conversation gives up after the 300 ms from SetUp and reports the
    // approval as not confirmed.
    if (c.verdict) {
      EXPECT_TRUE(checker.conn->writeLine(*c.verdict));
    }

    Agent::Answer answer = phone.get();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(decode(answer), (CommandResponse{true, false, "Approved"}));
      EXPECT_TRUE(logs_.contains("Ada's iPhone approved: sudo apt upgrade"));
      // An accepted approve marks the phone as used; index 0 is PHONE-A, the first that
      // servePaired lists.
      EXPECT_EQ(agent_->state().devices[0].lastUsedAt, clock_.now());
    } else {
      EXPECT_EQ(errorText(answer), c.text);
      EXPECT_TRUE(logs_.contains("Approval from Ada's iPhone rejected: " + c.text));
    }
    EXPECT_TRUE(checker.conn->readValue().error().is(errEndOfStream));
    // The next case reuses the same approval id, so this one must be gone first.
    EXPECT_TRUE(awaitNoneWaiting());
  }
}

TEST_F(ApprovalsTest, OnlyTheFirstAnswerCounts) {
  servePaired();
  Checker checker = ask(makeApproval());
  Approval a = awaitWaiting(makeApproval().id);

  // A forged approve changes nothing.
  CommandRequest forged = approve(b_, a);
  // Signed with B's key but sent as A, so the check against A's public key fails. That check comes
  // before the approval is marked as answered, which is why it is still waiting afterwards.
  forged.deviceId = "PHONE-A";
  Agent::Answer bad = send(forged);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(errorText(bad), "The computer rejected this iPhone's signature.");
  EXPECT_EQ(waitingApprovals().size(), 1u);

  std::future<Agent::Answer> first = answerAsync(approve(a_, a));
  // Reading the decision first fixes the order: the approval is marked as answered before its
  // decision reaches the checker, so the answers below are certain to be late.
  EXPECT_EQ(next(checker).decision, "approve");
  // Answered: no longer offered, and a second answer is refused.
  EXPECT_TRUE(waitingApprovals().empty());
  // B's approve is correctly signed, so it is refused for being second and not for its signature.
  for (const CommandRequest& second : {approve(b_, a), b_.deny(a)}) {
    Agent::Answer late = send(second);
    EXPECT_EQ(late.status, 403);
    EXPECT_EQ(errorText(late), "That request isn't waiting anymore.");
  }
  // The verdict has to arrive within 300 ms of the decision. Slow steps added above would turn the
  // first answer into a 403.
  EXPECT_TRUE(checker.conn->writeLine(R"({"accepted":true})"));
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(ApprovalsTest, UnknownDevicesAndApprovals) {
  servePaired();
  Approval a = makeApproval();
  phone::Phone stranger = newPhone("PHONE-X", "Eve's iPhone");
  // Neither the device nor the approval is known here. The device is checked first, so a stranger
  // gets the pairing error and learns nothing about the approval.
  Agent::Answer unknown = send(stranger.deny(a));
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(errorText(unknown),
            "This iPhone isn't paired with that computer anymore. Pair it again.");
  Agent::Answer gone = send(a_.deny(a));
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(errorText(gone), "That request isn't waiting anymore.");
}

TEST_F(ApprovalsTest, CheckerThatGivesUpRemovesTheApproval) {
  state_.devices = {deviceOf(a_)};
  // 64 hexadecimal digits make a valid card id, which gives the agent a card to show. servePaired
  // would overwrite this device, so the test starts the agent itself.
  state_.devices[0].cardId = std::string(64, 'c');
  start();
  agent_->setRelayStatus("connected");
  serve();
  struct Case {
    const char* name;
    // Before the phone has answered, whatever comes from the checker cancels the request: the end
    // of the stream, a readable message or a line that can't be parsed.
    std::function<void(ControlConnection&)> giveUp;
  };
  const Case cases[] = {
      {"closes", [](ControlConnection& c) { ::shutdown(c.fd(), SHUT_RDWR); }},
      {"sends something", [](ControlConnection& c) { EXPECT_TRUE(c.writeLine("{}")); }},
      {"sends garbage", [](ControlConnection& c) { EXPECT_TRUE(c.writeLine("nonsense")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.take();
    Checker checker = ask(makeApproval());
    Approval a = awaitWaiting(makeApproval().id);
    ASSERT_TRUE(agent_->currentCard().has_value());
    EXPECT_EQ(agent_->currentCard()->approvals.size(), 1u);

    c.giveUp(*checker.conn);
    EXPECT_TRUE(logs_.waitFor("The request was cancelled: sudo apt upgrade"));
    EXPECT_TRUE(awaitNoneWaiting());
    EXPECT_TRUE(waitingApprovals().empty());
    EXPECT_TRUE(agent_->currentCard()->approvals.empty());
    Agent::Answer late = send(a_.deny(a));
    EXPECT_EQ(errorText(late), "That request isn't waiting anymore.");
  }
}

TEST_F(ApprovalsTest, NoAnswerBeforeTheDeadline) {
  servePaired();
  Checker checker = ask(makeApproval());
  Approval a = awaitWaiting(makeApproval().id);
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(waitingApprovals().size(), 1u);
  // Exactly at the deadline, 30 s after registration, the approval counts as expired: it waits
  // while now is before the deadline, not when they are equal.
  clock_.advance(std::chrono::seconds(1));

  CheckerMessage timedOut = next(checker);
  CheckerMessage want;
  want.error = "No answer from your iPhone.";
  EXPECT_EQ(timedOut, want);
  EXPECT_TRUE(logs_.waitFor("No answer from your iPhone: sudo apt upgrade"));
  EXPECT_TRUE(awaitNoneWaiting());
  Agent::Answer late = send(a_.deny(a));
  EXPECT_EQ(errorText(late), "That request isn't waiting anymore.");
}

TEST_F(ApprovalsTest, SeveralApprovalsAtOnceOnTheCardInIdOrder) {
  state_.devices = {deviceOf(a_)};
  state_.devices[0].cardId = std::string(64, 'c');
  start();
  agent_->setRelayStatus("connected");
  serve();
  // Asked for in the reverse of id order, so the card's order below can't come from the order of
  // arrival.
  Approval second = makeApproval("zz-second");
  second.title = "pkexec";
  Checker z = ask(second);
  Checker y = ask(makeApproval("aa-first"));
  awaitWaiting("zz-second");
  awaitWaiting("aa-first");
  // Leaves 28.5 of 30 seconds, which the card rounds up to 29.
  clock_.advance(std::chrono::milliseconds(1500));

  std::optional<Card> card = agent_->currentCard();
  ASSERT_TRUE(card.has_value());
  ASSERT_EQ(card->approvals.size(), 2u);
  EXPECT_EQ(card->approvals[0], (CardWaiting{"ada on pts/1", 29, "aa-first", "sudo apt upgrade"}));
  EXPECT_EQ(card->approvals[1], (CardWaiting{"ada on pts/1", 29, "zz-second", "pkexec"}));

  // Answering one leaves the other waiting.
  ASSERT_EQ(send(a_.deny(makeApproval("zz-second"))).status, 200);
  EXPECT_EQ(next(z).decision, "deny");
  // The deny names its approval by id, so the other conversation goes on undisturbed.
  std::vector<Approval> left = waitingApprovals();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "aa-first");
}

// Needs no control socket: the tests call notifyPhones themselves and capture the frame it would
// post.
class NotifyPhonesTest : public fixtures::AgentFixture {
 protected:
  std::vector<std::string> frames_;
  RelayPoster capture(std::optional<std::string> fail = std::nullopt) {
    return [this, fail](std::string frame, std::function<void(Status)> done) {
      frames_.push_back(std::move(frame));
      // Reports the result before returning, so a failure is already logged when notifyPhones
      // returns.
      done(fail ? Status(Error::make(*fail)) : ok());
    };
  }
  PairedDevice device(std::string id, std::string pushToken, std::string cardId = "") {
    // Made without keys, since notifyPhones looks at push tokens and card ids alone.
    PairedDevice d = deviceOf(newPhone(id, id + "'s iPhone", false), false);
    d.pushToken = std::move(pushToken);
    d.cardId = std::move(cardId);
    return d;
  }
};

TEST_F(NotifyPhonesTest, TokensOfPhonesWithoutACardEachOnce) {
  // All three are valid push tokens: upper-case digits and a length of 200 are accepted. A card id
  // in upper case is not, which is why device 7 is notified.
  const std::string t1(64, 'a'), t2(64, 'B'), t3(200, '0');
  state_.devices = {
      device("1", t1),
      device("2", t2),
      device("3", t1),                        // the same token again
      device("4", std::string(63, 'a')),      // too short
      device("5", std::string(64, 'g')),      // not hexadecimal
      device("6", t3, std::string(64, 'c')),  // shows the card
      device("7", t3, std::string(64, 'C')),  // card id not valid: notified
      device("8", ""),
  };
  start();
  agent_->setRelayPoster(capture());
  agent_->notifyPhones(300);
  ASSERT_EQ(frames_.size(), 1u);
  // Tokens keep the order of the devices; sorted, the one of zeros would come first. Device 6 is
  // skipped before its token is noted as taken, so device 7 can still send the same one.
  EXPECT_EQ(frames_[0], R"({"notify":{"machineName":"desk","pushTokens":[")" + t1 + R"(",")" + t2 +
                            R"(",")" + t3 + R"("],"expiresIn":300}})");
}

TEST_F(NotifyPhonesTest, NothingToSendOrNowhereToSend) {
  // One phone has no token, the other has one but shows the card, so no token is left and nothing
  // is posted.
  state_.devices = {device("1", ""), device("2", std::string(64, 'a'), std::string(64, 'c'))};
  start();
  agent_->setRelayPoster(capture());
  agent_->notifyPhones(30);
  EXPECT_TRUE(frames_.empty());

  state_.devices = {device("1", std::string(64, 'a'))};
  // A new agent is needed for the changed devices, and it starts without the poster given to the
  // previous one.
  start();
  agent_->notifyPhones(30);  // no relay connection
  // Having no relay connection is not logged as a failure; an attempted send that fails is, as the
  // last check shows.
  EXPECT_TRUE(logs_.take().empty());

  agent_->setRelayPoster(capture("connection reset"));
  agent_->notifyPhones(30);
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_EQ(logs_.take(),
            std::vector<std::string>{"Couldn't send the notification: connection reset"});
}

}  // namespace
}  // namespace qm
