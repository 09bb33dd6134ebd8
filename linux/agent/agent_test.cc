/*
 * Exercises the agent by playing the phone's side of the protocol and comparing the answers with
 * exact statuses, texts and log lines. A phone pairs with an invite, says hello to obtain a nonce,
 * then sends a command built from that hello, so most tests follow this order. The fixture
 * supplies a controllable clock, screen, file system and log, which lets a test inject failures
 * and measure waits without real delays. Logs and the card signal are emptied by reading them, so
 * a check also clears the ground for the next step. Results are compared both in the running
 * agent's state and in the saved state, because the two may differ when a save fails.
 */
#include "linux/agent/agent.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "core/seal.h"
#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

using fixtures::AgentFixture;
using fixtures::Gate;
using fixtures::kMachineId;
using fixtures::kMachineName;

// Compared word for word with the agent's answers and log lines, so a change of wording there has
// to be made here too.
constexpr const char* kUnknownDevice =
    "This iPhone isn't paired with that computer anymore. Pair it again.";
constexpr const char* kBusy = "Your computer is still busy with the previous request.";

class AgentTest : public AgentFixture {
 protected:
  // A started agent with one phone paired through the front door.
  phone::Phone startPaired() {
    // Pairing leaves a log line, and may leave background work and a pending card signal. Waiting
    // first and then draining both means that whatever a test finds later was caused by its own
    // steps.
    start();
    phone::Phone p = newPhone();
    Agent::Answer a = pair(p);
    EXPECT_EQ(a.status, 200) << a.body;
    agent_->waitBackground();
    logs_.take();
    agent_->cardSignal().tryTake();
    return p;
  }
};

TEST_F(AgentTest, UnknownPathsAreNotFound) {
  start();
  // Paths must match exactly: a trailing slash, another letter case, another version or a missing
  // leading slash is enough for a 404.
  for (const char* path : {"/v1/hello/", "/v1/Hello", "/v2/hello", "v1/hello", "", "/v1/status"}) {
    SCOPED_TRACE(path);
    Agent::Answer a = agent_->handle(path, "{}");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, R"({"error":"Not found."})");
  }
  // Requests to unknown paths leave no trace in the log, unlike refused pairings or commands.
  EXPECT_TRUE(logs_.take().empty());
}

TEST_F(AgentTest, UnreadableBodiesAreBadRequestsAndNotLogged) {
  start();
  for (const char* path : {"/v1/pair", "/v1/hello", "/v1/command"}) {
    // Covers a truncated object, no content, a wrong top-level type, a field of the wrong type and
    // trailing characters after the object. They share one generic answer, whichever endpoint was
    // asked.
    for (const char* body : {"{", "", "[]", R"({"deviceId":5})", R"({"deviceId":"A"} x)"}) {
      SCOPED_TRACE(std::string(path) + " " + body);
      Agent::Answer a = agent_->handle(path, body);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, R"({"error":"Bad request."})");
    }
  }
  EXPECT_TRUE(logs_.take().empty());
}

TEST_F(AgentTest, PairStoresTheDeviceAndAnswersTheMachine) {
  start();
  phone::Phone p = newPhone();
  Agent::Answer a = pair(p);
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer = PairResponse::fromJSON(a.body);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->machineId, kMachineId);
  EXPECT_EQ(answer->machineName, kMachineName);
  EXPECT_EQ(logs_.take(), std::vector<std::string>{"Paired Ada's iPhone"});

  // The pairing has to be in the saved state by the time the phone gets its 200, not just in
  // memory.
  State saved = savedState();
  ASSERT_EQ(saved.devices.size(), 1u);
  EXPECT_EQ(saved.devices[0].id, p.deviceId());
  EXPECT_EQ(saved.devices[0].publicKey, p.publicKey());

  // The token pairs one phone only.
  Agent::Answer again = agent_->handle("/v1/pair", p.pairRequest(PairingInvite{}).toJSON());
  // A default invite is enough here, because the refusal is about pairing no longer being active,
  // not about a wrong token.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(errorText(again), "Pairing isn't active. Start pairing on your computer first.");
  EXPECT_EQ(logs_.take(),
            std::vector<std::string>{
                "Rejected a request: Pairing isn't active. Start pairing on your computer first."});
}

