/*
 * Sends commands from simulated phones to an agent with a fake keyring and screen, then checks
 * which copies of the password remain and what was logged. A test fills state_ and passwords_
 * before start(), and mostly switches on failures afterwards so that they hit the step under test.
 * Results are read in two places: agent_->state() is what the agent holds in memory, savedState()
 * what reached storage. Table tests reuse one fixture, so each case has to reset what an earlier
 * one changed.
 */
#include "linux/agent/password.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "core/seal.h"
#include "linux/agent/agent_testing.h"

namespace qm {
namespace {

using fixtures::Gate;
using fixtures::kMachineId;
namespace text = passwordText;

// The helpers are public because the case lambdas reach them through a PasswordTest&, which
// protected access would not allow from the derived test classes.
class PasswordTest : public fixtures::AgentFixture {
 public:
  void SetUp() override {
    AgentFixture::SetUp();
    // screen_.reset() is followed by setting this again in ChangeDuringAnUnlockIsNotUndone; a new
    // test that resets the screen needs the same.
    screen_.passwordNeeded = true;
  }

  // A sealed copy of `password` for a device, as the agent would make it.
  SealedPassword sealFor(const PairedDevice& d, const std::string& password) {
    // The device id and machine id go into the seal, so a copy made for one device record can't
    // stand in for another's. A failed seal is recorded as a test failure and yields an empty
    // copy, since ASSERT macros don't work in a function that returns a value.
    auto sealed = sealPassword(password, d.passwordKey, kMachineId, d.id);
    EXPECT_TRUE(sealed.has_value());
    return sealed.value_or(SealedPassword{});
  }

  // What the phone's key opens the agent's current sealed copy to.
  std::optional<std::string> openAsPhone(const phone::Phone& p, const EcKey& passwordKey) {
    // Works from the password key alone, with no session or wrapped key, to show that the stored
    // copy itself is usable. A missing copy, a failed key derivation and a failed decryption all
    // give nullopt, so comparing with the expected password covers the three.
    State s = agent_->state();
    auto it = s.sealedPasswords.find(p.deviceId());
    if (it == s.sealedPasswords.end()) return std::nullopt;
    auto sealKey = deriveSealKey(passwordKey, it->second.key, kMachineId, p.deviceId());
    if (!sealKey) return std::nullopt;
    auto plain = gcmOpen(*sealKey, it->second.box);
    if (!plain) return std::nullopt;
    return toString(*plain);
  }

