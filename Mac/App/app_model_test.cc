// The model's creation, start-up, relay secret, timers, log, pairing,
// devices, power and login item on a simulated Mac.
#include "Mac/App/app_model.h"

#include <gtest/gtest.h>

#include "AppCore/brand.h"
#include "Mac/App/model_testing.h"

namespace qm::mac {
namespace {

using std::chrono::seconds;

// Each test changes a simulated service, moves simulated time with loop_, and then checks both the
// model's accessors and what the simulators recorded. model() builds the model when there is none,
// so resetting model_ and calling model() or connected() again plays a relaunch over the same
// defaults and keychain. Many steps advance by 3 seconds because the model notices expiry and
// power changes only at its periodic refresh. Failures are set on a simulator before the call that
// should meet them.
class AppModelTest : public testing::SimMac {};

TEST_F(AppModelTest, CreationReadsDefaultsOfAnyType) {
  struct Case {
    const char* what;
    std::function<void()> fill;
    std::function<void(AppModel&)> check;
  };
  const Case cases[] = {
      {"fresh", nullptr,
       [&](AppModel& m) {
         EXPECT_EQ(m.machineId().size(), 36u);
         EXPECT_EQ(defaults_.string("machineId"), m.machineId());
         EXPECT_EQ(m.machineName(), "Ada's Mac");
         EXPECT_EQ(m.relay(), Brand::relay());
         EXPECT_TRUE(m.devices().empty());
         EXPECT_EQ(m.relayState(), RelayState::offline("Starting\xe2\x80\xa6"));
         EXPECT_TRUE(m.keepAwakeOnPower());
         EXPECT_TRUE(m.fillsPasswordDialogs());
         EXPECT_EQ(m.approvalWait(), 30);
         EXPECT_FALSE(m.hasPassword());
         EXPECT_TRUE(m.needsAttention());
       }},
      {"stored values",
       [&] {
         defaults_.setString("machineId", "M-1");
         defaults_.setString("relayURL", "http://127.0.0.1:9");
         defaults_.setInteger("approvalWait", 900);
         defaults_.setBoolean("keepAwakeOnPower", false);
       },
       [&](AppModel& m) {
         EXPECT_EQ(m.machineId(), "M-1");
         EXPECT_EQ(m.relay(), "http://127.0.0.1:9");
         EXPECT_EQ(m.approvalWait(), 900);
         EXPECT_FALSE(m.keepAwakeOnPower());
       }},
      {"wrong types and values",
       [&] {
         // The string "900" is not converted, although the integer 900 is accepted in the case
         // above, so the wait falls back to 30. Likewise a machineId of 7 gives way to a new
         // 36-character id.
         defaults_.setRaw("approvalWait", json::value("900"));
         defaults_.setRaw("keepAwakeOnPower", json::value(1));
         defaults_.setRaw("relayURL", json::value("not a url"));
         defaults_.setRaw("pairedDevices", json::value("[]"));
         defaults_.setRaw("machineId", json::value(7));
       },
       [&](AppModel& m) {
         EXPECT_EQ(m.approvalWait(), 30);
         EXPECT_TRUE(m.keepAwakeOnPower());
         EXPECT_EQ(m.relay(), Brand::relay());
         EXPECT_TRUE(m.devices().empty());
         EXPECT_EQ(m.machineId().size(), 36u);
       }},
      {"a wait that is not offered", [&] { defaults_.setInteger("approvalWait", 45); },
       [&](AppModel& m) { EXPECT_EQ(m.approvalWait(), 30); }},
      {"no names at all",
       [&] {
         system_.computer.clear();
         system_.hostName.clear();
       },
       [&](AppModel& m) { EXPECT_EQ(m.machineName(), "Mac"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimDefaults fresh;
    // Starting over from empty defaults and a new SimSystem keeps one case's values out of the
    // next. The fill has to come before model(), because the constructor is what reads these
    // settings.
    defaults_ = fresh;
    system_ = SimSystem();
    if (c.fill) c.fill();
    model_.reset();
    c.check(model());
  }
}

TEST_F(AppModelTest, IdentityAndPairingsSurviveARestart) {
  auto ada = pairPhone("ADA", "Ada's iPhone");
  (void)command(ada, action::status);
  // Copied out before the reset, which destroys the model that holds them.
  std::string id = model().machineId();
  Time lastUsed = *model().devices().front().lastUsedAt;
  model_.reset();
  EXPECT_EQ(model().machineId(), id);
  ASSERT_EQ(model().devices().size(), 1u);
  const MacDevice& d = model().devices().front();
  EXPECT_EQ(d.name, "Ada's iPhone");
  EXPECT_EQ(d.publicKey, ada.publicKey());
  EXPECT_EQ(d.lastUsedAt, lastUsed);
  EXPECT_TRUE(d.passwordKey.empty());
  // The stored form: times as seconds since 2001.
  auto v = json::parse(*defaults_.data("pairedDevices"));
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(v->get_array()[0].get_object().at("pairedAt").to_number<double>(),
                   referenceSeconds(d.pairedAt));
  EXPECT_GT(referenceSeconds(d.pairedAt), 788e6);  // 2026 is 788 million seconds past 2001
}

TEST_F(AppModelTest, SaveDevicesNeverClearsOnAnEncodingFailure) {
  auto ada = pairPhone("ADA", "Ada's iPhone");
  std::string saved = *defaults_.data("pairedDevices");
  // A name that cannot be written as JSON text.
  auto& devices = const_cast<std::vector<MacDevice>&>(model().devices());
  // The byte FF never occurs in valid UTF-8, so the list cannot be encoded. saveDevices must then
  // leave the stored list alone, since overwriting it would lose the pairings at the next launch.
  devices.front().name = "\xff";
  model().saveDevices();
  EXPECT_EQ(defaults_.data("pairedDevices"), saved);
  EXPECT_TRUE(model().log().front().isError);
}

TEST_F(AppModelTest, RelaySecretIsMadeOnceAndReused) {
  AppModel& m = connected();
  ASSERT_EQ(sockets_.tasks.size(), 1u);
  std::string secret = sockets_.last().request.bearer;
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(m.relayState(), RelayState::connected());
  model_.reset();
  connected();
  // The simulated keychain outlives the model, so the second launch has to find the stored secret
  // instead of making another.
  EXPECT_EQ(sockets_.last().request.bearer, secret);
}

TEST_F(AppModelTest, UnreadableSecretRetriesEvery30Seconds) {
  AppModel& m = model();
  // Set before start(), which makes the first attempt to read the secret.
  keychain_.failNext[SimKeychain::Op::kCopyData] = -25308;
  m.start();
  loop_.runUntilIdle();
  EXPECT_EQ(m.relayState(),
            RelayState::offline("couldn't read its relay secret from the keychain"));
  ASSERT_FALSE(m.log().empty());
  // New entries go to the front, so back() is the oldest one: this failure was the first thing
  // logged.
  EXPECT_EQ(m.log().back().text,
            "Couldn't read the relay secret from the keychain (error -25308). Trying again.");
  EXPECT_TRUE(sockets_.tasks.empty());
  // Stopping one second short of kSecretRetry shows that the refreshes in between do not try the
  // secret early.
  loop_.advance(seconds(29));
  EXPECT_TRUE(sockets_.tasks.empty());
  loop_.advance(seconds(1));
  EXPECT_EQ(sockets_.tasks.size(), 1u);
}

TEST_F(AppModelTest, LogKeepsTheNewest30) {
  // With 31 entries, "event 1" is pushed out. Even numbers are errors, so the surviving oldest
  // entry, "event 2", also shows that the flag stays with its text.
  for (int i = 1; i <= 31; ++i) model().appendLog("event " + std::to_string(i), i % 2 == 0);
  ASSERT_EQ(model().log().size(), 30u);
  EXPECT_EQ(model().log().front().text, "event 31");
  EXPECT_EQ(model().log().back().text, "event 2");
  EXPECT_TRUE(model().log().back().isError);
}

TEST_F(AppModelTest, PairingWindowEndsAtTheNextRefresh) {
  AppModel& m = connected();
  m.startPairing();
  ASSERT_TRUE(m.invite());
  EXPECT_TRUE(m.invite()->url().starts_with("quillmoor://pair?d="));
  loop_.advance(seconds(300));
  EXPECT_TRUE(m.invite());
  // One more whole refresh period, so that a refresh surely runs after the window's end; the
  // refresh is what clears the invite.
  loop_.advance(seconds(3));
  EXPECT_FALSE(m.invite());
  EXPECT_FALSE(m.pairingExpiresAt());
  EXPECT_FALSE(m.authenticator().pairingActive());
}

TEST_F(AppModelTest, WakeAlwaysReconnectsAndNetworkOnlyWhenNotConnected) {
  AppModel& m = connected();
  // The generation goes up with each reconnect, so an unchanged number proves that a live
  // connection was left alone, which relayState alone could not show.
  uint64_t g = m.connection()->generation();
  m.onNetworkSatisfied();
  loop_.runUntilIdle();
  EXPECT_EQ(m.connection()->generation(), g);
  m.onWake();
  loop_.runUntilIdle();
  EXPECT_EQ(m.connection()->generation(), g + 1);
  sockets_.last().fail("The network connection was lost.");
  loop_.runUntilIdle();
  EXPECT_EQ(m.relayState(), RelayState::offline("The network connection was lost."));
  m.onNetworkSatisfied();
  loop_.runUntilIdle();
  // Two above the start: one for the wake and one for this network update. The failure in between
  // added none.
  EXPECT_EQ(m.connection()->generation(), g + 2);
  EXPECT_EQ(m.relayState(), RelayState::connecting());
}

TEST_F(AppModelTest, KeepsAwakeOnlyOnTheAdapter) {
  AppModel& m = connected();
  ASSERT_TRUE(m.sleepAssertion());
  const auto& a = power_.held.at(*m.sleepAssertion());
  EXPECT_EQ(a.type, "PreventUserIdleSystemSleep");
  EXPECT_EQ(a.level, 255u);
  EXPECT_EQ(a.name, "Quillmoor keeps this Mac reachable so your iPhone can unlock it");

  power_.source = "Battery Power";
  loop_.advance(seconds(3));
  EXPECT_FALSE(m.sleepAssertion());
  EXPECT_TRUE(power_.held.empty());
  power_.source = "AC Power";
  // A failed creation must leave sleepAssertion empty, so that a later refresh tries again. The
  // step after createResult returns to 0 checks that.
  power_.createResult = -536870212;
  loop_.advance(seconds(3));
  EXPECT_FALSE(m.sleepAssertion());
  power_.createResult = 0;
  loop_.advance(seconds(3));
  EXPECT_TRUE(m.sleepAssertion());
  // The setting takes effect at once; no refresh is needed to release the assertion.
  m.setKeepAwakeOnPower(false);
  EXPECT_FALSE(m.sleepAssertion());
  EXPECT_TRUE(power_.held.empty());
  EXPECT_EQ(defaults_.boolean("keepAwakeOnPower"), false);
}

TEST_F(AppModelTest, LoginItemIsSetUpOnceAndFailuresAreLogged) {
  AppModel& m = connected();
  EXPECT_TRUE(loginItem_.registered);
  EXPECT_TRUE(m.launchAtLogin());
  EXPECT_EQ(defaults_.boolean("didSetUpLoginItem"), true);
  // The user removes it; later launches leave it removed.
  loginItem_.registered = false;
  model_.reset();
  connected();
  EXPECT_FALSE(loginItem_.registered);
  EXPECT_FALSE(model().launchAtLogin());
  loginItem_.failure = "Operation not permitted";
  model().setLaunchAtLogin(true);
  EXPECT_EQ(lastLog(), "Couldn't change the login item: Operation not permitted");
  // After a refused change the model still reports the real state, not the one that was asked for.
  EXPECT_FALSE(model().launchAtLogin());
}

}  // namespace
}  // namespace qm::mac
