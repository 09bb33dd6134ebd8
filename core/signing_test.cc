/*
 * Pins down the signed texts byte by byte, the key and signature encodings accepted, and the
 * pairing proofs. Expected values come from literals in the tests and from the fixtures that
 * cryptoFixtures returns. Where a fixture holds both a text and a signature or proof, the text is
 * compared first, so a layout mistake is reported as such and not just as a failed verification.
 * The refusal tests start from a value that verifies and change one thing about it, so a refusal
 * can be put down to that change.
 */
#include "core/signing.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/state.h"
#include "core/testdata/crypto_fixtures.h"

namespace qm {
namespace {

using fixtures::b64;
using fixtures::cryptoFixtures;
using fixtures::str;

// Hex coordinates of one point on P-256. With the prefix 04 they give the 65-byte uncompressed
// form. The y value ends in F5 and is odd, so 03 followed by x is the correct compressed form of
// the same point.
const std::string kGx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
const std::string kGy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";

// With only an action this gives a request that commandMessage turns into the v1 text. The short,
// distinct field values make a swapped or missing line visible in the comparison.
CommandRequest request(std::string act, std::string passwordKey = "",
                       std::optional<WrappedKey> wrapped = std::nullopt, int64_t wait = 0) {
  CommandRequest r;
  r.deviceId = "D";
  r.action = std::move(act);
  r.nonce = "N";
  r.signature = "sig";
  r.passwordKey = std::move(passwordKey);
  r.wrappedKey = std::move(wrapped);
  r.wait = wait;
  return r;
}

// Each expected text is a literal, so a change to the line order, the separators or the choice of
// version shows up here. A v2 text always has nine lines: without a wrapped key its last two are
// empty, so the text stops after "P" and two LFs.
TEST(SignedTextTest, ExactBytes) {
  Approval approval;
  approval.id = "I";
  approval.title = "T";
  approval.detail = "De";
  approval.nonce = "AN";
  // Set to a value that would be noticed: the approve text below has no 300 in it, so the lifetime
  // is not covered by the signature.
  approval.expiresIn = 300;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"v1", commandMessage("M", request("unlock"), "S"), "pellawinch/v1\nM\nD\nunlock\nN"},
      {"v1 ignores a wait outside setWait", commandMessage("M", request("lock", "", {}, 30), ""),
       "pellawinch/v1\nM\nD\nlock\nN"},
      {"v2 complete", commandMessage("M", request("unlock", "P", WrappedKey{"WK", "WB"}), "S"),
       "pellawinch/v2\nM\nD\nunlock\nN\nS\nP\nWK\nWB"},
      {"v2 password key without wrapped key ends in two LFs",
       commandMessage("M", request("unlock", "P"), "S"),
       "pellawinch/v2\nM\nD\nunlock\nN\nS\nP\n\n"},
      {"v2 wrapped key without password key",
       commandMessage("M", request("unlock", "", WrappedKey{"WK", "WB"}), "S"),
       "pellawinch/v2\nM\nD\nunlock\nN\nS\n\nWK\nWB"},
      {"v2 with an empty wrapped key still has nine lines",
       commandMessage("M", request("unlock", "", WrappedKey{}), ""),
       "pellawinch/v2\nM\nD\nunlock\nN\n\n\n\n"},
      {"v2 nonce without session key", commandMessage("M", request("unlock", "P"), ""),
       "pellawinch/v2\nM\nD\nunlock\nN\n\nP\n\n"},
      {"setWait with a password key uses the wait text",
       commandMessage("M", request("setWait", "P", WrappedKey{"WK", "WB"}, 900), "S"),
       "pellawinch-wait/v1\nM\nD\nN\n900"},
      {"setWait without a wait", commandMessage("M", request("setWait"), ""),
       "pellawinch-wait/v1\nM\nD\nN\n0"},
      {"approve", approvalMessage("M", "D", approval), "pellawinch-approve/v1\nM\nD\nI\nAN\nT\nDe"},
      {"pair v1", pairingMessage("M", "D", "Name", "PK", ""), "pellawinch-pair/v1\nM\nD\nName\nPK"},
      {"pair v2", pairingMessage("M", "D", "Name", "PK", "PW"),
       "pellawinch-pair/v2\nM\nD\nName\nPK\nPW"},
      // Fields go in verbatim: no trimming, no re-encoding.
      {"fields verbatim", signedMessageV1(" M ", "D\t", "", "N="), "pellawinch/v1\n M \nD\t\n\nN="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Rebuilds each text from the fixture's separate fields, then checks the fixture's signature over
// the rebuilt text and not over the stored copy.
TEST(SignedTextTest, PythonTextsAndSignaturesVerify) {
  const auto& signing = cryptoFixtures().at("signing").as_object();
  auto key = parsePublicKey(b64(str(signing, "publicKey")));
  ASSERT_TRUE(key);
  for (const auto& c : signing.at("cases").as_array()) {
    SCOPED_TRACE(str(c, "name"));
    std::string text;
    if (str(c, "action") == "approve") {
      const auto& a = c.at("approval");
      // Positional, and these are all strings, so a reordering of Approval's fields would still
      // compile. The nonce comes last of the strings here but ahead of the title in the signed
      // text.
      Approval approval{str(a, "id"), str(a, "title"), str(a, "detail"), str(a, "nonce"), 0};
      text = approvalMessage(str(c, "machineId"), str(c, "deviceId"), approval);
    } else {
      CommandRequest r;
      r.deviceId = str(c, "deviceId");
      r.action = str(c, "action");
      r.nonce = str(c, "nonce");
      r.passwordKey = str(c, "passwordKey");
      r.wait = c.at("wait").as_int64();
      // Anything but an object leaves wrappedKey unset. Storing an empty WrappedKey instead would
      // turn a v1 request into v2, because commandMessage looks at presence and not at content.
      if (c.at("wrappedKey").is_object()) {
        r.wrappedKey = WrappedKey{str(c.at("wrappedKey"), "key"), str(c.at("wrappedKey"), "box")};
      }
      text = commandMessage(str(c, "machineId"), r, str(c, "sessionKey"));
    }
    EXPECT_EQ(text, str(c, "text"));
    EXPECT_TRUE(validSignature(*key, text, str(c, "signature")));
    // One extra LF at the end has to break the signature, since the text is signed without a final
    // one.
    EXPECT_FALSE(validSignature(*key, text + "\n", str(c, "signature")));
  }
}

TEST(SignedTextTest, SignatureEncodingsRefused) {
  const auto& signing = cryptoFixtures().at("signing").as_object();
  const auto& v1 = signing.at("cases").as_array().at(0);
  auto key = parsePublicKey(b64(str(signing, "publicKey")));
  ASSERT_TRUE(key);
  std::string text = str(v1, "text");
  std::string sig = str(v1, "signature");
  // The unaltered signature must pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(validSignature(*key, text, sig));

  std::string url = sig;
  // Swaps only the two characters in which the alphabets differ and keeps the padding, so this
  // case tests the alphabet alone.
  for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  ASSERT_NE(url, sig) << "the fixture signature must contain '+' or '/'";
  Bytes rs = b64(sig);
  Bytes longer = rs;
  longer.push_back(0);
  // 64 bytes encode to 88 characters ending in "==", so cutting two characters removes just the
  // padding. 65 bytes also encode to 88 characters, which means the length has to be checked on
  // the decoded bytes and not on the text.
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"DER", str(v1, "derSignature")},
      {"base64url alphabet", url},
      {"base64url without padding", base64URLEncode(rs)},
      {"missing padding", sig.substr(0, sig.size() - 2)},
      {"63 bytes", base64Encode(Bytes(rs.begin(), rs.end() - 1))},
      {"65 bytes", base64Encode(longer)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(validSignature(*key, text, c.signature));
  }
}

TEST(PairedDeviceTest, ValidSignatureUsesTheStoredKey) {
  const auto& signing = cryptoFixtures().at("signing").as_object();
  const auto& v1 = signing.at("cases").as_array().at(0);
  PairedDevice device;
  device.publicKey = b64(str(signing, "publicKey"));
  EXPECT_TRUE(device.validSignature(str(v1, "text"), str(v1, "signature")));
  EXPECT_FALSE(device.validSignature(str(v1, "text") + "x", str(v1, "signature")));
  // Keeps the prefix byte and the 32 bytes of x, then marks them as a compressed point. That is a
  // well-formed encoding of a point on the curve, so it is refused for its form and not for its
  // coordinates.
  device.publicKey.resize(33);
  device.publicKey[0] = 0x02;
  EXPECT_FALSE(device.validSignature(str(v1, "text"), str(v1, "signature")));
  device.publicKey.clear();
  EXPECT_FALSE(device.validSignature(str(v1, "text"), str(v1, "signature")));
}

// Parsed keys are kept for reuse: more keys than are kept, parsed in turn
// and again, must each still check their own signatures and nobody else's.
TEST(KeyParsingTest, ReusedKeysStayTheirOwn) {
  constexpr int kKeys = 20;
  std::vector<EcKey> pairs;
  std::vector<std::string> signatures;
  for (int i = 0; i < kKeys; ++i) {
    auto pair = EcKey::generate();
    ASSERT_TRUE(pair);
    // sign returns the raw signature bytes, while validSignature takes base64 text, hence the
    // encoding before it is stored.
    auto rs = pair->sign("text " + std::to_string(i));
    ASSERT_TRUE(rs);
    pairs.push_back(*pair);
    signatures.push_back(base64Encode(*rs));
  }
  // The first round parses each key for the first time. In later rounds the other nineteen keys
  // have been parsed since, so both a reused and a newly parsed key get checked.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(i));
      auto key = parsePublicKey(pairs[i].publicBytes());
      ASSERT_TRUE(key);
      EXPECT_EQ(key->publicBytes(), pairs[i].publicBytes());
      EXPECT_TRUE(validSignature(*key, "text " + std::to_string(i), signatures[i]));
      // The neighbour's text and signature belong together, so they would verify if the parser
      // handed back the neighbour's key. The remainder makes key 19 use key 0.
      const int other = (i + 1) % kKeys;
      EXPECT_FALSE(validSignature(*key, "text " + std::to_string(other), signatures[other]));
    }
  }
}