  Agent::Answer unlock(const phone::Phone& p) {
    // Locks again first, so that a repeated unlock in one test still has a locked screen to act
    // on.
    screen_.setLocked(true);
    return command(p, "unlock");
  }
};

// From a keyring copy with no phone, through pairing and a first unlock
// with each phone's sealed copy, to sealed copies only.
TEST_F(PasswordTest, SealedPasswordLifeCycle) {
  start();
  // With no device paired, setPassword has nothing to seal to and answers kKeyringOnly.
  auto saved = agent_->setPassword(SecretString("hunter2"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, text::kKeyringOnly);
  EXPECT_EQ(passwords_.stored(), std::optional<std::string>("hunter2"));

  phone::Phone a = newPhone("PHONE-A", "A");
  phone::Phone b = newPhone("PHONE-B", "B");
  for (const phone::Phone* p : {&a, &b}) {
    ASSERT_EQ(pair(*p).status, 200);
    // Sealing for a newly paired phone goes on after the pairing answer, so the state is read once
    // that work has finished.
    agent_->waitBackground();
    ASSERT_TRUE(agent_->state().sealedPasswords.contains(p->deviceId()));
    EXPECT_TRUE(logs_.contains("Sealed the password to " + p->deviceName()));
  }
  EXPECT_EQ(savedState().sealedPasswords.size(), 2u);

  HelloResponse hello = helloFrom(a);
  ASSERT_TRUE(hello.sealedPassword.has_value());
  EXPECT_FALSE(hello.wantsPasswordKey);
  // A copy rather than a reference, because the unlock below replaces the entry it is compared
  // with.
  const SealedPassword before = agent_->state().sealedPasswords.at("PHONE-A");
  EXPECT_EQ(hello.sealedPassword->sealKey, base64Encode(before.key));
  Bytes session;
  ASSERT_TRUE(base64Decode(hello.sealedPassword->sessionKey).has_value());
  EXPECT_EQ(base64Decode(hello.sealedPassword->sessionKey)->size(), 65u);

  screen_.setLocked(true);
  auto request = a.command(action::unlock, hello);
  ASSERT_TRUE(request.has_value());
  // The wrapped key is what sends savedPassword down the sealed route; without it the keyring copy
  // would serve and the checks on resealing would fail.
  ASSERT_TRUE(request->wrappedKey.has_value());
  Agent::Answer answer = send(*request);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(decode(answer), (CommandResponse{true, false, "Unlocked"}));
  EXPECT_EQ(screen_.unlockPasswords(), std::vector<std::string>{"hunter2"});

  State s = agent_->state();
  EXPECT_NE(s.sealedPasswords.at("PHONE-A").key, before.key);  // resealed
  // A's flag is set and B's is not, so allOpened is false and the keyring copy has to survive this
  // unlock.
  EXPECT_TRUE(s.devices[0].openedSealed);
  EXPECT_FALSE(s.devices[1].openedSealed);
  // B has not opened its copy yet: the keyring copy stays.
  EXPECT_EQ(passwords_.stored(), std::optional<std::string>("hunter2"));
  EXPECT_FALSE(logs_.contains(text::kDroppedPlainCopy));

  // B's unlock sets the last missing flag, and the same afterUnlock call then removes the plain
  // copy; no further unlock is needed.
  ASSERT_EQ(unlock(b).status, 200);
  EXPECT_EQ(passwords_.stored(), std::nullopt);
  EXPECT_TRUE(logs_.contains(text::kDroppedPlainCopy));
  // Checked on the saved state, since the flags must outlive the agent once the plain copy is
  // gone.
  EXPECT_TRUE(allOpened(savedState()));

  // From now on only the sealed copies serve.
  ASSERT_EQ(decode(unlock(a)), (CommandResponse{true, false, "Unlocked"}));
  EXPECT_EQ(screen_.unlockPasswords().back(), "hunter2");
}

// An unlock served from the keyring seals the password to phones that have a
// key but no copy, and goes on past a phone whose key cannot be used.
TEST_F(PasswordTest, UnlockFromKeyringSealsMissingCopies) {
  // The devices are written straight into state_ instead of being paired, which leaves them with
  // keys but no sealed copies.
  passwords_.setStored("hunter2");
  phone::Phone a = newPhone("PHONE-A", "A");
  phone::Phone bad = newPhone("PHONE-X", "X");
  PairedDevice broken = deviceOf(bad);
  // Has the 65 bytes also expected of the session key above, so it is the content and not the
  // length that makes sealing fail.
  broken.passwordKey = Bytes(65, 0x04);  // not a point on the curve
  state_.devices = {deviceOf(a), broken};
  start();

  // A has no sealed copy yet, so this unlock is served from the keyring and afterUnlock skips the
  // reseal.
  ASSERT_EQ(decode(unlock(a)), (CommandResponse{true, false, "Unlocked"}));
  EXPECT_EQ(screen_.unlockPasswords(), std::vector<std::string>{"hunter2"});
  State s = agent_->state();
  EXPECT_TRUE(s.sealedPasswords.contains("PHONE-A"));
  EXPECT_FALSE(s.sealedPasswords.contains("PHONE-X"));
  // Receiving a copy is not opening it: the flag waits for an unlock that uses the sealed copy.
  EXPECT_FALSE(s.devices[0].openedSealed);
  std::vector<std::string> lines = logs_.take();
  // The order follows sealMissing: the failure for X is noted in the loop, the summary for A after
  // the save, and the command's own line comes last.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Couldn't seal the password for X: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Sealed the password to A");
  EXPECT_EQ(lines[2], "A: Unlocked");
  // X has no copy, so allOpened is false and the plain one stays.
  EXPECT_EQ(passwords_.stored(), std::optional<std::string>("hunter2"));
}

TEST_F(PasswordTest, FailedSaveWhileSealingRollsBack) {
  passwords_.setStored("hunter2");
  phone::Phone a = newPhone("PHONE-A", "A");
  state_.devices = {deviceOf(a)};
  start();
  // Set after start() so that the saves made during the unlock are the ones to fail.
  fs_.failSaves = true;
  // Sealing is follow-up work: its failure is logged and the phone still gets its unlock.
  ASSERT_EQ(decode(unlock(a)), (CommandResponse{true, false, "Unlocked"}));
  // sealMissing put A's copy in the map before saving, so an empty map shows that it was taken out
  // again.
  EXPECT_TRUE(agent_->state().sealedPasswords.empty());
  EXPECT_FALSE(logs_.contains("Sealed the password to A"));
  EXPECT_TRUE(logs_.contains("Couldn't save state: disk full"));
}

TEST_F(PasswordTest, FailedResealKeepsTheOldCopy) {
  // The key pair is made here rather than by newPhone because openAsPhone needs the password key
  // at the end.
  auto key = EcKey::generate();
  ASSERT_TRUE(key.has_value());
  auto signing = EcKey::generate();
  ASSERT_TRUE(signing.has_value());
  phone::Phone a("PHONE-A", "A", *signing, *key);
  state_.devices = {deviceOf(a)};
  const SealedPassword old = sealFor(state_.devices[0], "hunter2");
  state_.sealedPasswords["PHONE-A"] = old;
  passwords_.setStored("hunter2");
  start();
  fs_.failSaves = true;

  // The phone opens its sealed copy, so resealOpened runs and its save is what fails.
  ASSERT_EQ(decode(unlock(a)), (CommandResponse{true, false, "Unlocked"}));
  State s = agent_->state();
  // The copy and the flag must go back together. A flag left set would let allOpened pass and
  // remove the keyring copy on the strength of a change that was never saved.
  EXPECT_EQ(s.sealedPasswords.at("PHONE-A"), old);
  EXPECT_FALSE(s.devices[0].openedSealed);
  EXPECT_EQ(passwords_.stored(), std::optional<std::string>("hunter2"));
  EXPECT_TRUE(logs_.contains("Couldn't save state: disk full"));
  // The restored copy is not just equal to the old one but still opens with the phone's key.
  EXPECT_EQ(openAsPhone(a, *key), std::optional<std::string>("hunter2"));
}

TEST_F(PasswordTest, FailedKeyringRemovalIsLogged) {
  phone::Phone a = newPhone("PHONE-A", "A");
  state_.devices = {deviceOf(a)};
  state_.sealedPasswords["PHONE-A"] = sealFor(state_.devices[0], "hunter2");
  passwords_.setStored("hunter2");
  passwords_.failClear("secret-tool: locked");
  start();
  // This is the only device, so its first unlock from the sealed copy satisfies allOpened and
  // leads straight to the failing removal.
  ASSERT_EQ(decode(unlock(a)), (CommandResponse{true, false, "Unlocked"}));
  EXPECT_TRUE(
      logs_.contains("Couldn't remove the plain password from the keyring: secret-tool: locked"));
  // dropPlainCopy returns after logging the failure, so the success line must not follow it.
  EXPECT_FALSE(logs_.contains(text::kDroppedPlainCopy));
}

TEST_F(PasswordTest, UnlockRefusalsWithoutAUsablePassword) {
  const std::string update = "Update Quillmoor on your iPhone to unlock desk.";
  // Each case arranges one reason for refusal, and its setup returns the request, because some
  // cases need the request signed before or after a particular change.
  struct Case {
    const char* name;
    // Sets up the agent and returns the unlock request to send.
    std::function<CommandRequest(PasswordTest&, const phone::Phone&)> setup;
    std::string text;
  };
  const Case cases[] = {
      {"nothing saved",
       [](PasswordTest& t, const phone::Phone& p) {
         t.start();
         return t.signedCommand(p, "unlock");
       },
       "No password saved on desk for this iPhone. Run `quillmoor-agent set-password` there."},
      {"keyring unreadable",
       [](PasswordTest& t, const phone::Phone& p) {
         // An error other than errNoPassword: the answer carries the keyring's own message instead
         // of advice to set a password.
         t.passwords_.failLoad("secret-tool: no keyring");
         t.start();
         return t.signedCommand(p, "unlock");
       },
       "Couldn't read the saved password: secret-tool: no keyring"},
      {"saved password is wrong",
       [](PasswordTest& t, const phone::Phone& p) {
         // Here savedPassword succeeds with "old"; the refusal comes from checking that password,
         // before it reaches the screen.
         t.passwords_.setStored("old");
         t.passwords_.setCheck(passwordCheck::wrong);
         t.start();
         return t.signedCommand(p, "unlock");
       },
       "The saved password is out of date. Run `quillmoor-agent set-password` again."},
      {"nonce issued before the sealed copy",
       [](PasswordTest& t, const phone::Phone& p) {
         // Marks the phone as having opened before, so setPassword below finds allOpened true and
         // leaves no plain copy to fall back on.
         t.state_.devices[0].openedSealed = true;
         t.start();
         // Signed before setPassword creates the sealed copy, so the request belongs to a nonce
         // without a session key.
         CommandRequest r = t.signedCommand(p, "unlock");
         // Sealed to the only phone, which has opened before: no keyring copy.
         EXPECT_EQ(*t.agent_->setPassword(SecretString("pw")), text::kSealedOnly);
         return r;
       },
       "The request was out of date. Try again."},
      {"phone app too old to unwrap",
       [](PasswordTest& t, const phone::Phone& p) {
         t.state_.sealedPasswords[p.deviceId()] = t.sealFor(t.state_.devices[0], "pw");
         t.start();
         HelloResponse hello = t.helloFrom(p);
         auto r = p.command("unlock", hello);
         // Removing the wrapped key changes the request, so it is signed again. It still belongs
         // to a hello with a session key, which is what selects the update message over the
         // out-of-date one.
         r->wrappedKey.reset();
         EXPECT_TRUE(p.sign(kMachineId, *r, hello.sealedPassword->sessionKey).has_value());
         return *r;
       },
       update},
      {"sealed copy does not open",
       [](PasswordTest& t, const phone::Phone& p) {
         // Sealed with the other phone's key but filed under this phone's id: the lookup finds the
         // copy and opening it fails.
         PairedDevice other = t.deviceOf(t.newPhone("OTHER", "O"));
         other.id = p.deviceId();
         t.state_.sealedPasswords[p.deviceId()] = t.sealFor(other, "pw");
         t.start();
         return t.signedCommand(p, "unlock");
       },
       "This iPhone couldn't open the password saved on desk. Try again; if it keeps happening, "
       "run `quillmoor-agent set-password` there."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passwords_.reset();
    phone::Phone p = newPhone("PHONE-A", "A");
    state_.devices = {deviceOf(p)};
    state_.sealedPasswords.clear();
    screen_.setLocked(true);
    CommandRequest request = c.setup(*this, p);
    // Drops whatever the setup logged, so that the comparison below can demand exactly one line.
    logs_.take();
    Agent::Answer a = send(request);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(errorText(a), c.text);
    EXPECT_EQ(logs_.take(), std::vector<std::string>{c.text});
    EXPECT_TRUE(screen_.unlockPasswords().empty());
    // A refused unlock must not count as use of the device.
    EXPECT_FALSE(agent_->state().devices[0].lastUsedAt.has_value());
  }
}

// Runs setPassword over combinations of devices and checks the answer together with what is left
// in both stores.
TEST_F(PasswordTest, SetPasswordMessages) {
  const std::string prefix(text::kUnverifiedPrefix);
  struct Case {
    const char* name;
    std::vector<bool> keys;  // one phone per entry: whether it has a key
    bool allOpenedBefore;
    passwordCheck check;
    std::string message;
    bool inKeyring;
  };
  const Case cases[] = {
      {"no phone", {}, false, passwordCheck::correct, std::string(text::kKeyringOnly), true},
      {"unverified",
       {},
       false,
       passwordCheck::unknown,
       prefix + std::string(text::kKeyringOnly),
       true},
      {"phones with keys",
       {true, true},
       false,
       passwordCheck::correct,
       std::string(text::kSealedAndKeyring),
       true},
      {"a phone without a key",
       {true, false},
       false,
       passwordCheck::correct,
       "Saved. It also stays in your keyring until P1 has the latest Quillmoor app and has "
       "unlocked once.",
       true},
      {"no phone with a key",
       {false, false},
       false,
       passwordCheck::correct,
       "Saved. It also stays in your keyring until P0, P1 has the latest Quillmoor app and has "
       "unlocked once.",
       true},
      {"every phone has opened",
       {true, true},
       true,
       passwordCheck::correct,
       std::string(text::kSealedOnly),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passwords_.reset();
    // An earlier password in the keyring makes the outcomes distinct: replaced by "new", or
    // removed when no plain copy is needed.
    passwords_.setStored("old");
    passwords_.setCheck(c.check);
    state_.devices.clear();
    state_.sealedPasswords.clear();
    std::vector<phone::Phone> phones;
    std::vector<EcKey> keys;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      auto signing = EcKey::generate();
      auto key = EcKey::generate();
      ASSERT_TRUE(signing && key);
      std::string id = "P" + std::to_string(i);
      phones.emplace_back(id, id, *signing, *key);
      keys.push_back(*key);
      // The second argument decides whether the agent's record has a key; the phone itself has one
      // either way.
      PairedDevice d = deviceOf(phones.back(), c.keys[i]);
      d.openedSealed = c.allOpenedBefore;
      // Even a phone without a key may hold an old copy: it is dropped.
      state_.sealedPasswords[id] = sealFor(deviceOf(phones.back()), "old");
      state_.devices.push_back(d);
    }
    start();

    auto message = agent_->setPassword(SecretString("new"));
    ASSERT_TRUE(message.has_value()) << message.error().message();
    EXPECT_EQ(*message, c.message);
    // Each case starts a fresh agent at generation 0, and one successful setPassword brings it to
    // 1.
    EXPECT_EQ(agent_->passwordGeneration(), 1u);
    EXPECT_EQ(passwords_.stored(), c.inKeyring ? std::optional<std::string>("new") : std::nullopt);
    State saved = savedState();
    for (size_t i = 0; i < phones.size(); ++i) {
      // With keys {true, false}, P0 ends with a copy of "new", while P1's copy of "old" is gone
      // because the whole map was replaced.
      EXPECT_EQ(saved.sealedPasswords.contains(phones[i].deviceId()), c.keys[i]);
      if (c.keys[i]) {
        EXPECT_EQ(openAsPhone(phones[i], keys[i]), std::optional<std::string>("new"));
      }
      // setPassword leaves the flag alone: it records that the phone has managed to open a copy,
      // whichever password that was.
      EXPECT_EQ(saved.devices[i].openedSealed, c.allOpenedBefore);
    }
  }
}

TEST_F(PasswordTest, SetPasswordFailures) {
  phone::Phone a = newPhone("PHONE-A", "A");
  struct Case {
    const char* name;
    std::function<void(PasswordTest&)> setup;
    std::string error;
    // Whether the new sealed copies were already saved when the error came. The keyring is handled
    // after the state, so its two failures leave the state changed.
    bool stateChanged;
  };
  const Case cases[] = {
      {"not the login password",
       [](PasswordTest& t) { t.passwords_.setCheck(passwordCheck::wrong); },
       "that isn't the login password for ada", false},
      {"state not saved", [](PasswordTest& t) { t.fs_.failSaves = true; }, "disk full", false},
      {"keyring refuses", [](PasswordTest& t) { t.passwords_.failSave("secret-tool: denied"); },
       "saving to the keyring: secret-tool: denied", true},
      {"old keyring copy stays",
       // The phone has opened its copy before (set below).
       [](PasswordTest& t) { t.passwords_.failClear("secret-tool: denied"); },
       "couldn't remove the old copy from the keyring: secret-tool: denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passwords_.reset();
    passwords_.setStored("old");
    // Must be off again before state_.save() below, as the earlier case turned it on.
    fs_.failSaves = false;
    state_.devices = {deviceOf(a)};
    // With the flag set, setPassword goes to remove the keyring copy; without it, it goes to save
    // there. Each keyring failure needs its own branch.
    state_.devices[0].openedSealed = std::string(c.name) == "old keyring copy stays";
    const SealedPassword old = sealFor(state_.devices[0], "old");
    state_.sealedPasswords = {{"PHONE-A", old}};
    // Puts the old copy in storage, so savedState() has something to compare with in cases where
    // setPassword saves nothing.
    ASSERT_TRUE(state_.save().has_value());
    start();
    c.setup(*this);

    auto message = agent_->setPassword(SecretString("new"));
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().message(), c.error);
    // Holds in all four cases: the keyring is either not reached or refuses the change.
    EXPECT_EQ(passwords_.stored(), std::optional<std::string>("old"));
    // The generation moves exactly when the sealed copies do.
    EXPECT_EQ(agent_->passwordGeneration(), c.stateChanged ? 1u : 0u);
    EXPECT_EQ(agent_->state().sealedPasswords.at("PHONE-A") == old, !c.stateChanged);
    EXPECT_EQ(savedState().sealedPasswords.at("PHONE-A") == old, !c.stateChanged);
  }
}

TEST_F(PasswordTest, ForgetPassword) {
  start();
  // An empty keyring reports errNoPassword, which forgetPassword treats as success.
  EXPECT_TRUE(agent_->forgetPassword().has_value());  // nothing saved

  phone::Phone a = newPhone("PHONE-A", "A");
  state_.devices = {deviceOf(a)};
  state_.sealedPasswords = {{"PHONE-A", sealFor(state_.devices[0], "pw")}};
  passwords_.setStored("pw");
  start();
  fs_.failSaves = true;
  EXPECT_FALSE(agent_->forgetPassword().has_value());
  // The failed save puts the sealed copy back, and the keyring is not reached, so the password is
  // still complete in both places.
  EXPECT_EQ(agent_->state().sealedPasswords.size(), 1u);
  EXPECT_EQ(passwords_.stored(), std::optional<std::string>("pw"));
  EXPECT_EQ(agent_->passwordGeneration(), 0u);

  fs_.failSaves = false;
  EXPECT_TRUE(agent_->forgetPassword().has_value());
  EXPECT_TRUE(agent_->state().sealedPasswords.empty());
  EXPECT_TRUE(savedState().sealedPasswords.empty());
  EXPECT_EQ(passwords_.stored(), std::nullopt);
  EXPECT_EQ(agent_->passwordGeneration(), 1u);

  // An unreadable keyring is still cleared, and its answer is the result.
  passwords_.failLoad("secret-tool: no keyring");
  // Both calls fail here; the error returned is the one from clearing.
  passwords_.failClear("secret-tool: no keyring");
  Status s = agent_->forgetPassword();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "secret-tool: no keyring");
}

// A password replaced or forgotten while an unlock holds the old one: the
// unlock's sealing work is stale and skipped.
TEST_F(PasswordTest, ChangeDuringAnUnlockIsNotUndone) {
  struct Case {
    const char* name;
    bool forget;
  };
  for (const Case& c : {Case{"replaced", false}, Case{"forgotten", true}}) {
    SCOPED_TRACE(c.name);
    // A new phone for each case, with its password key kept for openAsPhone.
    auto signing = EcKey::generate();
    auto key = EcKey::generate();
    ASSERT_TRUE(signing && key);
    phone::Phone a("PHONE-A", "A", *signing, *key);
    state_.devices = {deviceOf(a)};
    state_.sealedPasswords = {{"PHONE-A", sealFor(state_.devices[0], "old")}};
    passwords_.reset();
    passwords_.setStored("old");
    screen_.reset();
    screen_.passwordNeeded = true;
    Gate gate;
    // Stops the unlock at the screen, after savedPassword has read "old" together with generation
    // 0.
    screen_.unlockGate = &gate;
    start();
    screen_.setLocked(true);
    CommandRequest request = signedCommand(a, "unlock");

    Agent::Answer answer;
    std::thread t([&] { answer = send(request); });
    // Without this wait the change could come before the unlock has read its password, and the
    // test would no longer cover a stale one.
    gate.awaitArrivals();
    // The change must finish while the unlock is still blocked; it would hang here if the unlock
    // kept passwordMu_ or mu_ during the screen call.
    if (c.forget) {
      EXPECT_TRUE(agent_->forgetPassword().has_value());
    } else {
      EXPECT_TRUE(agent_->setPassword(SecretString("new")).has_value());
    }
    gate.open();
    // Joined before answer is read, since the other thread writes it.
    t.join();

    EXPECT_EQ(decode(answer), (CommandResponse{true, false, "Unlocked"}));
    EXPECT_EQ(screen_.unlockPasswords(), std::vector<std::string>{"old"});
    State s = agent_->state();
    // The unlock carries generation 0 and the agent is at 1, so resealOpened returns before it can
    // set the flag or store "old".
    EXPECT_FALSE(s.devices[0].openedSealed);
    if (c.forget) {
      EXPECT_TRUE(s.sealedPasswords.empty());
    } else {
      EXPECT_EQ(openAsPhone(a, *key), std::optional<std::string>("new"));
    }
  }
}

TEST_F(PasswordTest, PasswordKeysSentWithCommands) {
  phone::Phone a = newPhone("PHONE-A", "A");
  phone::Phone other = newPhone("PHONE-O", "O");
  // The expected key and log line describe the state after one command; an empty log means there
  // is no particular line to look for.
  struct Case {
    const char* name;
    bool hasKey;
    std::string sentKey;
    const char* action;
    bool failSave;
    std::string wantKey;
    std::string log;
  };
  const Case cases[] = {
      {"first key is registered", false, a.passwordKeyText(), "status", false, a.passwordKeyText(),
       "A registered its password key"},
      {"a second key is ignored", true, other.passwordKeyText(), "status", false,
       a.passwordKeyText(), ""},
      {"invalid key", false, base64Encode(Bytes(65, 4)), "status", false, "",
       "A sent an invalid password key"},
      {"not with setWait", false, a.passwordKeyText(), "setWait", false, "", ""},
      {"failed save", false, a.passwordKeyText(), "status", true, "",
       "Couldn't save state: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.failSaves = false;
    passwords_.reset();
    passwords_.setStored("pw");
    state_.devices = {deviceOf(a, c.hasKey)};
    // No copies to begin with, so any sealed copy found at the end came from registering the key.
    state_.sealedPasswords.clear();
    start();
    HelloResponse hello = helloFrom(a);
    CommandRequest r;
    if (std::string(c.action) == "setWait") {
      r = *a.setWait(60, hello);
    } else {
      r = *a.command(c.action, hello);
    }
    // Added after the request was built, so it has to be signed again.
    r.passwordKey = c.sentKey;
    ASSERT_TRUE(a.sign(kMachineId, r, "").has_value());
    // Turned on after the hello, so that the failure falls on the command that carries the key.
    fs_.failSaves = c.failSave;
    Agent::Answer answer = send(r);
    // Holds for the rejected, ignored and unsaved keys too: trouble with a key does not fail the
    // command that brought it.
    EXPECT_EQ(answer.status, 200) << answer.body;
    State s = agent_->state();
    // In the failed-save case this shows the rollback: the key was set in memory and cleared
    // again.
    EXPECT_EQ(base64Encode(s.devices[0].passwordKey), c.wantKey.empty() ? "" : c.wantKey);
    std::vector<std::string> lines = logs_.take();
    if (!c.log.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end());
    }
    bool registered = c.log == "A registered its password key";
    if (!registered) {
      EXPECT_EQ(std::find(lines.begin(), lines.end(), "A registered its password key"),
                lines.end());
    }
    // A newly registered key gets a sealed copy of the keyring password.
    EXPECT_EQ(s.sealedPasswords.contains("PHONE-A"), registered);
  }
}

}  // namespace
}  // namespace qm
