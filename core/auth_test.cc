/*
 * Exercises the pairing and command checks of Authenticator with real P-256 keys and a clock that
 * the tests move by hand. A Phone plays the device side: it makes the pairing proof and signs
 * commands, and the Authenticator answers with a device, a verified command or an error. The
 * fixture tests take pairings and nonces through success, reuse, replacement, expiry and
 * cancellation; the order of calls matters there, because an earlier attempt can use up a nonce or
 * a pairing. The last test feeds the same input to both AuthProfile values and compares what each
 * accepts.
 */
#include "core/auth.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/signing.h"

namespace qm {
namespace {

// The phones and the Authenticator must share this one value, since the proofs and the signed
// texts are built over it.
constexpr char kMachine[] = "6B1D2C3E-4F50-4A61-8B72-93A4B5C6D7E8";

// A phone as the tests need it: a signing key and, optionally, a password key.
struct Phone {
  // id and name come first so that Phone{"phone-a", "Ada's iPhone"} fills just these two and
  // leaves both keys to their initialisers.
  std::string id;
  std::string name;
  // Each Phone built from an id and a name gets random keys of its own, so two phones with the
  // same id still sign differently; the profile test relies on that.
  EcKey signing = *EcKey::generate();
  EcKey password = *EcKey::generate();

  std::string publicKey() const { return base64Encode(signing.publicBytes()); }
  std::string passwordKey() const { return base64Encode(password.publicBytes()); }
  // An empty last argument stands for a phone that offers no password key, so the flag has to
  // agree with what the test hands to completePairing.
  std::string proof(const std::string& token, bool withPasswordKey = false) const {
    return base64Encode(
        pairingProof(token, kMachine, id, name, publicKey(), withPasswordKey ? passwordKey() : ""));
  }
  PairedDevice device() const {
    PairedDevice d;
    d.id = id;
    d.name = name;
    d.publicKey = signing.publicBytes();
    return d;
  }
  CommandRequest command(const std::string& nonce, std::string_view action = action::lock,
                         std::string_view sessionKey = "") const {
    // The signature goes in last because commandMessage reads the fields of r. Changing a signed
    // field afterwards makes the signature stale, which is how the forged command further down is
    // made.
    CommandRequest r;
    r.deviceId = id;
    r.action = std::string(action);
    r.nonce = nonce;
    r.signature = base64Encode(*signing.sign(commandMessage(kMachine, r, sessionKey)));
    return r;
  }
};

class AuthenticatorTest : public testing::Test {
 protected:
  // Declared before auth_, which is built with it and must notice later calls to advance. Likewise
  // a_ and b_ precede devices_, since members are initialised in declaration order.
  FakeClock clock_;
  Authenticator auth_{kMachine, clock_};
  Phone a_{"phone-a", "Ada's iPhone"};
  Phone b_{"phone-b", "Bob's iPhone"};
  std::vector<PairedDevice> devices_{a_.device(), b_.device()};

