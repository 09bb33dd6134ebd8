#include "core/auth.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/signing.h"

namespace qm {
namespace {

constexpr char kMachine[] = "6B1D2C3E-4F50-4A61-8B72-93A4B5C6D7E8";

// A phone as the tests need it: a signing key and, optionally, a password key.
struct Phone {
  std::string id;
  std::string name;
  EcKey signing = *EcKey::Generate();
  EcKey password = *EcKey::Generate();

  std::string publicKey() const { return Base64Encode(signing.PublicBytes()); }
  std::string passwordKey() const { return Base64Encode(password.PublicBytes()); }
  std::string Proof(const std::string& token, bool withPasswordKey = false) const {
    return Base64Encode(pairingProof(token, kMachine, id, name, publicKey(),
                                     withPasswordKey ? passwordKey() : ""));
  }
  PairedDevice Device() const {
    PairedDevice d;
    d.id = id;
    d.name = name;
    d.publicKey = signing.PublicBytes();
    return d;
  }
  CommandRequest Command(const std::string& nonce, std::string_view action = action::lock,
                         std::string_view sessionKey = "") const {
    CommandRequest r;
    r.deviceId = id;
    r.action = std::string(action);
    r.nonce = nonce;
    r.signature = Base64Encode(*signing.Sign(commandMessage(kMachine, r, sessionKey)));
    return r;
  }
};

class AuthenticatorTest : public testing::Test {
 protected:
  FakeClock clock_;
  Authenticator auth_{kMachine, clock_};
  Phone a_{"phone-a", "Ada's iPhone"};
  Phone b_{"phone-b", "Bob's iPhone"};
  std::vector<PairedDevice> devices_{a_.Device(), b_.Device()};