TEST_F(AgentTest, RepairingReplacesTheDeviceAndDropsItsSealedCopy) {
  phone::Phone a = newPhone("PHONE-A", "A");
  phone::Phone b = newPhone("PHONE-B", "B");
  PairedDevice old = deviceOf(a);
  // These fields are filled in so that the test can tell a fresh record from an old one that was
  // merely updated.
  old.pushToken = std::string(64, 'a');
  old.cardId = std::string(64, 'b');
  old.openedSealed = true;
  old.lastUsedAt = clock_.now();
  state_.devices = {old, deviceOf(b)};
  auto sealed = sealPassword("pw", old.passwordKey, kMachineId, old.id);
  ASSERT_TRUE(sealed.has_value());
  state_.sealedPasswords[old.id] = *sealed;
  // The same sealed value, made for PHONE-A, is only a marker under PHONE-B. The test checks
  // whether the entry is present and never opens it.
  state_.sealedPasswords[b.deviceId()] = *sealed;
  start();

  phone::Phone renewed = newPhone("PHONE-A", "A again", false);
  ASSERT_EQ(pair(renewed).status, 200);
  State s = agent_->state();
  ASSERT_EQ(s.devices.size(), 2u);
  // Pairing a known id removes the old record and appends the new one, so the order goes from A, B
  // to B, A. Code that holds a device index across a pairing would then point at another phone.
  EXPECT_EQ(s.devices[0].id, "PHONE-B");
  EXPECT_EQ(s.devices[1].id, "PHONE-A");
  EXPECT_EQ(s.devices[1].name, "A again");
  EXPECT_EQ(s.devices[1].publicKey, renewed.publicKey());
  // Nothing tied to the earlier pairing carries over: push token, card id, opened flag and last
  // use all start empty.
  EXPECT_EQ(s.devices[1].pushToken, "");
  EXPECT_EQ(s.devices[1].cardId, "");
  EXPECT_FALSE(s.devices[1].openedSealed);
  EXPECT_FALSE(s.devices[1].lastUsedAt.has_value());
  EXPECT_FALSE(s.sealedPasswords.contains("PHONE-A"));
  EXPECT_TRUE(s.sealedPasswords.contains("PHONE-B"));
  EXPECT_EQ(savedState().devices.size(), 2u);
}

TEST_F(AgentTest, FailedPairingSaveRestoresEverything) {
  phone::Phone a = newPhone("PHONE-A", "A");
  state_.devices = {deviceOf(a)};
  auto sealed = sealPassword("pw", state_.devices[0].passwordKey, kMachineId, "PHONE-A");
  ASSERT_TRUE(sealed.has_value());
  state_.sealedPasswords["PHONE-A"] = *sealed;
  start();
  // Switched on only after start(), so the save that fails is the one made by the pairing.
  fs_.failSaves = true;

  Agent::Answer answer = pair(newPhone("PHONE-A", "A again"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(errorText(answer), "Couldn't save the pairing: disk full");
  EXPECT_EQ(logs_.take(), std::vector<std::string>{"Couldn't save the pairing: disk full"});
  // A failed save rolls back in memory as well: the old record returns under its old name, along
  // with the sealed copy that a successful pairing would have dropped.
  State s = agent_->state();
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].name, "A");
  EXPECT_EQ(s.sealedPasswords.at("PHONE-A"), *sealed);
  agent_->waitBackground();
  // The token is used up.
  EXPECT_FALSE(agent_->auth().pairingActive());
}

TEST_F(AgentTest, HelloAnswersTheComputersSituation) {
  phone::Phone p = startPaired();
  screen_.setLocked(true);
  HelloResponse hello = helloFrom(p);
  EXPECT_EQ(hello.machineId, kMachineId);
  EXPECT_EQ(hello.machineName, kMachineName);
  EXPECT_EQ(hello.nonce.size(), 43u);
  EXPECT_EQ(hello.locked, std::optional<bool>(true));
  EXPECT_FALSE(hello.wantsPasswordKey);  // the screen needs no password
  EXPECT_EQ(hello.approvalWait, 30);
  EXPECT_FALSE(hello.sealedPassword.has_value());
  EXPECT_TRUE(hello.approvals.empty());

  // An unreadable lock state doesn't fail a hello; the field is simply left out. Unlock and status
  // commands answer 500 in the same situation.
  screen_.isLockedError = "no session";
  EXPECT_FALSE(helloFrom(p).locked.has_value());
}

