/*
 * Runs the phone's requests against the computer's own Authenticator, so that both ends are
 * checked for agreement on proofs, signed texts and sealed passwords. Invite parsing and the id
 * checks are tested on plain strings. The command tests share a fixture that acts as a paired
 * computer: it issues the nonces, holds the device record and can seal a password for the phone.
 * Where agreement alone could hide a change in the format, a test spells out the expected text.
 */
#include "AppCore/phone.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/auth.h"
#include "core/seal.h"
#include "core/signing.h"

namespace qm::phone {
namespace {

// An invite that readInvite accepts, with v left at its default. Its platform is not the Mac's and
// it asks for a password key, so a phone holding one offers it unless a test changes these fields.
PairingInvite sampleInvite() {
  PairingInvite invite;
  invite.machineId = "5C1B7E2A-0000-4000-8000-000000000001";
  invite.machineName = "desk";
  invite.platform = "linux";
  invite.relay = "https://relay.example";
  invite.token = "abcdefghijklmnopqrstuv";
  invite.wantsPasswordKey = true;
  return invite;
}

Phone makePhone(bool withPasswordKey = true) {
  auto phone = Phone::create("PHONE-1", "Ada's iPhone", withPasswordKey);
  EXPECT_TRUE(phone.has_value());
  return *phone;
}

TEST(ReadInvite, AcceptsLinkAndBarePayload) {
  PairingInvite invite = sampleInvite();
  std::string link = invite.url();
  // Cuts the link down to its payload, which the cases then place in other surroundings.
  std::string payload = link.substr(kInvitePrefix.size());
  std::string padded = payload;
  while (padded.size() % 4 != 0) padded += '=';
  struct Case {
    const char* name;
    std::string text;
  };
  // Every form must give back an invite equal to the original, not merely parse.
  const Case cases[] = {
      {"link", link},
      {"bare payload", payload},
      {"padded payload", padded},
      {"surrounding white space", "  \n" + link + "\r\n\t"},
      {"other query items first", "quillmoor://pair?x=1&d=" + payload},
      {"upper-case scheme", "QUILLMOOR://pair?d=" + payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readInvite(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, invite);
  }
}

TEST(ReadInvite, RefusesWhatIsNotAVersion2Invite) {
  PairingInvite old = sampleInvite();
  // Apart from its version this invite is complete, so the version check is what refuses it.
  old.v = 1;
  // Valid JSON in a valid encoding that lacks "v", showing that a missing version does not pass
  // for the current one.
  std::string noVersion = base64URLEncode(std::string(R"({"machineId":"M","token":"t"})"));
  std::string payload = sampleInvite().url().substr(kInvitePrefix.size());
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases fail at successive stages: finding the item, decoding base64, parsing JSON and
  // checking the version. The white-space case is trimmed down to an empty payload.
  const Case cases[] = {
      {"version 1", old.url()},
      {"no version", noVersion},
      {"link without d", "quillmoor://pair?e=" + payload},
      {"d without value", "quillmoor://pair?d"},
      {"payload not base64", "quillmoor://pair?d=***"},
      {"payload not JSON", base64URLEncode(std::string("hello"))},
      {"other scheme", "https://example.com/pair?d=" + payload},
      {"empty", "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readInvite(c.text).has_value());
  }
}

TEST(PhoneIds, CardIdAndPushToken) {
  // SHA-256("abc")
  EXPECT_EQ(cardIdOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(validCardId(cardIdOf("secret")));
  // The right digits in upper case: a card id must match what cardIdOf writes.
  EXPECT_FALSE(validCardId("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(validCardId(std::string(63, 'a')));

  EXPECT_TRUE(validPushToken(std::string(64, 'A')));
  EXPECT_TRUE(validPushToken(std::string(200, 'f')));
  // One digit outside each limit, the counterpart of the accepted lengths 64 and 200; the last
  // case has a valid length but ends in a letter that is not hexadecimal.
  EXPECT_FALSE(validPushToken(std::string(63, 'a')));
  EXPECT_FALSE(validPushToken(std::string(201, 'a')));
  EXPECT_FALSE(validPushToken(std::string(63, 'a') + "g"));
}

// The pair request is accepted by the computer's authenticator with the
// invite's token: the real proof, key encodings and password key offer.
TEST(PairRequest, ProofAndPasswordKeyOffer) {
  struct Case {
    const char* name;
    bool phoneHasKey;
    bool inviteWantsKey;
    bool keySent;
  };
  // The key is sent only when both sides agree, so each refused case turns off one of the two
  // conditions.
  const Case cases[] = {
      {"offered when asked", true, true, true},
      {"not offered unasked", true, false, false},
      {"phone without key", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone = makePhone(c.phoneHasKey);
    FakeClock clock;
    PairingInvite invite = sampleInvite();
    invite.wantsPasswordKey = c.inviteWantsKey;
    Authenticator auth(invite.machineId, clock);
    // The authenticator knows only the token it handed out, so the sample token is replaced before
    // the proof is computed.
    invite.token = auth.startPairing().token;

    PairRequest request = phone.pairRequest(invite);
    EXPECT_EQ(!request.passwordKey.empty(), c.keySent);
    // Checks the proof by itself first, so that a failure in completePairing below can be told
    // apart from a wrong proof.
    EXPECT_TRUE(validPairingProof(request.proof, invite.token, invite.machineId, request.deviceId,
                                  request.deviceName, request.publicKey, request.passwordKey));

    auto device = auth.completePairing(request.deviceId, request.deviceName, request.publicKey,
                                       request.proof, request.passwordKey);
    ASSERT_TRUE(device.has_value()) << device.error().message();
    EXPECT_EQ(device->publicKey, phone.publicKey());
    // The request carries base64 text, while the device record is compared as raw key bytes.
    EXPECT_EQ(device->passwordKey, c.keySent ? phone.passwordPublicKey() : Bytes());
  }
}

// A password key that is present but empty proves with the v1 text.
TEST(PairRequest, EmptyPasswordKeyProvesWithV1) {
  Phone phone = makePhone(false);
  PairingInvite invite = sampleInvite();
  PairRequest request = phone.pairRequest(invite);
  EXPECT_EQ(request.passwordKey, "");
  // The text is written out by hand instead of calling pairingProof, which pins the format: a
  // label, machine id, device id, device name and public key, separated by newlines, with no line
  // for the absent password key.
  EXPECT_EQ(request.proof, base64Encode(hmacSha256(
                               invite.token, "pellawinch-pair/v1\n" + invite.machineId +
                                                 "\nPHONE-1\nAda's iPhone\n" + request.publicKey)));
}

// A Mac takes no password key: whatever its invite says, the phone pairs
// with the v1 proof, and its commands to a Mac's hello are signed with the
// v1 text, which the Mac's authenticator accepts.
TEST(MacPairing, ProvesAndSignsWithV1) {
  Phone phone = makePhone(true);
  FakeClock clock;
  PairingInvite invite = sampleInvite();
  Authenticator mac(invite.machineId, clock, AuthProfile::kMac);
  // Set before the request is built, because pairRequest compares the platform; the sample invite
  // still asks for a password key, so the platform alone holds it back.
  invite.platform = std::string(kMacPlatform);
  invite.token = mac.startPairing().token;
  PairRequest request = phone.pairRequest(invite);
  EXPECT_EQ(request.passwordKey, "");
  auto device = mac.completePairing(request.deviceId, request.deviceName, request.publicKey,
                                    request.proof, request.passwordKey);
  ASSERT_TRUE(device) << device.error().message();

  // This hello neither asks for a password key nor carries a sealed password, so the command is
  // signed with v1 although the phone has such a key.
  HelloResponse hello;
  hello.machineId = invite.machineId;
  hello.nonce = mac.issueNonce(phone.deviceId());
  auto command = phone.command(action::unlock, hello);
  ASSERT_TRUE(command);
  EXPECT_FALSE(command->carriesPasswordKeys());
  auto verified = mac.verify({*device}, *command);
  EXPECT_TRUE(verified) << verified.error().message();
}

// A computer already paired with one phone. The device record is filled straight from the phone's
// public keys, skipping the pairing exchange, and auth_ issues the nonces that the commands must
// carry.
class PhoneCommandTest : public ::testing::Test {
 protected:
  PhoneCommandTest() : phone_(makePhone()), auth_(kMachine, clock_) {
    device_.id = phone_.deviceId();
    device_.name = phone_.deviceName();
    device_.publicKey = phone_.publicKey();
    device_.passwordKey = phone_.passwordPublicKey();
  }

  // Builds the computer's answer to a hello. With a session, the nonce comes with a session key
  // and a password is sealed to the phone's key; otherwise it has a bare nonce. Both kinds of
  // nonce come from auth_, which is what lets verify accept the command.
  HelloResponse helloWith(bool withSession) {
    HelloResponse hello;
    hello.machineId = kMachine;
    hello.machineName = "desk";
    if (withSession) {
      auto issued = auth_.issueNonceWithSession(device_.id);
      EXPECT_TRUE(issued.has_value());
      hello.nonce = issued->nonce;
      auto sealed = sealPassword("hunter2", device_.passwordKey, kMachine, device_.id);
      EXPECT_TRUE(sealed.has_value());
      // Kept for the opening step later: the hello carries only the seal's key, while the box
      // stays on the computer's side.
      sealed_ = *sealed;
      hello.sealedPassword =
          SealedPasswordChallenge{base64Encode(sealed->key), base64Encode(issued->sessionKey)};
    } else {
      hello.nonce = auth_.issueNonce(device_.id);
    }
    return hello;
  }

  static constexpr const char* kMachine = "5C1B7E2A-0000-4000-8000-000000000001";
  // Declared before auth_, since members are initialised in declaration order and auth_ is
  // constructed with the clock.
  FakeClock clock_;
  Phone phone_;
  Authenticator auth_;
  PairedDevice device_;
  SealedPassword sealed_;
};

TEST_F(PhoneCommandTest, PlainCommandSignsV1) {
  HelloResponse hello = helloWith(false);
  auto request = phone_.command(action::lock, hello);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->passwordKey, "");
  EXPECT_FALSE(request->wrappedKey.has_value());
  // Checks the signature against the v1 text directly, and only then lets the authenticator judge
  // the whole request.
  EXPECT_TRUE(device_.validSignature(signedMessageV1(kMachine, device_.id, "lock", hello.nonce),
                                     request->signature));
  EXPECT_TRUE(auth_.verify({device_}, *request).has_value());
}

TEST_F(PhoneCommandTest, SendsPasswordKeyWhenAskedAndSignsV2) {
  HelloResponse hello = helloWith(false);
  // Setting this flag alone is enough for the v2 text; no sealed password is involved.
  hello.wantsPasswordKey = true;
  auto request = phone_.command(action::unlock, hello);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->passwordKey, phone_.passwordKeyText());
  EXPECT_TRUE(auth_.verify({device_}, *request).has_value());
}

// The challenge answered by the phone opens on the computer's side.
TEST_F(PhoneCommandTest, AnswersTheSealedPasswordChallenge) {
  HelloResponse hello = helloWith(true);
  auto request = phone_.command(action::unlock, hello);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(request->wrappedKey.has_value());
  // Answering the challenge does not offer the key again, because this hello does not ask for it.
  EXPECT_EQ(request->passwordKey, "");
  auto verified = auth_.verify({device_}, *request);
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  // verify hands back the session that belongs to the nonce, and opening the password below
  // depends on it.
  ASSERT_TRUE(verified->session.has_value());
  // Follows the computer's path to the password: the stored seal, the session from verify and the
  // phone's wrapped key must fit together under the same machine id, device id and nonce.
  auto opened =
      openPassword(sealed_.key, sealed_.box, &*verified->session, kMachine,
                   request->wrappedKey->key, request->wrappedKey->box, device_.id, request->nonce);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->str(), "hunter2");
}

TEST_F(PhoneCommandTest, ABadSessionKeyFailsTheCommand) {
  HelloResponse hello = helloWith(true);
  // Valid base64 with the length and leading byte of an uncompressed point, so decoding succeeds
  // and the failure has to come from the wrapping.
  hello.sealedPassword->sessionKey = base64Encode(Bytes(65, 4));
  EXPECT_FALSE(phone_.command(action::unlock, hello).has_value());
}

TEST_F(PhoneCommandTest, SetWaitSignsTheWaitText) {
  HelloResponse hello = helloWith(false);
  auto request = phone_.setWait(300, hello);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->action, "setWait");
  EXPECT_EQ(request->wait, 300);
  // The seconds are part of the signed text, so changing the wait afterwards would break the
  // signature.
  EXPECT_TRUE(device_.validSignature(waitMessage(kMachine, device_.id, hello.nonce, 300),
                                     request->signature));
  EXPECT_TRUE(auth_.verify({device_}, *request).has_value());
}

TEST_F(PhoneCommandTest, ApproveIsSignedAndDenyIsNot) {
  // The nonce is made up rather than issued by auth_, so the signature is checked directly instead
  // of through verify.
  Approval approval{"req-1", "sudo apt upgrade", "as root", "approval-nonce", 30};
  auto approve = phone_.approve(kMachine, approval);
  ASSERT_TRUE(approve.has_value());
  EXPECT_EQ(approve->approvalId, "req-1");
  EXPECT_EQ(approve->nonce, "approval-nonce");
  EXPECT_TRUE(
      device_.validSignature(approvalMessage(kMachine, device_.id, approval), approve->signature));

  CommandRequest deny = phone_.deny(approval);
  // Comparing the whole JSON shows that the signature is sent as an empty string and that the
  // unused key and wait fields are left out.
  EXPECT_EQ(deny.toJSON(),
            R"({"deviceId":"PHONE-1","action":"deny","nonce":"approval-nonce","signature":"",)"
            R"("approvalId":"req-1"})");
}

}  // namespace
}  // namespace qm::phone