  Status Pair(const Phone& p, const std::string& token) {
    auto r = auth_.CompletePairing(p.id, p.name, p.publicKey(), p.Proof(token), "");
    if (!r) return r.error();
    return Ok();
  }
};

void ExpectAuthError(const Status& s, const Error& want) {
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(want)) << s.error().message();
  EXPECT_TRUE(s.error().Find(authError).has_value());
}
template <typename T>
void ExpectAuthError(const Result<T>& r, const Error& want) {
  ASSERT_FALSE(r);
  ExpectAuthError(Status(r.error()), want);
}

TEST_F(AuthenticatorTest, PairingCompletesOnceAndFillsTheDevice) {
  auto pairing = auth_.StartPairing();
  EXPECT_EQ(pairing.token.size(), 22u);
  EXPECT_EQ(pairing.expires, clock_.Now() + 300s);
  EXPECT_TRUE(auth_.PairingActive());

  auto device = auth_.CompletePairing(a_.id, a_.name, a_.publicKey(), a_.Proof(pairing.token, true),
                                      a_.passwordKey());
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->id, a_.id);
  EXPECT_EQ(device->name, a_.name);
  EXPECT_EQ(device->publicKey, a_.signing.PublicBytes());
  EXPECT_EQ(device->passwordKey, a_.password.PublicBytes());
  EXPECT_EQ(device->pairedAt, clock_.Now());
  EXPECT_FALSE(device->lastUsedAt.has_value());
  EXPECT_FALSE(auth_.PairingActive());
  ExpectAuthError(Pair(b_, pairing.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, WrongProofLeavesPairingActive) {
  auto first = auth_.StartPairing();
  auto second = auth_.StartPairing();
  ExpectAuthError(Pair(a_, first.token), authErrors::badPairingToken);
  EXPECT_TRUE(auth_.PairingActive());
  EXPECT_TRUE(Pair(a_, second.token));
  ExpectAuthError(Pair(a_, second.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, ExpiredPairingIsClearedByTheAttempt) {
  auto pairing = auth_.StartPairing();
  clock_.Advance(300s);
  EXPECT_FALSE(auth_.PairingActive());
  ExpectAuthError(Pair(a_, pairing.token), authErrors::pairingExpired);
  ExpectAuthError(Pair(a_, pairing.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, CancelPairingStopsTheToken) {
  auto pairing = auth_.StartPairing();
  auth_.CancelPairing();
  ExpectAuthError(Pair(a_, pairing.token), authErrors::noPairingInProgress);
}

TEST_F(AuthenticatorTest, PairingChecksDeviceDetailsAndKeys) {
  std::string name100;
  for (int i = 0; i < 100; ++i) name100 += "\xc3\xa9";  // é: two bytes, one character
  Phone uncompressed = a_;
  std::string compressed = Base64Encode(Bytes(33, 0x02));
  struct Case {
    const char* what;
    std::string id, name, publicKey, passwordKey;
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
    auto pairing = auth_.StartPairing();
    std::string proof = Base64Encode(
        pairingProof(pairing.token, kMachine, c.id, c.name, c.publicKey, c.passwordKey));
    auto r = auth_.CompletePairing(c.id, c.name, c.publicKey, proof, c.passwordKey);
    if (c.want) {
      ExpectAuthError(r, *c.want);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(AuthenticatorTest, NonceVerifiesOnceForItsDevice) {
  std::string nonce = auth_.IssueNonce(a_.id);
  EXPECT_EQ(nonce.size(), 43u);
  auto ok = auth_.Verify(devices_, a_.Command(nonce));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->device.id, a_.id);
  EXPECT_FALSE(ok->session.has_value());
  ExpectAuthError(auth_.Verify(devices_, a_.Command(nonce)), authErrors::unknownNonce);
}

TEST_F(AuthenticatorTest, FailedAttemptBurnsTheNonce) {
  std::string nonce = auth_.IssueNonce(a_.id);
  CommandRequest forged = a_.Command(nonce);
  forged.action = std::string(action::unlock);  // signed for "lock"
  ExpectAuthError(auth_.Verify(devices_, forged), authErrors::badSignature);
  ExpectAuthError(auth_.Verify(devices_, a_.Command(nonce)), authErrors::unknownNonce);
}

TEST_F(AuthenticatorTest, NonceOfAnotherDeviceIsUnknownAndConsumed) {
  std::string nonce = auth_.IssueNonce(a_.id);
  ExpectAuthError(auth_.Verify(devices_, b_.Command(nonce)), authErrors::unknownNonce);
  ExpectAuthError(auth_.Verify(devices_, a_.Command(nonce)), authErrors::unknownNonce);
}

TEST_F(AuthenticatorTest, UnknownDeviceLeavesTheNonceAlone) {
  std::string nonce = auth_.IssueNonce(a_.id);
  ExpectAuthError(auth_.Verify({b_.Device()}, a_.Command(nonce)), authErrors::unknownDevice);
  EXPECT_TRUE(auth_.Verify(devices_, a_.Command(nonce)));
}

TEST_F(AuthenticatorTest, NonceExpiresAfterAMinute) {
  std::string early = auth_.IssueNonce(a_.id);
  std::string late = auth_.IssueNonce(a_.id);
  clock_.Advance(59s);
  EXPECT_TRUE(auth_.Verify(devices_, a_.Command(early)));
  clock_.Advance(1s);
  ExpectAuthError(auth_.Verify(devices_, a_.Command(late)), authErrors::expiredNonce);
}

TEST_F(AuthenticatorTest, OnlyThe64NewestNoncesLive) {
  std::vector<std::string> nonces;
  for (int i = 0; i < 70; ++i) {
    nonces.push_back(auth_.IssueNonce(i % 2 ? a_.id : b_.id));
    clock_.Advance(100ms);
  }
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE(i);
    const Phone& p = i % 2 ? a_ : b_;
    auto r = auth_.Verify(devices_, p.Command(nonces[static_cast<size_t>(i)]));
    if (i < 6) {
      ExpectAuthError(r, authErrors::unknownNonce);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(AuthenticatorTest, SessionNonceHandsBackItsKeyAndSignsV2) {
  auto issued = auth_.IssueNonceWithSession(a_.id);
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->sessionKey.size(), 65u);
  std::string sessionText = Base64Encode(issued->sessionKey);

  CommandRequest r;
  r.deviceId = a_.id;
  r.action = std::string(action::unlock);
  r.nonce = issued->nonce;
  r.wrappedKey = WrappedKey{"a2V5", "Ym94"};
  r.signature = Base64Encode(*a_.signing.Sign(commandMessage(kMachine, r, sessionText)));
  auto ok = auth_.Verify(devices_, r);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(ok->session.has_value());
  EXPECT_EQ(ok->session->PublicBytes(), issued->sessionKey);
  EXPECT_TRUE(ok->session->HasPrivate());
}

TEST_F(AuthenticatorTest, V2SignatureWithoutTheSessionLineIsRejected) {
  auto issued = auth_.IssueNonceWithSession(a_.id);
  ASSERT_TRUE(issued);
  CommandRequest r;
  r.deviceId = a_.id;
  r.action = std::string(action::unlock);
  r.nonce = issued->nonce;
  r.passwordKey = a_.passwordKey();
  r.signature = Base64Encode(*a_.signing.Sign(commandMessage(kMachine, r, "")));
  ExpectAuthError(auth_.Verify(devices_, r), authErrors::badSignature);
}

}  // namespace
}  // namespace qm