TEST(KeyParsingTest, PublicAndPasswordKeys) {
  Bytes g = *hexDecode("04" + kGx + kGy);
  Bytes offCurve = g;
  // Byte 0 is the prefix, 1 to 32 are x and 33 to 64 are y, so index 40 falls in y. The length and
  // the prefix stay right, and only the curve equation can tell that the point is wrong.
  offCurve[40] ^= 0x10;
  struct Case {
    const char* name;
    Bytes key;
    bool ok;
  } cases[] = {
      {"uncompressed", g, true},
      {"compressed", *hexDecode("03" + kGx), false},
      {"off the curve", offCurve, false},
      {"point at infinity", Bytes{0x00}, false},
      {"empty", {}, false},
  };
  // One table drives both parsers, so a password key is held to the same point rules as a signing
  // key, with base64 decoding in front.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parsePublicKey(c.key);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parsed.error().message(), "invalid P-256 public key");
    }
    auto password = parsePasswordKey(base64Encode(c.key));
    ASSERT_EQ(password.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*password, c.key);
    }
  }
  // The point itself is good here and only the encoding is wrong. The message must differ from the
  // one for a bad point, so that the two causes can be told apart.
  auto badBase64 = parsePasswordKey(base64URLEncode(g));
  ASSERT_FALSE(badBase64);
  EXPECT_NE(badBase64.error().message(), "invalid P-256 public key");
}