TEST_F(AgentTest, HelloFromAnUnknownDeviceIsRefused) {
  startPaired();
  Agent::Answer a = helloAnswer(newPhone("STRANGER", "X"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(errorText(a), kUnknownDevice);
  EXPECT_EQ(logs_.take(),
            std::vector<std::string>{std::string("Rejected a request: ") + kUnknownDevice});
}

TEST_F(AgentTest, HelloStoresOnlyValidPushTokensAndCardIds) {
  const std::string token(64, 'A');
  const std::string card = phone::cardIdOf("card secret");
  struct Case {
    const char* name;
    // An absent value means leave it alone, while an empty string means clear it. That is why
    // these are optionals and the wanted results are plain strings.
    std::optional<std::string> pushToken, cardId;
    std::string wantToken, wantCard;
    // Whether the card signal must fire. It follows changes of the card id: storing a new token
    // alone, or sending the same card id again, wakes nobody.
    bool wake;
  };
  const std::string oldToken(100, 'f');
  const std::string oldCard(64, '0');
  // Invalid values are ignored one by one and the hello still succeeds. Tokens of 64 hex digits
  // pass in upper case, while 63 or 201 characters or a non-hex letter don't. Card ids are
  // stricter: 63 characters or upper-case letters are refused.
  const Case cases[] = {
      {"absent keeps both", {}, {}, oldToken, oldCard, false},
      {"valid values are stored", token, card, token, card, true},
      {"empty clears", "", "", "", "", true},
      {"63-character token ignored", std::string(63, 'a'), {}, oldToken, oldCard, false},
      {"201-character token ignored", std::string(201, 'a'), {}, oldToken, oldCard, false},
      {"non-hex token ignored", std::string(63, 'a') + "g", {}, oldToken, oldCard, false},
      {"upper-case card id ignored", {}, std::string(64, 'A'), oldToken, oldCard, false},
      {"short card id ignored", {}, std::string(63, 'a'), oldToken, oldCard, false},
      {"token only", token, {}, token, oldCard, false},
      {"same card id is no change", {}, oldCard, oldToken, oldCard, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone::Phone p = newPhone();
    PairedDevice d = deviceOf(p);
    d.pushToken = oldToken;
    d.cardId = oldCard;
    // Every case starts again from the old token and card id, so a value stored by one case can't
    // help the next one pass.
    state_.devices = {d};
    ASSERT_TRUE(state_.save().has_value());
    start();
    Agent::Answer a = helloAnswer(p, c.pushToken, c.cardId);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(agent_->state().devices[0].pushToken, c.wantToken);
    EXPECT_EQ(agent_->state().devices[0].cardId, c.wantCard);
    EXPECT_EQ(savedState().devices[0].pushToken, c.wantToken);
    EXPECT_EQ(savedState().devices[0].cardId, c.wantCard);
    // Taking the signal also consumes it, which keeps a wake-up from leaking into the next case.
    EXPECT_EQ(agent_->cardSignal().tryTake(), c.wake);
    EXPECT_TRUE(logs_.take().empty());
  }
}

TEST_F(AgentTest, HelloKeepsAChangeItCouldNotSave) {
  phone::Phone p = startPaired();
  fs_.failSaves = true;
  Agent::Answer a = helloAnswer(p, std::string(64, 'a'));
  EXPECT_EQ(a.status, 200);
  // Unlike a pairing, a hello isn't undone when the save fails: the phone gets its 200, the new
  // token stays in memory and the failure only shows up in the log.
  EXPECT_EQ(agent_->state().devices[0].pushToken, std::string(64, 'a'));
  // rfind with position 0 can only match at the very start, so this is a prefix test that leaves
  // the cause of the failure open.
  EXPECT_EQ(logs_.take().at(0).rfind("Couldn't save state: ", 0), 0u);
}

TEST_F(AgentTest, LockAndUnlockOutcomes) {
  struct Case {
    const char* name;
    const char* action;
    bool locked;
    std::function<void(fixtures::TestScreen&)> setup;
    // The values are success, locked state and message. A failed lock or unlock is still a 200
    // answer, with the first value false.
    CommandResponse want;
    // Time that must pass on the test clock while the command runs. It is compared exactly: 0 when
    // the outcome is known at once, 4250ms for a lock and 6250ms for an unlock that never shows.
    // Changing how the agent waits for the screen changes these numbers.
    Duration waited;
  };
  const Case cases[] = {
      {"lock", "lock", false, nullptr, {true, true, "Locked"}, 0s},
      {"already locked", "lock", true, nullptr, {true, true, "Already locked"}, 0s},
      {"lock fails",
       "lock",
       false,
       [](auto& s) { s.lockError = "no session"; },
       {false, false, "Couldn't lock: no session"},
       0s},
      {"lock never seen",
       "lock",
       false,
       [](auto& s) { s.neverLocks = true; },
       {false, false, "Asked to lock, but the screen didn't lock"},
       4250ms},
      {"lock state unreadable",
       "lock",
       false,
       [](auto& s) { s.isLockedError = "?"; },
       {false, false, "Asked to lock, but the screen didn't lock"},
       4250ms},
      {"unlock", "unlock", true, nullptr, {true, false, "Unlocked"}, 0s},
      {"already unlocked", "unlock", false, nullptr, {true, false, "Already unlocked"}, 0s},
      {"unlock fails",
       "unlock",
       true,
       [](auto& s) { s.unlockError = "refused"; },
       {false, true, "Couldn't unlock: refused"},
       0s},
      {"unlock never seen",
       "unlock",
       true,
       [](auto& s) { s.neverUnlocks = true; },
       {false, true, "Tried to unlock, but the screen is still locked"},
       6250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the errors that the previous case's setup injected.
    screen_.reset();
    phone::Phone p = startPaired();
    screen_.setLocked(c.locked);
    if (c.setup) c.setup(screen_);
    // Signed before the clock is read, so only the handling of the command itself counts towards
    // the wait.
    CommandRequest request = signedCommand(p, c.action);
    Time before = clock_.now();
    Agent::Answer a = send(request);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(decode(a), c.want);
    EXPECT_EQ(clock_.now() - before, c.waited);
    EXPECT_EQ(logs_.take(), std::vector<std::string>{"Ada's iPhone: " + c.want.message});
    // The card signal fires for every outcome in the table, including failures and requests that
    // changed nothing.
    EXPECT_TRUE(agent_->cardSignal().tryTake());
    EXPECT_EQ(agent_->state().devices[0].lastUsedAt, std::optional<Time>(clock_.now()));
    // Waking the screen is a separate step only when it is already unlocked and there is nothing
    // else to do.
    EXPECT_EQ(screen_.wakes(), std::string(c.name) == "already unlocked" ? 1 : 0);
    // Exactly one attempt per command: an unlock that is refused or never seen isn't repeated.
    if (std::string(c.action) == "unlock" && c.locked) {
      EXPECT_EQ(screen_.unlockPasswords(), std::vector<std::string>{""});
    }
  }
}

// Unlock has to know the lock state before it acts, so an unreadable state ends it with a 500 and
// the phone isn't marked as used. Lock goes ahead regardless and reports that the screen was never
// seen to lock.
TEST_F(AgentTest, UnlockFailsWhenTheLockStateIsUnreadable) {
  phone::Phone p = startPaired();
  screen_.isLockedError = "no session";
  Agent::Answer a = command(p, "unlock");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(errorText(a), "Couldn't read the lock state: no session");
  EXPECT_EQ(logs_.take(), std::vector<std::string>{"Couldn't read the lock state: no session"});
  EXPECT_FALSE(agent_->state().devices[0].lastUsedAt.has_value());
}

// Status reads the lock state and marks the phone used, quietly.
TEST_F(AgentTest, StatusIsQuiet) {
  phone::Phone p = startPaired();
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked);
    screen_.setLocked(locked);
    // Moves the time on so that each round must save a new last use; a value left from the round
    // before would fail the check.
    clock_.advance(1h);
    Agent::Answer a = command(p, "status");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(decode(a), (CommandResponse{true, locked, locked ? "Locked" : "Unlocked"}));
    EXPECT_TRUE(logs_.take().empty());
    EXPECT_FALSE(agent_->cardSignal().tryTake());
    EXPECT_EQ(savedState().devices[0].lastUsedAt, std::optional<Time>(clock_.now()));
  }
  screen_.isLockedError = "no session";
  Agent::Answer a = command(p, "status");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(errorText(a), "Couldn't read the lock state: no session");
}

// Hellos and status commands are answered on the relay link's own thread;
// everything that may wait is left for a worker, untouched.
TEST_F(AgentTest, AnswersAtOnceOnlyWhatNeverWaits) {
  phone::Phone p = startPaired();
  screen_.setLocked(true);

  // An empty result means the request is left for handle(); a value is the finished answer.
  std::optional<Agent::Answer> hello = agent_->answerAtOnce("/v1/hello", p.hello().toJSON());
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->status, 200) << hello->body;
  Result<HelloResponse> greeted = HelloResponse::fromJSON(hello->body);
  ASSERT_TRUE(greeted);
  Result<CommandRequest> status = p.command("status", *greeted);
  ASSERT_TRUE(status);
  std::optional<Agent::Answer> answered = agent_->answerAtOnce("/v1/command", status->toJSON());
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200) << answered->body;
  EXPECT_EQ(decode(*answered), (CommandResponse{true, true, "Locked"}));
  EXPECT_EQ(savedState().devices[0].lastUsedAt, std::optional<Time>(clock_.now()));
  // The nonce is spent like any other.
  EXPECT_EQ(agent_->answerAtOnce("/v1/command", status->toJSON())->status, 403);
  // Drops the line logged for the reused nonce, so the silence checks below start from an empty
  // log.
  logs_.take();

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int wantLater;  // the status handle() gives the same request afterwards
  };
  // A status normally gets its answer at once, but one that carries a password key doesn't. The
  // key is attached after signing, and the 0 in the table skips the follow-up through handle().
  CommandRequest keyed = signedCommand(p, "status");
  keyed.passwordKey = "a password key";
  // These commands are signed before the loop runs, so several unspent nonces of one phone have to
  // stay valid side by side.
  const std::vector<Case> cases = {
      {"unlock", "/v1/command", signedCommand(p, "unlock").toJSON(), 200},
      {"lock", "/v1/command", signedCommand(p, "lock").toJSON(), 200},
      {"status handing over a key", "/v1/command", keyed.toJSON(), 0},
      {"approve", "/v1/command", signedCommand(p, "approve").toJSON(), 403},
      {"unreadable command", "/v1/command", "{", 400},
      {"pair", "/v1/pair", p.pairRequest(invite()).toJSON(), 200},
      {"unknown path", "/v1/status", "{}", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declining must have no side effects: nothing is logged and the nonce isn't spent, otherwise
    // the same request would fail in handle() below.
    EXPECT_FALSE(agent_->answerAtOnce(c.path, c.body).has_value());
    EXPECT_TRUE(logs_.take().empty());
    if (c.wantLater != 0) {
      // Its nonce is still good for the worker.
      Agent::Answer later = agent_->handle(c.path, c.body);
      EXPECT_EQ(later.status, c.wantLater) << later.body;
    }
    logs_.take();
  }
}

TEST_F(AgentTest, SetWaitCommand) {
  phone::Phone p = startPaired();
  // The wait is in seconds: 300 / 60 gives the 5 minutes in the answer and the log, and the next
  // hello reports 300 again.
  auto request = p.setWait(300, helloFrom(p));
  ASSERT_TRUE(request.has_value());
  Agent::Answer a = send(*request);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(decode(a), (CommandResponse{true, false, "Approvals wait 5 minutes"}));
  EXPECT_EQ(logs_.take(), (std::vector<std::string>{"Ada's iPhone set approvals to wait 5 minutes",
                                                    "Ada's iPhone: Approvals wait 5 minutes"}));
  EXPECT_EQ(savedState().approvalWait, 300);
  EXPECT_EQ(helloFrom(p).approvalWait, 300);

  // Only offered values are accepted. The request for 45 can be built and sent, and it is the
  // agent that turns it down with a 400.
  auto refused = p.setWait(45, helloFrom(p));
  ASSERT_TRUE(refused.has_value());
  a = send(*refused);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(errorText(a), "Choose one of the offered waits.");
}

TEST_F(AgentTest, CommandRefusals) {
  phone::Phone p = startPaired();
  struct Case {
    const char* name;
    // Runs inside the loop, right before the send, because building a case may spend a nonce or
    // move the clock, and that must not disturb the other cases.
    std::function<CommandRequest()> build;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"unknown action",
       [&] {
         CommandRequest r = signedCommand(p, "reboot");
         return r;
       },
       400, "Unknown action."},
      {"nonce used twice",
       [&] {
         // The first send spends the nonce and its log line is dropped, so the second send of the
         // identical request is the one examined.
         CommandRequest r = signedCommand(p, "status");
         send(r);
         logs_.take();
         return r;
       },
       403, "The request was out of date. Try again."},
      {"bad signature",
       [&] {
         CommandRequest r = signedCommand(p, "status");
         // Changed after signing, so the signature no longer fits the action.
         r.action = "lock";
         return r;
       },
       403, "The computer rejected this iPhone's signature."},
      {"unknown device",
       [&] {
         phone::Phone stranger = newPhone("STRANGER", "X");
         // The nonce comes from the paired phone's hello, since a stranger's own hello would be
         // refused before any command could be built.
         HelloResponse hello = helloFrom(p);
         auto r = stranger.command("lock", hello);
         return r.value_or(CommandRequest{});
       },
       403, kUnknownDevice},
      {"expired nonce",
       [&] {
         CommandRequest r = signedCommand(p, "status");
         // A nonce that is 61 seconds old has expired, and the text differs from the one for a
         // nonce already spent.
         clock_.advance(61s);
         return r;
       },
       403, "The request took too long. Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRequest request = c.build();
    Agent::Answer a = send(request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(errorText(a), c.text);
    // Only 403 refusals get the prefix in the log. The 400 for an unknown action is logged as
    // plain "Unknown action."
    std::string logged = c.status == 403 ? "Rejected a request: " + c.text : c.text;
    EXPECT_EQ(logs_.take(), std::vector<std::string>{logged});
  }
  // Two of the cases ask for a lock, one through a forged action and one from a stranger; neither
  // may reach the screen.
  EXPECT_EQ(screen_.lockCalls(), 0);
}

// Until approvals are served, an answer finds nothing waiting.
TEST_F(AgentTest, ApproveAndDenyFindNothingWaiting) {
  phone::Phone p = startPaired();
  Approval approval{"req-1", "sudo ls", "", "n-1", 30};
  auto approve = p.approve(kMachineId, approval);
  ASSERT_TRUE(approve.has_value());
  for (const CommandRequest& r : {*approve, p.deny(approval)}) {
    Agent::Answer a = send(r);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(errorText(a), "That request isn't waiting anymore.");
  }
  // The device is checked before the waiting requests are searched, so a stranger isn't told
  // whether the request exists.
  Agent::Answer stranger = send(newPhone("STRANGER", "X").deny(approval));
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(errorText(stranger), kUnknownDevice);
}

// Two unlocks at once: one drives the screen, the other is refused, and
// hello and approvals go on meanwhile.
TEST_F(AgentTest, SecondCommandWhileBusyIsRefused) {
  Gate gate;
  // Holds the first unlock inside the screen until the gate opens, which makes the overlap certain
  // instead of a matter of timing.
  screen_.unlockGate = &gate;
  phone::Phone p = startPaired();
  phone::Phone other = newPhone("PHONE-B", "Bea's iPhone", false);
  ASSERT_EQ(pair(other).status, 200);
  screen_.setLocked(true);
  CommandRequest first = signedCommand(p, "unlock");
  CommandRequest second = signedCommand(other, "unlock");

  Agent::Answer firstAnswer;
  // Up to the join, only non-fatal checks are used in this body. A fatal one would return early
  // and destroy a running std::thread, which terminates the whole test program.
  std::thread t([&] { firstAnswer = send(first); });
  // Without this wait the second unlock could get in first and the roles would be swapped.
  gate.awaitArrivals();

  Agent::Answer refused = send(second);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorText(refused), kBusy);
  EXPECT_EQ(helloFrom(other).locked, std::optional<bool>(true));
  // A 403 rather than a 409 shows that answers to approvals don't pass through the busy check.
  Agent::Answer approval = send(other.deny(Approval{"r", "t", "", "n", 30}));
  EXPECT_EQ(approval.status, 403);
  EXPECT_EQ(errorText(approval), "That request isn't waiting anymore.");

  // Has to come before the join, because the first unlock can't finish while the gate is closed.
  // firstAnswer is read only after the join, so the two threads never touch it at once.
  gate.open();
  t.join();
  EXPECT_EQ(firstAnswer.status, 200);
  EXPECT_EQ(decode(firstAnswer), (CommandResponse{true, false, "Unlocked"}));
  EXPECT_TRUE(logs_.contains(kBusy));
  EXPECT_EQ(screen_.unlockPasswords().size(), 1u);

  // No longer busy.
  EXPECT_EQ(command(other, "lock").status, 200);
}

