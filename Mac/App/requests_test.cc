// The model's answers to the phone on a simulated Mac: paths, bodies,
// statuses, texts and log lines.
#include <gtest/gtest.h>

#include "Mac/App/model_testing.h"
#include "base/encoding.h"
#include "core/signing.h"

namespace qm::mac {
namespace {

using testing::kAccountPassword;

// Sends requests to the model on a simulated Mac and checks the status, the body, the log and what
// was stored. Each test starts with the model running, the relay socket open and one phone,
// ADA-PHONE, paired while no password is saved, so that phone is not yet trusted to unlock. Most
// requests are run to their end one by one; the busy test spawns its first command so that a
// second can arrive in the middle.
class RequestsTest : public testing::SimMac {
 protected:
  void SetUp() override {
    model().start();
    loop_.runUntilIdle();
    sockets_.last().open();
    loop_.runUntilIdle();
    ada_ = pairPhone("ADA-PHONE", "Ada's iPhone");
  }
  // Optional because there is no phone until SetUp() has paired one.
  std::optional<phone::Phone> ada_;
};

std::string errorText(const AppModel::Answer& a) {
  auto e = ErrorResponse::fromJSON(a.body);
  // A body that is no error comes back in brackets, so a wrong answer shows up in the failed
  // comparison.
  return e ? e->error : "<not an error: " + a.body + ">";
}

// One request after another, each with the answer and the log line it must
// give: the texts the phone and the menu show.
TEST_F(RequestsTest, AnswersAndLogLines) {
  // The table runs in order on one Mac, and each case inherits the state the earlier ones left.
  // The screen starts locked because the unlock refusals come first.
  screen_.setLocked(true);
  auto signedBody = [&](std::string_view action, int64_t wait = 0) {
    // Each body begins with its own hello, since a nonce works for one command only.
    HelloResponse h = hello(*ada_);
    // A nonzero wait builds a setWait command whatever the action says.
    CommandRequest r = wait ? *ada_->setWait(wait, h) : *ada_->command(action, h);
    return r.toJSON();
  };
  struct Case {
    const char* what;
    // Runs before body(), so the request is signed in the state the case sets up.
    std::function<void()> before;
    std::string path;
    std::function<std::string()> body;
    int status;
    std::string text;  // the error or the command's message
    std::string log;   // the newest log line afterwards ("" for unchanged)
  };
  std::string none;
  const Case cases[] = {
      {"unknown path", nullptr, "/v1/hello/", [&] { return ada_->hello().toJSON(); }, 404,
       "Not found.", none},
      {"body that does not parse", nullptr, "/v1/hello", [] { return std::string("{"); }, 400,
       "Bad request.", none},
      {"hello from an unknown phone", nullptr, "/v1/hello",
       [] { return HelloRequest{"NOBODY"}.toJSON(); }, 403,
       "This iPhone isn't paired with that computer anymore. Pair it again.",
       "Rejected a request: This iPhone isn't paired with that computer anymore. Pair it again."},
      {"unlock before a password is saved", nullptr, "/v1/command",
       [&] { return signedBody(action::unlock); }, 409,
       "Save your Mac password in Quillmoor on the Mac first.",
       "Save your Mac password in Quillmoor on the Mac first."},
      {"unlock without Accessibility", [&] { screen_.eventAccess = false; }, "/v1/command",
       [&] { return signedBody(action::unlock); }, 409,
       "Quillmoor on your Mac needs Accessibility permission.",
       "Quillmoor on your Mac needs Accessibility permission."},
      {"unlock by a phone not trusted",
       [&] {
         screen_.eventAccess = true;
         // A password with an empty trust list: the password is there, so the phone's missing
         // trust is what stops the unlock.
         storePassword(kAccountPassword, std::vector<TrustedDevice>{});
       },
       "/v1/command", [&] { return signedBody(action::unlock); }, 403,
       "Ada's iPhone isn't confirmed on this Mac. Remove it in Quillmoor on the Mac and pair "
       "again.",
       "Ada's iPhone isn't confirmed on this Mac. Remove it in Quillmoor on the Mac and pair "
       "again."},
      {"unlock with an out-of-date password",
       [&] {
         // The phone is trusted from here on, which leaves the wrong password as the one reason to
         // refuse.
         storePassword("old password",
                       std::vector<TrustedDevice>{{ada_->deviceId(), ada_->publicKey()}});
       },
       "/v1/command", [&] { return signedBody(action::unlock); }, 409,
       "The password saved in Quillmoor is out of date. Update it on your Mac.",
       "The password saved in Quillmoor is out of date. Update it on your Mac."},
      {"unlock when macOS cannot check",
       [&] {
         storePassword(kAccountPassword,
                       std::vector<TrustedDevice>{{ada_->deviceId(), ada_->publicKey()}});
         // The stored password is right again, so this failure comes from the check itself. The
         // next case makes the account reachable and the same unlock succeeds.
         account_.setReachable(false);
       },
       "/v1/command", [&] { return signedBody(action::unlock); }, 409,
       "Couldn't check the password saved in Quillmoor with macOS. Try again.",
       "Couldn't check the password saved in Quillmoor with macOS. Try again."},
      {"unlock", [&] { account_.setReachable(true); }, "/v1/command",
       [&] { return signedBody(action::unlock); }, 200, "Unlocked", "Ada's iPhone: Unlocked"},
      {"unlock when unlocked", nullptr, "/v1/command", [&] { return signedBody(action::unlock); },
       200, "Already unlocked", "Ada's iPhone: Already unlocked"},
      {"status", nullptr, "/v1/command", [&] { return signedBody(action::status); }, 200,
       "Unlocked", none},
      {"lock", nullptr, "/v1/command", [&] { return signedBody(action::lock); }, 200, "Locked",
       "Ada's iPhone: Locked"},
      {"lock when locked", nullptr, "/v1/command", [&] { return signedBody(action::lock); }, 200,
       "Already locked", "Ada's iPhone: Already locked"},
      {"setWait to an unoffered wait", nullptr, "/v1/command",
       [&] { return signedBody(action::setWait, 45); }, 400, "Choose one of the offered waits.",
       "Choose one of the offered waits."},
      {"setWait until answered", nullptr, "/v1/command",
       [&] { return signedBody(action::setWait, 86400); }, 200, "Approvals wait until answered",
       "Ada's iPhone: Approvals wait until answered"},
      {"setWait to five minutes", nullptr, "/v1/command",
       [&] { return signedBody(action::setWait, 300); }, 200, "Approvals wait 5 minutes",
       "Ada's iPhone: Approvals wait 5 minutes"},
      {"an unknown action", nullptr, "/v1/command", [&] { return signedBody("reboot"); }, 400,
       "Bad request.", none},
      {"a nonce used twice", nullptr, "/v1/command",
       [&] {
         HelloResponse h = hello(*ada_);
         CommandRequest r = *ada_->command(action::status, h);
         (void)run(model().handleRequest("/v1/command", r.toJSON()));
         return r.toJSON();
       },
       403, "The request was out of date. Try again.",
       "Rejected a request: The request was out of date. Try again."},
      {"a v2 signature", nullptr, "/v1/command",
       [&] {
         HelloResponse h = hello(*ada_);
         CommandRequest r = *ada_->command(action::status, h);
         r.passwordKey = base64Encode(Bytes(65, 4));
         // Signed again after the key was added, so the refusal cannot come from a body altered
         // after signing.
         EXPECT_TRUE(ada_->sign(model().machineId(), r, ""));
         return r.toJSON();
       },
       403, "The computer rejected this iPhone's signature.",
       "Rejected a request: The computer rejected this iPhone's signature."},
      {"approve of nothing waiting", nullptr, "/v1/command",
       [&] {
         // Built by hand without a nonce: command() passes this action to answerApproval() before
         // verify() is reached, so the refusal is about the approval and not the signature.
         CommandRequest r;
         r.deviceId = ada_->deviceId();
         r.action = std::string(action::deny);
         r.approvalId = "A1";
         return r.toJSON();
       },
       403, "That request isn't waiting anymore.",
       "Rejected a request: That request isn't waiting anymore."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    // Built before the log is measured, because building it sends requests of its own.
    std::string body = c.body();
    std::string logBefore = lastLog();
    size_t logSize = model().log().size();
    AppModel::Answer a = run(model().handleRequest(c.path, body));
    EXPECT_EQ(a.status, c.status) << a.body;
    // A 200 in this table is always a command's answer, so it is read as a CommandResponse; other
    // statuses carry an error record.
    if (a.status == 200) {
      auto r = CommandResponse::fromJSON(a.body);
      ASSERT_TRUE(r) << a.body;
      EXPECT_EQ(r->message, c.text);
    } else {
      EXPECT_EQ(errorText(a), c.text);
    }
    if (c.log.empty()) {
      // Compares the length and not the text, since a second entry with the same words would
      // otherwise go unnoticed.
      EXPECT_EQ(model().log().size(), logSize) << lastLog();
    } else {
      EXPECT_EQ(lastLog(), c.log);
      // The newest entry is at the front. The successful commands here all have ok true, so an
      // entry is marked as an error exactly when the status is not 200.
      EXPECT_EQ(model().log().front().isError, c.status != 200);
    }
    (void)logBefore;
  }
  // The table set 86400 and then 300, and 45 was refused, so 300 must be left both in the model
  // and in the stored defaults.
  EXPECT_EQ(model().approvalWait(), 300);
  EXPECT_EQ(defaults_.integer("approvalWait"), 300);
}

TEST_F(RequestsTest, HelloAlwaysSaysLockedApprovalsAndWait) {
  AppModel::Answer a = run(model().handleRequest("/v1/hello", ada_->hello().toJSON()));
  ASSERT_EQ(a.status, 200);
  auto v = json::parse(a.body);
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  EXPECT_EQ(o.at("locked"), json::value(false));
  // Asserted first because at() throws for a missing key. An empty list must be written out, not
  // left away.
  ASSERT_TRUE(o.contains("approvals"));
  EXPECT_TRUE(o.at("approvals").get_array().empty());
  // The wait in force before any setWait command.
  EXPECT_EQ(o.at("approvalWait"), json::value(30));
  EXPECT_FALSE(o.contains("wantsPasswordKey"));
  EXPECT_FALSE(o.contains("sealedPassword"));
  EXPECT_EQ(o.at("nonce").get_string().size(), 43u);
}

TEST_F(RequestsTest, SecondCommandWhileTypingIsBusyButHelloAnswers) {
  screen_.setLocked(true);
  storePassword(kAccountPassword,
                std::vector<TrustedDevice>{{ada_->deviceId(), ada_->publicKey()}});
  // Fetched before the first command starts, so that its nonce belongs to an idle Mac.
  HelloResponse h1 = hello(*ada_);
  std::optional<AppModel::Answer> first;
  // Spawned and not run to the end, so the unlock is left suspended with isBusy_ set when the
  // second command comes.
  asio::co_spawn(loop_.executor(),
                 model().handleRequest("/v1/command", ada_->command(action::unlock, h1)->toJSON()),
                 [&](std::exception_ptr, AppModel::Answer a) { first = std::move(a); });
  loop_.advance(std::chrono::milliseconds(500));  // in the pause after the mouse nudge
  ASSERT_TRUE(model().isBusy());
  AppModel::Answer second = command(*ada_, action::unlock);
  // The busy check follows verify(), so this 409 also shows that the second command was properly
  // signed.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(errorText(second), "Your Mac is still busy with the previous request.");
  // The refused command must not disturb the first, which still unlocks the screen and then frees
  // the flag.
  ASSERT_TRUE(loop_.runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_FALSE(screen_.locked());
  EXPECT_FALSE(model().isBusy());
}

TEST_F(RequestsTest, PairingAgainReplacesTheRecordAndTrust) {
  // Saved contents must exist, or pairing would have no trust list to add to. The list is empty,
  // so the phone paired in SetUp() is not on it.
  storePassword(kAccountPassword, std::vector<TrustedDevice>{});
  auto bob = pairPhone("BOB", "Bob's iPhone");
  // A phone paired while a password is saved is trusted at once.
  ASSERT_TRUE(model().trustedDeviceIds());
  EXPECT_TRUE(model().trustedDeviceIds()->contains("BOB"));
  auto ada2 = pairPhone("ADA-PHONE", "Ada's new iPhone");
  // The devices go from Ada, Bob to Bob, Ada: the record with the same id is removed and the new
  // one added at the end.
  ASSERT_EQ(model().devices().size(), 2u);
  EXPECT_EQ(model().devices().back().name, "Ada's new iPhone");
  auto contents = stored();
  ASSERT_TRUE(contents && contents->trusted);
  // The trust list grows from empty to BOB, then to BOB and ADA-PHONE.
  ASSERT_EQ(contents->trusted->size(), 2u);
  // Compared with the new phone's key, so an entry kept from an earlier pairing would fail here.
  EXPECT_EQ(contents->trusted->back(), (TrustedDevice{"ADA-PHONE", ada2.publicKey()}));
  EXPECT_EQ(lastLog(), "Paired Ada's new iPhone");
  EXPECT_FALSE(model().invite());
  // The stored list is the one the next launch reads.
  auto decoded = decodeDevices(*defaults_.data("pairedDevices"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 2u);
}

TEST_F(RequestsTest, PairingRefusesAPasswordKeyProof) {
  auto withKey = *phone::Phone::create("KEYED", "Keyed", /*withPasswordKey=*/true);
  model().startPairing();
  PairingInvite invite = *model().invite();
  EXPECT_EQ(invite.platform, "macOS");
  EXPECT_EQ(invite.v, 2);
  // The Mac's own invite does not ask for a password key, so the phone has to be made to send one.
  EXPECT_FALSE(invite.wantsPasswordKey);
  // As a phone that offers its key to any computer that asks would send it:
  // the key and the v2 proof that covers it.
  PairingInvite asked = invite;
  // Changed on a copy, so the model still holds the invite it issued.
  asked.platform = "linux";
  asked.wantsPasswordKey = true;
  PairRequest request = withKey.pairRequest(asked);
  // Without a key in the request the refusal below would prove nothing about keys.
  ASSERT_FALSE(request.passwordKey.empty());
  AppModel::Answer a = run(model().handleRequest("/v1/pair", request.toJSON()));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(errorText(a),
            "That pairing code isn't valid. Scan the code your computer is showing now.");
}

TEST_F(RequestsTest, CardGoesOutOnChangesOnly) {
  std::string card(64, 'a');
  AppModel::Answer a =
      run(model().handleRequest("/v1/hello", ada_->hello(std::nullopt, card).toJSON()));
  ASSERT_EQ(a.status, 200);
  loop_.runUntilIdle();
  auto cardsSent = [&] {
    int n = 0;
    // Looks at the newest socket only, so the count starts from zero after a reconnect. The search
    // for the key keeps other messages, such as heartbeats, out of it.
    for (const std::string& s : sockets_.last().sent) n += s.find("\"card\"") != std::string::npos;
    return n;
  };
  EXPECT_EQ(cardsSent(), 1);
  EXPECT_EQ(model().devices().front().cardId, card);
  loop_.advance(std::chrono::seconds(5));
  // Five seconds with nothing changed bring no second card.
  EXPECT_EQ(cardsSent(), 1);
  screen_.setLocked(true);
  // Gives the model time to notice the lock, which no request told it about.
  loop_.advance(std::chrono::seconds(1));
  EXPECT_EQ(cardsSent(), 2);
  EXPECT_NE(sockets_.last().sent.back().find("\"locked\":true"), std::string::npos);
  // A new connection receives the card again.
  model().onWake();
  loop_.runUntilIdle();
  // The new socket is not open yet, and sendCard() sends nothing while the relay is not connected.
  EXPECT_EQ(cardsSent(), 0);
  sockets_.last().open();
  loop_.runUntilIdle();
  // The content equals the card sent on the old socket, yet it goes out again, so the remembered
  // card must not outlive its connection.
  EXPECT_EQ(cardsSent(), 1);
}

}  // namespace
}  // namespace qm::mac