  // Pairs without a password key: both the proof and the last argument leave it out. The paired
  // device is dropped, which leaves a Status for expectAuthError.
  Status pair(const Phone& p, const std::string& token) {
    auto r = auth_.completePairing(p.id, p.name, p.publicKey(), p.proof(token), "");
    if (!r) return r.error();
    return ok();
  }
};

// The error must be the wanted one and must also yield an authError. When s succeeded,
// ASSERT_FALSE leaves just this helper before s.error() is read, and the calling test goes on.
void expectAuthError(const Status& s, const Error& want) {
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(want)) << s.error().message();
  EXPECT_TRUE(s.error().find(authError).has_value());
}
template <typename T>
void expectAuthError(const Result<T>& r, const Error& want) {
  // Stops before r.error() is read from a result that holds a value. The error is then wrapped in
  // a Status so that the overload above does the comparing.
  ASSERT_FALSE(r);
  expectAuthError(Status(r.error()), want);
}

TEST_F(AuthenticatorTest, PairingCompletesOnceAndFillsTheDevice) {
  auto pairing = auth_.startPairing();
  EXPECT_EQ(pairing.token.size(), 22u);
  EXPECT_EQ(pairing.expires, clock_.now() + 300s);
  EXPECT_TRUE(auth_.pairingActive());

  auto device = auth_.completePairing(a_.id, a_.name, a_.publicKey(), a_.proof(pairing.token, true),
                                      a_.passwordKey());
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->id, a_.id);
  EXPECT_EQ(device->name, a_.name);
  EXPECT_EQ(device->publicKey, a_.signing.publicBytes());
  EXPECT_EQ(device->passwordKey, a_.password.publicBytes());
  // The clock hasn't moved, so pairedAt equals now exactly. lastUsedAt stays empty because pairing
  // doesn't count as use.
  EXPECT_EQ(device->pairedAt, clock_.now());
  EXPECT_FALSE(device->lastUsedAt.has_value());
  EXPECT_FALSE(auth_.pairingActive());
  // The token was right, but its pairing ended with the first success, so the second phone hears
  // that none is in progress.
  expectAuthError(pair(b_, pairing.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, WrongProofLeavesPairingActive) {
  auto first = auth_.startPairing();
  // Starting again replaces the first pairing, so the first token no longer fits. That miss keeps
  // the pairing open, the second token then succeeds, and the success closes it.
  auto second = auth_.startPairing();
  expectAuthError(pair(a_, first.token), authErrors::badPairingToken);
  EXPECT_TRUE(auth_.pairingActive());
  EXPECT_TRUE(pair(a_, second.token));
  expectAuthError(pair(a_, second.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, ExpiredPairingIsClearedByTheAttempt) {
  auto pairing = auth_.startPairing();
  // Exactly 300 seconds is already too late: a pairing is live while now is still before expires.
  clock_.advance(300s);
  EXPECT_FALSE(auth_.pairingActive());
  // Asking pairingActive didn't clear the expired pairing, as this attempt still finds it. The
  // attempt itself clears it, so the next one gets noPairingInProgress.
  expectAuthError(pair(a_, pairing.token), authErrors::pairingExpired);
  expectAuthError(pair(a_, pairing.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, CancelPairingStopsTheToken) {
  auto pairing = auth_.startPairing();
  auth_.cancelPairing();
  expectAuthError(pair(a_, pairing.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, PairingChecksDeviceDetailsAndKeys) {
  std::string name100;
  // The result is 100 characters in 200 bytes, which tells a limit on characters from a limit on
  // bytes.
  for (int i = 0; i < 100; ++i) name100 += "\xc3\xa9";  // é: two bytes, one character
  Phone uncompressed = a_;
  // 33 bytes starting with 0x02 have the length and prefix of a compressed point, while the
  // 65-byte uncompressed form is required.
  std::string compressed = base64Encode(Bytes(33, 0x02));
  struct Case {
    const char* what;
    std::string id, name, publicKey, passwordKey;
    // No error here means that the pairing must succeed.
    std::optional<Error> want;
  } cases[] = {
      {"100 characters", "id", name100, a_.publicKey(), "", std::nullopt},
      {"101 characters", "id", name100 + "x", a_.publicKey(), "", authErrors::badDeviceInfo},
      {"empty name", "id", "", a_.publicKey(), "", authErrors::badDeviceInfo},
      {"empty id", "", "n", a_.publicKey(), "", authErrors::badDeviceInfo},
      {"100-byte id", std::string(100, 'i'), "n", a_.publicKey(), "", std::nullopt},
      {"101-byte id", std::string(101, 'i'), "n", a_.publicKey(), "", authErrors::badDeviceInfo},
      {"key not base64", "id", "n", "not base64!", "", authErrors::badPublicKey},
      {"compressed key", "id", "n", compressed, "", authErrors::badPublicKey},
      {"bad password key", "id", "n", a_.publicKey(), compressed, authErrors::badPublicKey},
      {"password key", "id", "n", a_.publicKey(), a_.passwordKey(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own pairing, since a success ends the current one. The proof is computed
    // over the very values sent, bad ones included, so a refusal comes from the checks on details
    // and keys and not from a wrong proof.
    auto pairing = auth_.startPairing();
    std::string proof = base64Encode(
        pairingProof(pairing.token, kMachine, c.id, c.name, c.publicKey, c.passwordKey));
    auto r = auth_.completePairing(c.id, c.name, c.publicKey, proof, c.passwordKey);
    if (c.want) {
      expectAuthError(r, *c.want);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(AuthenticatorTest, NonceVerifiesOnceForItsDevice) {
  std::string nonce = auth_.issueNonce(a_.id);
  EXPECT_EQ(nonce.size(), 43u);
  auto ok = auth_.verify(devices_, a_.command(nonce));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->device.id, a_.id);
  EXPECT_FALSE(ok->session.has_value());
  // Device, action and nonce are as before and the signature is good; the command fails because
  // the first verification used up the nonce.
  expectAuthError(auth_.verify(devices_, a_.command(nonce)), authErrors::unknownNonce);
}

TEST_F(AuthenticatorTest, FailedAttemptBurnsTheNonce) {
  std::string nonce = auth_.issueNonce(a_.id);
  CommandRequest forged = a_.command(nonce);
  forged.action = std::string(action::unlock);  // signed for "lock"
  expectAuthError(auth_.verify(devices_, forged), authErrors::badSignature);
  // Signed correctly this time and still refused: a nonce allows one try, not one success.
  expectAuthError(auth_.verify(devices_, a_.command(nonce)), authErrors::unknownNonce);
}

TEST_F(AuthenticatorTest, NonceOfAnotherDeviceIsUnknownAndConsumed) {
  std::string nonce = auth_.issueNonce(a_.id);
  // b_ signs properly with its own key, but the nonce was issued to a_. The try consumes it all
  // the same, so a_ can't use it afterwards.
  expectAuthError(auth_.verify(devices_, b_.command(nonce)), authErrors::unknownNonce);
  expectAuthError(auth_.verify(devices_, a_.command(nonce)), authErrors::unknownNonce);
}

TEST_F(AuthenticatorTest, UnknownDeviceLeavesTheNonceAlone) {
  std::string nonce = auth_.issueNonce(a_.id);
  // The missing device is noticed before the nonce is consumed, so the same nonce still works once
  // the list contains the phone.
  expectAuthError(auth_.verify({b_.device()}, a_.command(nonce)), authErrors::unknownDevice);
  EXPECT_TRUE(auth_.verify(devices_, a_.command(nonce)));
}

TEST_F(AuthenticatorTest, NonceExpiresAfterAMinute) {
  // Two nonces of the same age are needed because checking one consumes it. At 59 seconds the
  // first passes; at exactly 60 the second has expired.
  std::string early = auth_.issueNonce(a_.id);
  std::string late = auth_.issueNonce(a_.id);
  clock_.advance(59s);
  EXPECT_TRUE(auth_.verify(devices_, a_.command(early)));
  clock_.advance(1s);
  expectAuthError(auth_.verify(devices_, a_.command(late)), authErrors::expiredNonce);
}

TEST_F(AuthenticatorTest, OnlyThe64NewestNoncesLive) {
  std::vector<std::string> nonces;
  // 70 nonces issued 100 ms apart span 7 seconds, well within the minute, so the lost ones are
  // lost to the limit and not to age. The phones take turns and get 35 each, so the limit of 64
  // has to count both together.
  for (int i = 0; i < 70; ++i) {
    nonces.push_back(auth_.issueNonce(i % 2 ? a_.id : b_.id));
    clock_.advance(100ms);
  }
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    const Phone& p = i % 2 ? a_ : b_;
    auto r = auth_.verify(devices_, p.command(nonces[static_cast<size_t>(i)]));
    // 70 - 64 = 6: indexes 0 to 5 were pushed out and 6 to 69 remain. A dropped nonce reads as
    // unknown, not as expired.
    if (i < 6) {
      expectAuthError(r, authErrors::unknownNonce);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(AuthenticatorTest, SessionNonceHandsBackItsKeyAndSignsV2) {
  auto issued = auth_.issueNonceWithSession(a_.id);
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->sessionKey.size(), 65u);
  // The signed text takes the session key as base64, while issueNonceWithSession returns the raw
  // 65 bytes.
  std::string sessionText = base64Encode(issued->sessionKey);

  CommandRequest r;
  r.deviceId = a_.id;
  r.action = std::string(action::unlock);
  r.nonce = issued->nonce;
  r.wrappedKey = WrappedKey{"a2V5", "Ym94"};
  r.signature = base64Encode(*a_.signing.sign(commandMessage(kMachine, r, sessionText)));
  // The request itself doesn't carry the session key, so the Authenticator has to find it through
  // the nonce. It returns the whole key pair, because sharedSecret needs the private half.
  auto ok = auth_.verify(devices_, r);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(ok->session.has_value());
  EXPECT_EQ(ok->session->publicBytes(), issued->sessionKey);
  EXPECT_TRUE(ok->session->hasPrivate());
}

TEST_F(AuthenticatorTest, V2SignatureWithoutTheSessionLineIsRejected) {
  auto issued = auth_.issueNonceWithSession(a_.id);
  ASSERT_TRUE(issued);
  CommandRequest r;
  r.deviceId = a_.id;
  r.action = std::string(action::unlock);
  r.nonce = issued->nonce;
  r.passwordKey = a_.passwordKey();
  // The nonce was issued with a session, yet the text is signed with an empty one. Key and nonce
  // are right, so the differing text alone causes badSignature.
  r.signature = base64Encode(*a_.signing.sign(commandMessage(kMachine, r, "")));
  expectAuthError(auth_.verify(devices_, r), authErrors::badSignature);
}

// What the two profiles accept, side by side: the pair proof with or
// without a password key, names and ids counted as each counts them, the
// command texts, and which of two entries of one id answers.
TEST(AuthProfiles, AcceptWhatTheirComputerTakes) {
  using P = AuthProfile;
  std::string acute100;  // "e" and a combining acute: two code points, one character
  for (int i = 0; i < 50; ++i) acute100 += "e\xcc\x81";
  std::string flags100;  // 100 flags: 200 code points, 800 bytes
  for (int i = 0; i < 100; ++i) flags100 += "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
  std::string heavy;  // one character of a kilobyte: a letter and 500 marks
  heavy = "a";
  for (int i = 0; i < 500; ++i) heavy += "\xcc\x81";
  // Plain ASCII, so bytes, code points and characters all come to 101 and both profiles refuse it.
  std::string idGraphemes101(101, 'i');

  struct Case {
    const char* what;
    std::string id, name;
    bool withPasswordKey;
    // The name cases show how the profiles count. The agent stops at 100 code points and the Mac
    // at 100 characters, so acute100 twice over (200 code points, 100 characters, 300 bytes)
    // passes on the Mac alone. The Mac also limits the size, as 100 flags in 800 bytes and one
    // character of 1001 bytes both fail there.
    bool agentAccepts, macAccepts;
  };
  const Case cases[] = {
      {"plain v1 proof", "id", "Ada", false, true, true},
      {"v2 proof with a password key", "id", "Ada", true, true, false},
      {"100 code points of 50 characters", "id", acute100, false, true, true},
      {"100 such characters in 300 bytes", "id", acute100 + acute100, false, false, true},
      {"101 such characters", "id", acute100 + acute100 + "x", false, false, false},
      {"100 flags in 800 bytes", "id", flags100, false, false, false},
      {"one character of a kilobyte", "id", heavy, false, false, false},
      {"101-byte id", idGraphemes101, "Ada", false, false, false},
      {"id of 2 characters in 3 code points", "e\xcc\x81x", "Ada", false, true, true},
  };
  for (P profile : {P::kAgent, P::kMac}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile == P::kMac ? "mac: " : "agent: ") + c.what);
      // A new Authenticator for each case keeps a pairing left open by a refusal away from the
      // next one.
      FakeClock clock;
      Authenticator auth(kMachine, clock, profile);
      Phone phone{c.id, c.name};
      auto pairing = auth.startPairing();
      std::string key = c.withPasswordKey ? phone.passwordKey() : "";
      auto r = auth.completePairing(c.id, c.name, phone.publicKey(),
                                    phone.proof(pairing.token, c.withPasswordKey), key);
      bool want = profile == P::kMac ? c.macAccepts : c.agentAccepts;
      EXPECT_EQ(r.has_value(), want) << (r ? "" : r.error().message());
      if (r) {
        // On the Mac the stored key has to be empty; on the agent it is empty just when the phone
        // offered none.
        EXPECT_EQ(r->passwordKey.empty(), profile == P::kMac || !c.withPasswordKey);
      }
      // The Mac refuses the v2 proof as a bad token rather than a bad key, because the proof
      // itself doesn't match there.
      if (!r && profile == P::kMac && c.withPasswordKey) {
        EXPECT_TRUE(r.error().is(authErrors::badPairingToken));
      }
    }
  }

  // Commands: which text each profile checks.
  Phone first{"phone", "First"};
  // Same id as the first entry but other keys, so the signature that passes reveals which entry
  // was consulted.
  Phone second{"phone", "Second"};
  struct Command {
    const char* what;
    bool v2;  // signed over the v2 text with a password key
    bool byFirst;
    bool agentAccepts, macAccepts;
  };
  // The agent answers with the later entry and the Mac with the earlier one. A v2 command by the
  // first entry fails on both: the agent checks it against the second key, and the Mac has the
  // right key but checks the v1 text.
  const Command commands[] = {
      {"v1 by the first entry", false, true, false, true},
      {"v1 by the second entry", false, false, true, false},
      {"v2 by the second entry", true, false, true, false},
      {"v2 by the first entry", true, true, false, false},
  };
  for (P profile : {P::kAgent, P::kMac}) {
    for (const Command& c : commands) {
      SCOPED_TRACE(std::string(profile == P::kMac ? "mac: " : "agent: ") + c.what);
      FakeClock clock;
      Authenticator auth(kMachine, clock, profile);
      const Phone& signer = c.byFirst ? first : second;
      CommandRequest r;
      r.deviceId = "phone";
      r.action = std::string(action::unlock);
      r.nonce = auth.issueNonce("phone");
      // Has to be set before signing, because the key in the request is what turns the signed text
      // into v2.
      if (c.v2) r.passwordKey = signer.passwordKey();
      r.signature = base64Encode(*signer.signing.sign(commandMessage(kMachine, r, "")));
      auto v = auth.verify({first.device(), second.device()}, r);
      bool want = profile == P::kMac ? c.macAccepts : c.agentAccepts;
      EXPECT_EQ(v.has_value(), want) << (v ? "" : v.error().message());
      if (v) {
        EXPECT_EQ(v->device.name, c.byFirst ? "First" : "Second");
      }
      if (!v) {
        // The id is listed and the nonce is fresh, so a wrong key or text must surface as
        // badSignature.
        EXPECT_TRUE(v.error().is(authErrors::badSignature));
      }
    }
  }

  // The Mac checks a v1 text even when the request carries key material,
  // and setWait keeps its own text on both.
  for (P profile : {P::kAgent, P::kMac}) {
    SCOPED_TRACE(profile == P::kMac ? "mac" : "agent");
    FakeClock clock;
    Authenticator auth(kMachine, clock, profile);
    CommandRequest r;
    r.deviceId = first.id;
    r.action = std::string(action::lock);
    r.nonce = auth.issueNonce(first.id);
    r.passwordKey = first.passwordKey();
    r.signature =
        base64Encode(*first.signing.sign(signedMessageV1(kMachine, r.deviceId, r.action, r.nonce)));
    // A password key in the request makes the agent expect the v2 text, so this v1 signature fails
    // there.
    EXPECT_EQ(auth.verify({first.device()}, r).has_value(), profile == P::kMac);

    CommandRequest w;
    w.deviceId = first.id;
    w.action = std::string(action::setWait);
    w.wait = 300;
    w.nonce = auth.issueNonce(first.id);
    // The wait is part of the signed text, so the 300 here has to equal w.wait.
    w.signature =
        base64Encode(*first.signing.sign(waitMessage(kMachine, w.deviceId, w.nonce, 300)));
    EXPECT_TRUE(auth.verify({first.device()}, w).has_value());
  }
}

}  // namespace
}  // namespace qm