// A password key sent with a command is registered even when the command
// is refused as busy.
TEST_F(AgentTest, BusyRefusalStillRegistersThePasswordKey) {
  Gate gate;
  screen_.unlockGate = &gate;
  screen_.passwordNeeded = true;
  passwords_.setStored("hunter2");
  start();
  phone::Phone first = newPhone("PHONE-A", "A");
  phone::Phone second = newPhone("PHONE-B", "B");
  // Paired by an app that did not offer its key.
  state_.devices = {deviceOf(first), deviceOf(second, false)};
  ASSERT_TRUE(state_.save().has_value());
  start();
  screen_.setLocked(true);

  CommandRequest unlock = signedCommand(first, "unlock");
  HelloResponse hello = helloFrom(second);
  // The agent asks for a key because the screen needs a password and this phone has none
  // registered. The phone includes its key in the command only after such a hello, so both steps
  // come before the thread starts.
  ASSERT_TRUE(hello.wantsPasswordKey);
  auto withKey = second.command("lock", hello);
  ASSERT_TRUE(withKey.has_value());
  ASSERT_FALSE(withKey->passwordKey.empty());

  std::thread t([&] { send(unlock); });
  gate.awaitArrivals();
  Agent::Answer refused = send(*withKey);
  gate.open();
  t.join();

  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorText(refused), kBusy);
  // The command was refused but its key was kept, and the stored password now has a sealed copy
  // for this phone. The phone doesn't have to repeat the handover when it tries again.
  EXPECT_EQ(agent_->state().devices[1].passwordKey, second.passwordPublicKey());
  EXPECT_TRUE(logs_.contains("B registered its password key"));
  EXPECT_TRUE(agent_->state().sealedPasswords.contains("PHONE-B"));
}