TEST(PairingProofTest, MatchesPythonAndBindsEveryField) {
  for (const auto& c : cryptoFixtures().at("pairing").as_array()) {
    std::string token = str(c, "token"), machine = str(c, "machineId"), device = str(c, "deviceId"),
                name = str(c, "deviceName"), pub = str(c, "publicKey"), pw = str(c, "passwordKey"),
                proof = str(c, "proof");
    // An empty password key selects the v1 pairing text, any other value v2.
    SCOPED_TRACE(pw.empty() ? "pair/v1" : "pair/v2");
    EXPECT_EQ(pairingMessage(machine, device, name, pub, pw), str(c, "text"));
    EXPECT_EQ(base64Encode(pairingProof(token, machine, device, name, pub, pw)), proof);
    EXPECT_TRUE(validPairingProof(proof, token, machine, device, name, pub, pw));

    // Keyed with the decoded token instead of its text.
    Bytes decoded = *base64URLDecode(token);
    EXPECT_FALSE(validPairingProof(proof, toString(decoded), machine, device, name, pub, pw));
    // Any byte of the device name.
    for (size_t i = 0; i < name.size(); ++i) {
      std::string changed = name;
      // Flipping the lowest bit always gives a different byte and keeps the length, so no position
      // of the name can be left out of the proof unnoticed.
      changed[i] ^= 0x01;
      EXPECT_FALSE(validPairingProof(proof, token, machine, device, changed, pub, pw)) << i;
    }
    // v1 and v2 do not stand in for each other.
    EXPECT_FALSE(
        validPairingProof(proof, token, machine, device, name, pub, pw.empty() ? "x" : ""));

    Bytes raw = *base64Decode(proof);
    std::string url = base64URLEncode(raw);
    // A proof is 32 bytes, or 44 characters of base64. 31 bytes also take 44 characters, so that
    // case needs a check of the decoded length. "!!!!" has a valid length but characters outside
    // the alphabet.
    struct Case {
      const char* name;
      std::string proof;
    } bad[] = {
        {"empty", ""},
        {"not base64", "!!!!"},
        {"31 bytes", base64Encode(Bytes(raw.begin(), raw.end() - 1))},
        {"base64url without padding", url},
    };
    for (const auto& b : bad) {
      SCOPED_TRACE(b.name);
      EXPECT_FALSE(validPairingProof(b.proof, token, machine, device, name, pub, pw));
    }
  }
}

TEST(DerivedIdentifiersTest, FingerprintAndDeviceHash) {
  const auto& signing = cryptoFixtures().at("signing").as_object();
  Bytes key = b64(str(signing, "publicKey"));
  std::string fp = keyFingerprint(key);
  EXPECT_EQ(fp, str(signing, "fingerprint"));
  // Six bytes give twelve hex digits, written as three groups of four. The pattern also pins the
  // upper case.
  EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}"))) << fp;
  EXPECT_EQ(deviceIDHash(str(signing, "deviceId")), str(signing, "deviceIdHash"));
  // The well-known SHA-256 test value for "abc", which checks the hash and its lower-case hex
  // without relying on the fixtures.
  EXPECT_EQ(deviceIDHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm
