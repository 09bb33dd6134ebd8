// Checker approvals on a simulated Mac, on virtual time: the limits, the
// order of the refusals, the conversation with the checker as the phone
// and the checker take their turns, and the control socket's framing and
// commands over scripted sockets.
#include <gtest/gtest.h>

#include "Mac/App/model_testing.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/signing.h"

namespace qm::mac {
namespace {

using namespace std::chrono_literals;
using testing::kAccountPassword;
using testing::ScriptedUnixSockets;

// Repeats the whole byte sequence, so a multi-byte `s` grows by its byte length: 301 times the
// three bytes of "e" and its accent gives 903 bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The valid approval that tests change one field of. Its 600 seconds are longer than both waits
// used in this suite, 30 and 300, so the figures expected later come from the model's own wait and
// not from here.
Approval sudoTrue(std::string id = "APPROVAL-1") {
  return Approval{.id = std::move(id),
                  .title = "sudo true",
                  .detail = "as root in /home/ada",
                  .nonce = "NONCE",
                  .expiresIn = 600};
}

TEST(ValidApproval, Limits) {
  // Each character takes three bytes, so the first 900 bytes used below are exactly 300 characters
  // and the whole string is one character over.
  const std::string e301 = repeat("e\xcc\x81", 301);  // e and a combining acute: one character
  struct Case {
    const char* what;
    std::function<void(Approval&)> change;
    bool valid;
  };
  // Each limit is tested from both sides. The length limit counts characters as a reader sees
  // them: 300 accented letters are 600 code points and 900 bytes and still pass. U+2027 comes
  // directly before the line separator U+2028, so it pins where the refused characters begin.
  const Case cases[] = {
      {"as the checker sends it", [](Approval&) {}, true},
      {"no id", [](Approval& a) { a.id.clear(); }, false},
      {"no nonce", [](Approval& a) { a.nonce.clear(); }, false},
      {"no title", [](Approval& a) { a.title.clear(); }, false},
      {"no detail", [](Approval& a) { a.detail.clear(); }, true},
      {"title of 300 characters", [](Approval& a) { a.title = repeat("x", 300); }, true},
      {"title of 301 characters", [](Approval& a) { a.title = repeat("x", 301); }, false},
      {"300 characters of two code points each",
       [&](Approval& a) { a.title = e301.substr(0, 900); }, true},
      {"301 characters of two code points each", [&](Approval& a) { a.title = e301; }, false},
      {"detail of 301 characters", [](Approval& a) { a.detail = repeat("x", 301); }, false},
      {"expiresIn 0", [](Approval& a) { a.expiresIn = 0; }, false},
      {"expiresIn 1", [](Approval& a) { a.expiresIn = 1; }, true},
      {"expiresIn 86400", [](Approval& a) { a.expiresIn = 86400; }, true},
      {"expiresIn 86401", [](Approval& a) { a.expiresIn = 86401; }, false},
      {"tab in the title", [](Approval& a) { a.title = "sudo\ttrue"; }, true},
      {"U+2027 in the title", [](Approval& a) { a.title = "sudo\xe2\x80\xa7true"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one case's change can't make the next one invalid.
    Approval a = sudoTrue();
    c.change(a);
    EXPECT_EQ(validApproval(a), c.valid);
  }
  EXPECT_FALSE(validApproval(std::nullopt));
  // Every line break, in the title and in the detail.
  for (const char* br :
       {"\n", "\v", "\f", "\r", "\r\n", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    // Escaped, because a raw line break would split the trace message itself.
    SCOPED_TRACE(escapeQuoted(br));
    Approval a = sudoTrue();
    a.title = std::string("sudo true") + br + "rm -rf /";
    EXPECT_FALSE(validApproval(a));
    // Starts over from a valid approval. With the broken title still in place, the check on the
    // detail would pass for the wrong reason.
    a = sudoTrue();
    // Here the break is the last character, so a trailing break has to be refused as well as one
    // between two words.
    a.detail = std::string("as root") + br;
    EXPECT_FALSE(validApproval(a));
  }
}

// A checker on the other end of a connection: what the model writes to it,
// line by line, and a way to send it lines or hang up.
struct FakeChecker {
  // The write callback holds `this`, so a FakeChecker must stay at one address for as long as its
  // connection can write. `written` is declared before `connection` and so exists before the
  // callback does.
  explicit FakeChecker(MainLoop& loop)
      : connection(std::make_shared<Connection>(
            loop.executor(), [this](std::string_view bytes) { written += bytes; })) {}
  // Cuts `written` at its newlines and leaves them out: "a\nb\n" gives "a" and "b", with `start`
  // moving from 0 to 2 to 4. At the end `start` must equal the size; anything left over is a line
  // the model wrote without its newline, and that fails the test.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(written.substr(start, nl - start));
    }
    EXPECT_EQ(start, written.size()) << "a line without its newline";
    return out;
  }
  // Posts a finished line, without a newline, straight to the connection's queue. The splitting of
  // bytes into lines is left out here and has its own test further down.
  void say(std::string line) { connection->lines().post(std::move(line)); }
  // Ends the queue of incoming lines. Tests may call this more than once on a checker:
  // Conversation hangs up after each case whatever happened in it, and TearDown does so again.
  void hangUp() { connection->lines().finish(); }

  std::string written;
  std::shared_ptr<Connection> connection;
  // Set by the handler in `ask` once the model's conversation has returned without an exception.
  bool done = false;
};

class ApprovalsTest : public testing::SimMac {
 protected:
  // Gets the relay connection and a paired phone in place, so that an ordinary `ask` passes both
  // of those checks and reaches the waiting stage.
  void SetUp() override {
    connected();
    ada_ = pairPhone("ADA-PHONE", "Ada's iPhone");
  }
  void TearDown() override {
    // Readers still waiting end with their connections.
    for (auto& c : checkers_) c->hangUp();
    // Lets the conversations finish while the FakeCheckers still exist, since their write
    // callbacks and completion handlers point into those objects.
    loop_.runUntilIdle();
  }

  // Starts the conversation for `approval` from a new checker.
  FakeChecker& ask(std::optional<Approval> approval) {
    // Held by pointer so that references returned earlier survive the vector growing; several
    // tests keep a first checker while asking from a second.
    checkers_.push_back(std::make_unique<FakeChecker>(loop_));
    FakeChecker& c = *checkers_.back();
    // The conversation outlives this call if it has to wait. Running the loop until idle takes it
    // to its first wait, or to its end when it is refused, so the caller can read the first lines
    // at once.
    asio::co_spawn(loop_.executor(), model().serveApprovalRequest(approval, c.connection),
                   [&c](std::exception_ptr e) {
                     // Without the rethrow, a conversation that threw would still be marked done.
                     if (e) std::rethrow_exception(e);
                     c.done = true;
                   });
    loop_.runUntilIdle();
    return c;
  }

  // The phone's approve or deny of the waiting approval with `id`, started
  // as the relay starts it; its answer once it has one.
  struct PhoneAnswer {
    // Empty for as long as the model holds back its reply, as it does while an approve waits for
    // the checker's verdict.
    std::optional<AppModel::Answer> answer;
    std::string signature;
  };
  // Fetches what the phone is offered now, builds the command from it and gives it to the model's
  // request handler. The result is shared with the completion handler, because the reply may come
  // long after this function returns.
  std::shared_ptr<PhoneAnswer> answer(const std::string& action, const std::string& id) {
    auto out = std::make_shared<PhoneAnswer>();
    Approval shown;
    // The phone answers the approval as it was shown to it, so the signature is made over those
    // same fields.
    for (const Approval& a : hello(*ada_).approvals) {
      if (a.id == id) shown = a;
    }
    if (shown.id.empty()) shown.id = id;  // answering one that no longer shows
    // Whatever isn't "deny" counts as approve. Approving takes the machine id as well as the
    // approval.
    CommandRequest r =
        action == "deny" ? ada_->deny(shown) : *ada_->approve(model().machineId(), shown);
    // Kept so that Conversation can check that the very same signature reaches the checker.
    out->signature = r.signature;
    asio::co_spawn(loop_.executor(), model().handleRequest("/v1/command", r.toJSON()),
                   [out](std::exception_ptr e, AppModel::Answer a) {
                     if (e) std::rethrow_exception(e);
                     out->answer = std::move(a);
                   });
    loop_.runUntilIdle();
    return out;
  }

  // Picks the body's type by status: a 200 carries a CommandResponse with a message, and other
  // statuses an ErrorResponse with an error. The body has to be of that type, since the parsed
  // result is used without a check.
  static std::string text(const AppModel::Answer& a) {
    if (a.status == 200) return CommandResponse::fromJSON(a.body)->message;
    return ErrorResponse::fromJSON(a.body)->error;
  }
  std::optional<phone::Phone> ada_;
  std::vector<std::unique_ptr<FakeChecker>> checkers_;
};

// Makes the conditions fail one after another to show their rank: an invalid approval is refused
// first, then a missing phone, then a missing relay connection. Each refusal is one error line.
TEST_F(ApprovalsTest, RefusalsComeInOrder) {
  FakeChecker& invalid = ask([] {
    Approval a = sudoTrue();
    a.title = "sudo true\nreally";
    return a;
  }());
  EXPECT_EQ(invalid.lines(), std::vector<std::string>{R"({"error":"invalid approval request"})"});
  // A refusal ends the conversation at once, without the checker having to hang up.
  EXPECT_TRUE(invalid.done);
  EXPECT_EQ(ask(std::nullopt).lines(),
            std::vector<std::string>{R"({"error":"invalid approval request"})"});

  // Breaks the relay's current socket. The loop has to run before the model's state shows it.
  sockets_.last().fail("gone");
  loop_.runUntilIdle();
  ASSERT_FALSE(model().relayState().isConnected());
  EXPECT_EQ(ask(sudoTrue()).lines(),
            std::vector<std::string>{R"({"error":"not connected to the relay"})"});
  // With neither a phone nor the relay, the missing phone is what is said.
  model().removeDevice("ADA-PHONE");
  EXPECT_EQ(ask(sudoTrue()).lines(),
            std::vector<std::string>{R"({"error":"no iPhone is paired"})"});
  // None of the refused requests may have left an entry behind.
  EXPECT_TRUE(model().approvals().empty());
}

// The conversation, one approval per case: what the phone does, what the
// checker says after the phone's answer and how much time passes, then
// what the phone and the checker were told and what the log says.
TEST_F(ApprovalsTest, Conversation) {
  const std::string kGone = "That request isn't waiting anymore.";
  const std::string kUnconfirmed(approvalText::kNotConfirmed);
  // A marker compared by value in the loop below; it makes the checker hang up and is not sent as
  // a line.
  const std::string kClose = "<hangs up>";
  // Fields a case leaves out keep their defaults: no answer from the phone, no reply from the
  // checker, no time passing, nothing checked in the log, and a conversation that has ended.
  struct Case {
    const char* what;
    bool hangUpFirst = false;  // the checker leaves before the phone answers
    std::string action;        // "approve", "deny" or "" for no answer
    std::string reply;         // the checker's line after the decision, or kClose
    Duration wait{};           // virtual time passing after that
    int status = 0;            // the phone's answer, when it answered
    std::string text;
    std::vector<std::string> lines;  // after the waiting line; "SIG" for the signature
    std::string log;                 // a line the log must hold
    bool ends = true;                // the conversation is over at the end
  };
  const std::string approveLine =
      R"({"decision":"approve","deviceId":"ADA-PHONE","signature":"SIG"})";
  // The checker's reason reaches the phone word for word, even when it is empty; the fallback text
  // appears if the reason is absent or the verdict can't be used. A reply without `accepted`
  // counts as such, so its "something else" is not passed on. Two waits are involved: 30 seconds
  // for the phone's answer, and 10 seconds for the checker's verdict after an approve. When the 10
  // seconds run out the phone is refused, yet the conversation with the checker stays open.
  const Case cases[] = {
      {.what = "deny",
       .action = "deny",
       .status = 200,
       .text = "Denied. It asks for the password instead.",
       .lines = {R"({"decision":"deny","deviceId":"ADA-PHONE","signature":""})"},
       .log = "Ada's iPhone denied: sudo true"},
      {.what = "approve, accepted",
       .action = "approve",
       .reply = R"({"accepted":true})",
       .status = 200,
       .text = "Approved",
       .lines = {approveLine},
       .log = "Ada's iPhone approved: sudo true"},
      {.what = "approve, refused with a reason",
       .action = "approve",
       .reply = R"({"accepted":false,"error":"That iPhone can't approve here."})",
       .status = 403,
       .text = "That iPhone can't approve here.",
       .lines = {approveLine},
       .log = "That iPhone can't approve here."},
      {.what = "approve, refused with an empty reason",
       .action = "approve",
       .reply = R"({"accepted":false,"error":""})",
       .status = 403,
       .text = "",
       .lines = {approveLine}},
      {.what = "approve, refused without a reason",
       .action = "approve",
       .reply = R"({"accepted":false})",
       .status = 403,
       .text = kUnconfirmed,
       .lines = {approveLine}},
      {.what = "approve, a verdict without accepted",
       .action = "approve",
       .reply = R"({"error":"something else"})",
       .status = 403,
       .text = kUnconfirmed,
       .lines = {approveLine}},
      {.what = "approve, a line that does not parse",
       .action = "approve",
       .reply = "accepted",
       .status = 403,
       .text = kUnconfirmed,
       .lines = {approveLine}},
      {.what = "approve, the checker hangs up",
       .action = "approve",
       .reply = kClose,
       .status = 403,
       .text = kUnconfirmed,
       .lines = {approveLine}},
      {.what = "approve, no verdict within 10 s",
       .action = "approve",
       .wait = 10s,
       .status = 403,
       .text = kUnconfirmed,
       .lines = {approveLine},
       .ends = false},
      {.what = "the checker hangs up before the answer",
       .hangUpFirst = true,
       .action = "approve",
       .status = 403,
       .text = kGone,
       .log = "Cancelled: sudo true"},
      {.what = "no answer in the wait",
       .wait = 30s,
       .lines = {R"({"error":"No answer from your iPhone."})"},
       .log = "No answer from your iPhone: sudo true"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id for each case, starting at APPROVAL-1, keeps the cases apart in the model's list.
    const std::string id = "APPROVAL-" + std::to_string(++n);
    FakeChecker& checker = ask(sudoTrue(id));
    // The waiting line goes out before the phone does anything, and it states the model's 30
    // seconds although the checker asked for 600.
    ASSERT_EQ(checker.lines(), std::vector<std::string>{R"({"waiting":true,"expiresIn":30})"});
    if (c.hangUpFirst) {
      checker.hangUp();
      // The model has to notice the hang-up and drop the entry before the phone answers; otherwise
      // this case would test a hang-up after the decision.
      loop_.runUntilIdle();
    }
    // Stays null in the case where the phone doesn't answer, and the checks on its reply are then
    // skipped.
    std::shared_ptr<PhoneAnswer> phone;
    if (!c.action.empty()) phone = answer(c.action, id);
    if (c.reply == kClose) {
      checker.hangUp();
    } else if (!c.reply.empty()) {
      checker.say(c.reply);
    }
    // Enough for every case that needs no time to pass: a reply, a hang-up or a deny is dealt with
    // here without moving the clock.
    loop_.runUntilIdle();
    if (c.wait != Duration{}) {
      if (phone) {
        // Shows that it is the passing time that brings the refusal. An approve with no verdict
        // must leave the phone waiting until the clock moves.
        ASSERT_FALSE(phone->answer) << "answered before the time passed";
      }
      loop_.advance(c.wait);
    }
    if (phone) {
      ASSERT_TRUE(phone->answer) << "the phone got no answer";
      EXPECT_EQ(phone->answer->status, c.status);
      EXPECT_EQ(text(*phone->answer), c.text);
    }
    // The whole transcript is compared, so an extra line to the checker fails the case just as a
    // missing one does.
    std::vector<std::string> want = {R"({"waiting":true,"expiresIn":30})"};
    for (std::string line : c.lines) {
      if (size_t at = line.find("SIG"); at != std::string::npos && phone) {
        // Puts the real signature where the three letters SIG stand. A deny's line has no capital
        // SIG in it and goes through unchanged, with its empty signature.
        line.replace(at, 3, phone->signature);
      }
      want.push_back(line);
    }
    EXPECT_EQ(checker.lines(), want);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << lastLog();
    }
    EXPECT_EQ(checker.done, c.ends);
    // A finished conversation has to have removed its own entry. The case that stays open is left
    // out here and checked after the hang-up below.
    if (c.ends) {
      EXPECT_FALSE(model().approvals().contains(id));
    }
    // Ends the conversation that is still open after the 10 second case, so that each case starts
    // with an empty list.
    checker.hangUp();
    loop_.runUntilIdle();
    EXPECT_TRUE(model().approvals().empty());
  }
}

// Follows one approval from offer to verdict. The approval leaves the phone's list as soon as it
// is answered, and the phone's time of last use is checked once the checker has accepted.
TEST_F(ApprovalsTest, ApprovedPhoneIsMarkedUsedAndTheCardEmpties) {
  ASSERT_FALSE(model().devices().front().lastUsedAt);
  FakeChecker& checker = ask(sudoTrue());
  ASSERT_EQ(hello(*ada_).approvals.size(), 1u);
  EXPECT_EQ(hello(*ada_).approvals.front().expiresIn, 30);
  loop_.advance(5s);
  // The phone is told the seconds remaining when it asks: 30 less the 5 that have passed. Sending
  // the original 30 again would show a deadline that is too late.
  EXPECT_EQ(hello(*ada_).approvals.front().expiresIn, 25);
  auto phone = answer("approve", "APPROVAL-1");
  // Answered: no longer offered, though the conversation goes on.
  EXPECT_TRUE(hello(*ada_).approvals.empty());
  checker.say(R"({"accepted":true})");
  loop_.runUntilIdle();
  ASSERT_TRUE(phone->answer);
  // Exact equality works because virtual time stands still between the verdict and this check. The
  // 5 seconds advanced earlier keep this time apart from that of the pairing.
  EXPECT_EQ(model().devices().front().lastUsedAt, loop_.now());
}

TEST_F(ApprovalsTest, ASecondAnswerFindsTheApprovalTaken) {
  FakeChecker& checker = ask(sudoTrue());
  auto first = answer("deny", "APPROVAL-1");
  // Taken before the conversation has even written the decision.
  auto second = answer("deny", "APPROVAL-1");
  ASSERT_TRUE(first->answer && second->answer);
  EXPECT_EQ(first->answer->status, 200);
  EXPECT_EQ(second->answer->status, 403);
  EXPECT_EQ(text(*second->answer), "That request isn't waiting anymore.");
  // The waiting line and one decision. The second deny must not reach the checker.
  EXPECT_EQ(checker.lines().size(), 2u);
  EXPECT_TRUE(checker.done);
}

// The phone signs one command while the model has another waiting under the same id. The approval
// must survive this, or a bad request could use up the offer before a proper answer comes.
TEST_F(ApprovalsTest, BadSignatureLeavesTheApprovalWaiting) {
  FakeChecker& checker = ask(sudoTrue());
  Approval shown = hello(*ada_).approvals.front();
  Approval other = shown;
  other.title = "sudo rm -rf /";
  CommandRequest r = *ada_->approve(model().machineId(), other);
  // Sent under the id of the waiting approval, so the request finds it and differs in what was
  // signed.
  r.approvalId = shown.id;
  AppModel::Answer a = run(model().handleRequest("/v1/command", r.toJSON()));
  EXPECT_EQ(a.status, 403);
  // Just the waiting line: the checker hears nothing of the failed attempt.
  EXPECT_EQ(checker.lines().size(), 1u);
  EXPECT_EQ(hello(*ada_).approvals.size(), 1u);
}

// A second approval under the same id replaces the first in the list; the
// first's end must not take the second away with it.
TEST_F(ApprovalsTest, EndingRemovesOnlyItsOwnEntry) {
  FakeChecker& first = ask(sudoTrue("SAME"));
  Approval again = sudoTrue("SAME");
  again.title = "sudo ls";
  FakeChecker& second = ask(again);
  // Ends the older conversation after its place in the list has gone to the newer one. Removing by
  // id alone would now take away the wrong entry.
  first.hangUp();
  loop_.runUntilIdle();
  ASSERT_TRUE(first.done);
  ASSERT_TRUE(model().approvals().contains("SAME"));
  std::vector<Approval> shown = hello(*ada_).approvals;
  ASSERT_EQ(shown.size(), 1u);
  // Both entries share an id, so the title is what tells which of them is still there.
  EXPECT_EQ(shown.front().title, "sudo ls");
  EXPECT_FALSE(second.done);
}

TEST_F(ApprovalsTest, NotificationGoesToPhonesWithoutACard) {
  // Ada's phone shows the card; Bob's only takes notifications.
  const std::string card(64, 'a');
  const std::string token(64, 'b');
  // The first phone gives a token and a card. Bob's gives the same token and no card, so the
  // single token expected below means that one phone is notified, not two.
  run(model().handleRequest("/v1/hello", ada_->hello(token, card).toJSON()));
  phone::Phone bob = pairPhone("BOB-PHONE", "Bob's iPhone");
  run(model().handleRequest("/v1/hello", bob.hello(token).toJSON()));
  // Drops what pairing and the hellos sent, so that the search below covers just what the request
  // causes.
  sockets_.last().sent.clear();
  // Set before asking, as the notification has to carry this wait and not the 600 seconds in the
  // approval.
  model().setApprovalWait(300);
  ask(sudoTrue());
  std::vector<std::string> notes;
  // Other messages go over the same socket, so notifications are picked out by their key in the
  // raw JSON.
  for (const std::string& s : sockets_.last().sent) {
    if (s.find("\"notify\"") != std::string::npos) notes.push_back(s);
  }
  ASSERT_EQ(notes.size(), 1u);
  auto n = RelayNotification::fromJSON(notes.front());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->notify.pushTokens, std::vector<std::string>{token});
  EXPECT_EQ(n->notify.expiresIn, 300);
  EXPECT_EQ(n->notify.machineName, model().machineName());
}

// --- Password dialogs ---------------------------------------------------------

class DialogsTest : public ApprovalsTest {
 protected:
  void SetUp() override {
    // The password goes in before the pairing, with an empty list of trusted devices. In the
    // opposite order this call would store that empty list after the phone had been added.
    storePassword(kAccountPassword, std::vector<TrustedDevice>{});
    ApprovalsTest::SetUp();  // the phone paired now is trusted with it
  }
  // The dialog's offer as the phone sees it, after the next tick.
  std::optional<Approval> offered() {
    // Open dialogs are noticed on a one second tick, so each call also moves the clock by a
    // second. Tests that look for an offer's deadline have to count that in.
    loop_.advance(1s);
    std::vector<Approval> shown = hello(*ada_).approvals;
    if (shown.empty()) return std::nullopt;
    return shown.back();
  }
  // Counts entries whose text matches exactly; each comparison adds 0 or 1. Used where a line must
  // be logged once and not again on every tick.
  int logCount(const std::string& line) {
    int n = 0;
    for (const LogEntry& e : model().log()) n += e.text == line;
    return n;
  }
};

// Takes a dialog through both decisions. Unlike a checker's request there is no verdict to wait
// for: the model acts on the dialog itself, and the phone's reply says what was done.
TEST_F(DialogsTest, ApprovedIsFilledDeniedIsClosed) {
  struct Case {
    std::string action;
    int status;
    std::string text;
    SimAccessibility::Fate fate;
    std::string log;
  };
  const Case cases[] = {
      {"approve", 200, "Approved. Filled in your password.", SimAccessibility::Fate::kFilled,
       "Ada's iPhone approved: System Settings"},
      {"deny", 200, "Denied. Closed the dialog.", SimAccessibility::Fate::kCancelled,
       "Ada's iPhone denied: System Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Of the three texts, the first is expected as the title and the last as the detail; the
    // middle one appears in neither.
    int d =
        accessibility_.showDialog({"System Settings", "wants to unlock", "Touch ID or password"},
                                  SimAccessibility::Kind::kPassword);
    std::optional<Approval> shown = offered();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "System Settings");
    EXPECT_EQ(shown->detail, "Touch ID or password");
    EXPECT_EQ(shown->expiresIn, 30);
    EXPECT_TRUE(logged("Waiting for your iPhone: System Settings"));
    auto phone = answer(c.action, shown->id);
    // Acting on the dialog may take virtual time, which `answer` doesn't advance, so the clock is
    // run on for up to 10 seconds.
    ASSERT_TRUE(loop_.runUntil([&] { return phone->answer.has_value(); }, 10s));
    EXPECT_EQ(phone->answer->status, c.status);
    EXPECT_EQ(text(*phone->answer), c.text);
    EXPECT_EQ(accessibility_.dialog(d).fate, c.fate);
    EXPECT_TRUE(logged(c.log)) << lastLog();
    // The request and the busy state must both be cleared, or the next dialog couldn't be handled
    // like the first.
    EXPECT_FALSE(model().dialogRequest());
    EXPECT_FALSE(model().isBusy());
    // Answered: a second answer finds nothing waiting.
    auto again = answer(c.action, shown->id);
    ASSERT_TRUE(loop_.runUntil([&] { return again->answer.has_value(); }, 10s));
    EXPECT_EQ(again->answer->status, 403);
    EXPECT_EQ(text(*again->answer), "That request isn't waiting anymore.");
  }
}

// An offer needs a relay connection and is made once for each window. The dialog appears while
// disconnected, is offered after the reconnect, runs out, and a second window with the same text
// is then offered anew.
TEST_F(DialogsTest, OfferedOnceWhileConnected) {
  sockets_.last().fail("gone");
  loop_.runUntilIdle();
  int d = accessibility_.showDialog({"Keychain Access"}, SimAccessibility::Kind::kPassword);
  EXPECT_FALSE(offered());
  EXPECT_FALSE(model().dialogRequest());
  // Back on the retry schedule, then offered at the next tick.
  ASSERT_TRUE(loop_.runUntil([&] { return sockets_.tasks.size() > 1; }));
  sockets_.last().open();
  loop_.runUntilIdle();
  std::optional<Approval> shown = offered();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Keychain Access");

  // Unanswered past its deadline: dropped, and that window is not offered
  // again while it stays open.
  loop_.advance(30s);
  EXPECT_FALSE(offered());
  EXPECT_FALSE(offered());
  EXPECT_FALSE(model().dialogRequest());
  // Rules out a lost connection as the reason why nothing was offered.
  ASSERT_TRUE(model().relayState().isConnected());
  EXPECT_EQ(logCount("Waiting for your iPhone: Keychain Access"), 1);
  // Closed by hand, then a new one: offered.
  accessibility_.close(accessibility_.dialog(d).pid, accessibility_.dialog(d).window);
  // A tick passes with the old window gone before the new one appears.
  loop_.advance(1s);
  // Same text as before, yet it is offered, so what the model remembers is the window and not its
  // wording.
  accessibility_.showDialog({"Keychain Access"}, SimAccessibility::Kind::kPassword);
  EXPECT_TRUE(offered());
  EXPECT_EQ(logCount("Waiting for your iPhone: Keychain Access"), 2);
}

TEST_F(DialogsTest, TheAppsOwnSecretIsNeverOffered) {
  // The dialog's text names the app's own keychain item. Filling it in would hand that secret to
  // whichever program had asked.
  accessibility_.showDialog({"Keychain", "A program wants Quillmoor: relay secret"},
                            SimAccessibility::Kind::kPassword);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(offered());
  // Five ticks saw the dialog, but the warning may appear just once.
  EXPECT_EQ(logCount("A program asked the keychain for Quillmoor's saved password. Deny it "
                     "unless you started that."),
            1);
  EXPECT_TRUE(model().log().front().isError);
}

TEST_F(DialogsTest, NotOfferedWhenSwitchedOff) {
  // Switched off before the dialog appears, so the first tick that could offer it already finds
  // the setting off.
  model().setFillsPasswordDialogs(false);
  accessibility_.showDialog({"System Settings"}, SimAccessibility::Kind::kPassword);
  EXPECT_FALSE(offered());
}

// --- The control socket -----------------------------------------------------

TEST(LineSplitter, Framing) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool overflowed = false;
  };
  // Exactly the largest pending amount, 65,536 bytes, so one more byte without a newline is too
  // many.
  const std::string full(LineSplitter::kMaxPending, 'x');
  // Bytes are decoded by the line, not by the write: C3 and A4 arriving separately still make one
  // character, while a C3 cut off by the newline becomes U+FFFD. The limit applies to what is
  // pending, so 65,536 bytes followed by a newline are a proper line. Some literals are split in
  // two because a hex escape would otherwise take the "b" after it as another digit.
  const Case cases[] = {
      {"one line", {"{\"a\":1}\n"}, {"{\"a\":1}"}},
      {"split over writes", {"{\"com", "mand\":", "1}\n"}, {"{\"command\":1}"}},
      {"two in one write", {"a\nb\n"}, {"a", "b"}},
      {"no newline yet", {"abc"}, {}},
      {"carriage returns stay", {"a\r\n\rb\n"}, {"a\r", "\rb"}},
      {"U+2028 is no newline",
       {"a\xe2\x80\xa8"
        "b\n"},
       {"a\xe2\x80\xa8"
        "b"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"bad UTF-8 replaced",
       {"a\xff"
        "b\xc3\n"},
       {"a\xef\xbf\xbd"
        "b\xef\xbf\xbd"}},
      {"a character split across writes", {"\xc3", "\xa4\n"}, {"\xc3\xa4"}},
      {"65,536 pending is still fine", {full}, {}},
      {"65,537 pending overflows", {full, "x"}, {}, true},
      {"a long line that ends in time", {full + "\n"}, {full}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A splitter keeps unfinished input between calls, so each case needs its own.
    LineSplitter s;
    std::vector<std::string> got;
    for (const std::string& chunk : c.chunks) {
      for (std::string& l : s.feed(chunk)) got.push_back(std::move(l));
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(s.overflowed(), c.overflowed);
  }
}

class ControlSocketTest : public testing::SimMac {
 protected:
  std::string path() const { return "/Users/ada/Library/Application Support/quillmoor/agent.sock"; }
  // What a client sending `chunks` was answered, once everything has run.
  std::string exchange(std::vector<std::string> chunks) {
    // The chunks stand for separate writes by the client. The descriptor returned is the key under
    // which the answer is recorded; a client that got no answer reads as an empty string.
    int fd = unixSockets_.connect(std::move(chunks));
    loop_.runUntilIdle();
    return unixSockets_.written[fd];
  }
};

TEST_F(ControlSocketTest, ListensAtItsPath) {
  connected();
  ASSERT_TRUE(model().controlSocket());
  // The order matters: the folder has to exist before the bind, and a socket file left at the path
  // would make the bind fail with an address in use, so it is unlinked first.
  EXPECT_EQ(unixSockets_.calls,
            (std::vector<std::string>{"mkdir /Users/ada/Library/Application Support/quillmoor",
                                      "unlink " + path(), "socket 3", "bind 3 " + path() + " 8"}));
  // Nothing is accepted on the listener's number once it may be reused.
  model_.reset();
  // The last two calls: accepting stops before the descriptor is closed.
  std::vector<std::string> last(unixSockets_.calls.end() - 2, unixSockets_.calls.end());
  EXPECT_EQ(last, (std::vector<std::string>{"stop 3", "close 3"}));
}

// Makes each step of the set-up fail in turn. Whatever fails, the model starts without a control
// socket and logs the reason, and a descriptor that was already open gets closed.
TEST_F(ControlSocketTest, SetUpFailures) {
  struct Case {
    const char* what;
    std::string home;
    std::optional<std::string> directoryError;
    int socketError = 0;
    int bindError = 0;
    std::string log;
    std::vector<std::string> calls;  // from the socket on
  };
  // 7 bytes for "/Users/", 48 for the name and 49 for the rest of the path make 104. A Unix socket
  // address on the Mac has 104 bytes for the path including its closing zero, so 103 is the
  // longest that fits.
  const std::string longHome = "/Users/" + std::string(48, 'a');  // a 104-byte path
  ASSERT_EQ(controlSocketPath(longHome).size(), 104u);
  // The last column tells how far the set-up got. A failed bind leaves descriptor 3 to be closed,
  // whereas the long path is refused before a socket is made. An error number of -1 means nothing
  // to the system and is reported as EIO.
  const Case cases[] = {
      {"the folder", "/Users/ada", "no room", 0, 0, "no room", {}},
      {"the socket", "/Users/ada", {}, EMFILE, 0, "error " + std::to_string(EMFILE), {}},
      {"bind",
       "/Users/ada",
       {},
       0,
       EADDRINUSE,
       "error " + std::to_string(EADDRINUSE),
       {"socket 3", "bind 3 " + path() + " 8", "close 3"}},
      {"an error number the system does not define",
       "/Users/ada",
       {},
       0,
       -1,
       "error " + std::to_string(EIO),
       {"socket 3", "bind 3 " + path() + " 8", "close 3"}},
      {"a path over 103 bytes", longHome, {}, 0, 0, "file name too long", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old model goes first, so that the calls it makes while closing its socket end up in the
    // old record and not in the fresh one.
    model_.reset();
    unixSockets_ = ScriptedUnixSockets();
    system_.home = c.home;
    unixSockets_.directoryError = c.directoryError;
    unixSockets_.socketError = c.socketError;
    unixSockets_.bindError = c.bindError;
    model().start();
    loop_.runUntilIdle();
    EXPECT_FALSE(model().controlSocket());
    EXPECT_TRUE(logged("Couldn't open the socket for sudo approvals: " + c.log)) << lastLog();
    std::vector<std::string> from;
    for (const std::string& call : unixSockets_.calls) {
      // Folder and unlink calls are left out, because the cases list the calls from the socket on.
      if (!call.starts_with("mkdir") && !call.starts_with("unlink")) from.push_back(call);
    }
    EXPECT_EQ(from, c.calls);
  }
  // One byte shorter is fine.
  model_.reset();
  unixSockets_ = ScriptedUnixSockets();
  // One letter less gives a path of 103 bytes, the longest allowed.
  system_.home = longHome.substr(0, longHome.size() - 1);
  model().start();
  EXPECT_TRUE(model().controlSocket());
}

TEST_F(ControlSocketTest, Commands) {
  // A fatal failure inside a helper returns from the helper alone; this macro makes it stop the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(storePassword(kAccountPassword, std::vector<TrustedDevice>{}));
  connected();
  phone::Phone ada = pairPhone("ADA-PHONE", "Ada's iPhone");
  // Goes through `unixSeconds` and back, so the expected text is no more precise than that value.
  const std::string pairedAt =
      Time::fromUnix(model().devices().front().pairedAt.unixSeconds()).format();
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string answer;
  };
  // A connection gets at most one answer, and its first line decides: if that isn't a request, a
  // good second line isn't looked at either. In the last case the newline does come, but after
  // more than 65,536 bytes. Leading spaces are valid JSON, so without the limit that line would
  // have been answered.
  const Case cases[] = {
      {"status is not served",
       {"{\"command\":\"status\"}\n"},
       "{\"error\":\"unknown command status\"}\n"},
      {"split over writes",
       {"{\"comm", "and\":\"pair\"", "}\n"},
       "{\"error\":\"unknown command pair\"}\n"},
      {"only the first of two",
       {"{\"command\":\"x\"}\n{\"command\":\"y\"}\n"},
       "{\"error\":\"unknown command x\"}\n"},
      {"no newline: never answered", {"{\"command\":\"status\"}"}, ""},
      {"not a request: no answer", {"[1]\n{\"command\":\"status\"}\n"}, ""},
      {"no command: no answer", {"{\"approval\":null}\n"}, ""},
      {"other keys are ignored",
       {"{\"command\":\"approvers\",\"argument\":7,\"x\":1}\n"},
       "{\"approvers\":{\"machineId\":\"" + model().machineId() +
           "\",\"machineName\":\"Ada's Mac\",\"devices\":[{\"id\":\"ADA-PHONE\",\"name\":"
           "\"Ada's iPhone\",\"publicKey\":\"" +
           base64Encode(model().devices().front().publicKey) + "\",\"pairedAt\":\"" + pairedAt +
           "\"}]}}\n"},
      {"too long without a newline", {std::string(70000, ' ') + "{\"command\":\"x\"}\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.chunks), c.answer);
  }
}

// A phone is listed if it is paired and the key it paired with matches the one saved as trusted
// with the password. The test removes these conditions step by step.
TEST_F(ControlSocketTest, ApproversOnlyConfirmedPhonesInPairingOrder) {
  ASSERT_NO_FATAL_FAILURE(storePassword(kAccountPassword, std::vector<TrustedDevice>{}));
  connected();
  const std::string request = "{\"command\":\"approvers\"}\n";
  EXPECT_EQ(exchange({request}),
            "{\"error\":\"No paired iPhone is confirmed on this Mac yet.\"}\n");
  // Paired in an order that isn't alphabetical, so a list sorted by id or by name would fail.
  pairPhone("BOB-PHONE", "Bob's iPhone");
  pairPhone("ADA-PHONE", "Ada's iPhone");
  pairPhone("CY-PHONE", "Cy's iPhone");
  // Cy pairs again with a new key elsewhere: the trusted key is the old one.
  std::vector<MacDevice> devices = model().devices();
  // Asks over a new connection each time, so every call shows the state at that moment.
  auto list = [&] {
    auto v = json::parse(exchange({request}));
    std::vector<std::string> ids;
    for (const auto& d : v->at("approvers").at("devices").as_array()) {
      ids.emplace_back(d.at("id").as_string());
    }
    return ids;
  };
  EXPECT_EQ(list(), (std::vector<std::string>{"BOB-PHONE", "ADA-PHONE", "CY-PHONE"}));
  std::optional<Contents> contents = stored();
  ASSERT_TRUE(contents && contents->trusted);
  for (TrustedDevice& t : *contents->trusted) {
    // One flipped bit makes the trusted key differ from the paired one. Cy's phone stays paired
    // but no longer counts as confirmed.
    if (t.id == "CY-PHONE") t.publicKey[10] ^= 1;
  }
  ASSERT_NO_FATAL_FAILURE(storePassword(kAccountPassword, *contents->trusted));
  EXPECT_EQ(list(), (std::vector<std::string>{"BOB-PHONE", "ADA-PHONE"}));

  // The saved password no longer fits the account, so the whole request is refused, even for the
  // phones that were listed a moment ago.
  account_.setPassword("changed elsewhere");
  EXPECT_EQ(exchange({request}),
            "{\"error\":\"The password saved in Quillmoor is out of date. Update it on your "
            "Mac.\"}\n");
}

// The descriptor closes once, after the last line the model writes to it,
// however early the checker stops sending: here its input ends at once,
// before the model has even answered.
TEST_F(ControlSocketTest, ClosesOnlyAfterTheConversation) {
  connected();
  pairPhone("ADA-PHONE", "Ada's iPhone");
  ControlRequest r{.command = "approval", .approval = sudoTrue()};
  int fd = unixSockets_.connect({r.toJSON() + "\n"});
  loop_.runUntilIdle();
  // One write, then the shutdown, then a single close. Closing when the input ended would lose the
  // waiting line, or send it to a descriptor number that may have been reused.
  EXPECT_EQ(unixSockets_.callsOn(fd), (std::vector<std::string>{"write", "shutdown", "close"}));
  EXPECT_EQ(unixSockets_.written[fd], "{\"waiting\":true,\"expiresIn\":30}\n");
  // The end of input counts as the checker leaving, so the approval is cancelled rather than left
  // waiting for the phone.
  EXPECT_EQ(lastLog(), "Cancelled: sudo true");
  EXPECT_TRUE(model().approvals().empty());
}

}  // namespace
}  // namespace qm::mac