TEST_F(AgentTest, MarkUsedLogsAFailedSave) {
  phone::Phone p = startPaired();
  fs_.failSaves = true;
  agent_->markUsed(p.deviceId());
  // The time of use stays in memory even though it couldn't be saved; the failure costs one log
  // line and nothing more.
  EXPECT_EQ(agent_->state().devices[0].lastUsedAt, std::optional<Time>(clock_.now()));
  std::vector<std::string> lines = logs_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Couldn't save state: ", 0), 0u);
}

TEST_F(AgentTest, RelayFieldsAndCardSignal) {
  start();
  EXPECT_EQ(agent_->relayStatus(), "connecting");
  agent_->setRelayStatus("connected");
  EXPECT_EQ(agent_->relayStatus(), "connected");
  // The sender is empty until the relay link sets one, so callers have to test it before use.
  EXPECT_FALSE(agent_->relaySender());
  std::string sent;
  // Captures a local by reference, so the sender is taken away again below, before that local goes
  // out of scope while the fixture still holds the agent.
  agent_->setRelaySender([&](std::string_view frame) {
    sent = frame;
    return ok();
  });
  ASSERT_TRUE(agent_->relaySender()("frame").has_value());
  EXPECT_EQ(sent, "frame");
  agent_->setRelaySender(nullptr);
  EXPECT_FALSE(agent_->relaySender());

  // Writers never block; wake-ups collapse into one.
  agent_->cardChanged();
  agent_->cardChanged();
  // Two changes leave a single pending wake-up: the first take gets it, the second finds nothing,
  // and a wait of 0ms reports the same.
  EXPECT_TRUE(agent_->cardSignal().tryTake());
  EXPECT_FALSE(agent_->cardSignal().tryTake());
  EXPECT_FALSE(agent_->cardSignal().waitFor(0ms));
}

}  // namespace
}  // namespace qm
