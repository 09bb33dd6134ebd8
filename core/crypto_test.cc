/*
 * Checks the hashes, the comparison and EcKey against fixed vectors, boundary values and freshly
 * generated keys. Tables of named cases change one property of a good input at a time, such as its
 * length, prefix or range, so that a failure points to one rule. Signatures are tested from two
 * sides: stored ones must verify while altered ones must not, and those made by sign must pass
 * verify.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/testdata/crypto_fixtures.h"

namespace qm {
namespace {

using fixtures::b64;
using fixtures::cryptoFixtures;
using fixtures::hex;
using fixtures::str;

// The P-256 base point, its field prime and its group order.
const std::string kGx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
const std::string kGy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
// Coordinates have to be below this prime, so the prime itself is the smallest value that is too
// large.
const std::string kP = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
// The smallest value too large for a private scalar, for r or for s; kNMinus1 is the largest one
// allowed.
const std::string kN = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
const std::string kNMinus1 = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550";

TEST(HashTest, KnownVectors) {
  // FIPS 180-2 "abc"; RFC 4231 test case 2; HMAC with an empty key, which
  // OpenSSL's MAC API would otherwise treat as "no key".
  EXPECT_EQ(hexEncode(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexEncode(hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Two empty inputs count as equal, while an empty one and a single zero byte differ by length
// alone.
TEST(ConstantTimeEqualTest, Cases) {
  struct Case {
    Bytes a, b;
    bool want;
  } cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hexEncode(c.a) + " vs " + hexEncode(c.b));
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.want);
  }
}

TEST(EcKeyTest, FromPublicAcceptsOnlyUncompressedPointsOnTheCurve) {
  Bytes g = hex("04" + kGx + kGy);
  Bytes offCurve = g;
  // Turns the last byte of Y from F5 to F4. For this X just Y and p - Y lie on the curve, so the
  // changed point doesn't.
  offCurve.back() ^= 1;
  // The base point's Y is odd, so 03 and 07 are its right compressed and hybrid prefixes: those
  // two cases encode a real point and are refused for their form alone. The all-zero case has the
  // right length and prefix but isn't on the curve.
  struct Case {
    const char* name;
    Bytes point;
    bool ok;
  } cases[] = {
      {"base point", g, true},
      {"empty", {}, false},
      {"compressed", hex("03" + kGx), false},
      {"raw X and Y without prefix", hex(kGx + kGy), false},
      // OpenSSL itself takes the hybrid form; the protocol does not.
      {"hybrid form", hex("07" + kGx + kGy), false},
      {"prefix 0x06", hex("06" + kGx + kGy), false},
      {"trailing byte", hex("04" + kGx + kGy + "00"), false},
      {"off the curve", offCurve, false},
      {"all zero", hex("04" + std::string(128, '0')), false},
      {"X equal to the field prime", hex("04" + kP + kGy), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = EcKey::fromPublic(c.point);
    // Has to be an ASSERT: after a mere EXPECT, the lines below could use a key that doesn't
    // exist.
    ASSERT_EQ(key.has_value(), c.ok);
    if (c.ok) {
      EXPECT_FALSE(key->hasPrivate());
      EXPECT_EQ(key->publicBytes(), c.point);
    }
  }
}

TEST(EcKeyTest, FromPrivateChecksTheScalarRange) {
  // n-1 and n stand on either side of the upper bound. The 33-byte case holds the valid value 1
  // behind an extra zero byte, so it is the length that gets it refused.
  struct Case {
    const char* name;
    Bytes scalar;
    bool ok;
  } cases[] = {
      {"one", hex(std::string(63, '0') + "1"), true},
      {"n-1", hex(kNMinus1), true},
      {"zero", Bytes(32, 0), false},
      {"n", hex(kN), false},
      {"all ones", Bytes(32, 0xff), false},
      {"31 bytes", Bytes(31, 1), false},
      {"33 bytes", hex("00" + std::string(63, '0') + "1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EcKey::fromPrivate(c.scalar).has_value(), c.ok);
  }
  // The public half is derived: 1·G is the base point, (n-1)·G its negation.
  auto one = EcKey::fromPrivate(hex(std::string(63, '0') + "1"));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->hasPrivate());
  // The second argument asks for upper-case digits, to match the constants above.
  EXPECT_EQ(hexEncode(one->publicBytes(), true), "04" + kGx + kGy);
  auto minusOne = EcKey::fromPrivate(hex(kNMinus1));
  ASSERT_TRUE(minusOne);
  // 66 digits are the two of the prefix and the 64 of X. Negating a point keeps X and turns Y into
  // p - Y, so X must match here while the whole encodings below must differ.
  EXPECT_EQ(hexEncode(minusOne->publicBytes(), true).substr(0, 66), "04" + kGx);
  EXPECT_NE(minusOne->publicBytes(), one->publicBytes());
}

TEST(EcKeyTest, SharedSecretAgreesOnBothSides) {
  auto a = EcKey::generate();
  auto b = EcKey::generate();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->publicBytes().size(), 65u);
  // Each side gets the other's key rebuilt from its public bytes, so the agreement can't lean on a
  // private half in the peer.
  auto bPublic = EcKey::fromPublic(b->publicBytes());
  auto aPublic = EcKey::fromPublic(a->publicBytes());
  ASSERT_TRUE(aPublic && bPublic);
  auto ab = a->sharedSecret(*bPublic);
  auto ba = b->sharedSecret(*aPublic);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
  // A public-only key cannot agree.
  EXPECT_FALSE(aPublic->sharedSecret(*bPublic));
}

TEST(EcKeyTest, VerifyTakesPlainFixedSizeEcdsa) {
  const auto& sig = cryptoFixtures().at("signing").as_object();
  const auto& v1 = sig.at("cases").as_array().at(0);
  auto key = EcKey::fromPublic(b64(str(sig, "publicKey")));
  ASSERT_TRUE(key);
  std::string text = str(v1, "text");
  Bytes rs = b64(str(v1, "signature"));
  ASSERT_EQ(rs.size(), 64u);

  // Puts another r in front of the good s; withS does the reverse. The altered signatures thus
  // stay 64 bytes long and get past the size check.
  auto withR = [&](const std::string& r) {
    Bytes b = hex(r);
    b.insert(b.end(), rs.begin() + 32, rs.end());
    return b;
  };
  auto withS = [&](const std::string& s) {
    Bytes b(rs.begin(), rs.begin() + 32);
    Bytes tail = hex(s);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes flipped = rs;
  // Byte 40 lies in the second half, so the flipped bit changes s and leaves r alone.
  flipped[40] ^= 0x01;
  // For a valid (r, s) the pair (r, n-s) is valid too, which is why the other s passes. Zero and n
  // are the values just outside the range of r and s.
  struct Case {
    const char* name;
    std::string text;
    Bytes rs;
    bool ok;
  } cases[] = {
      {"python signature", text, rs, true},
      // Phones do not normalise s, so the other s must verify too.
      {"s replaced by n-s", text, b64(str(v1, "otherSSignature")), true},
      {"other text", text + "x", rs, false},
      {"flipped bit", text, flipped, false},
      {"r zero", text, withR(std::string(64, '0')), false},
      {"s zero", text, withS(std::string(64, '0')), false},
      {"r equal to n", text, withR(kN), false},
      {"s equal to n", text, withS(kN), false},
      {"DER form", text, b64(str(v1, "derSignature")), false},
      {"63 bytes", text, Bytes(rs.begin(), rs.end() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key->verify(c.text, c.rs), c.ok);
  }
}

}  // namespace
// The phone-side signer must produce what Verify (and so every agent) takes.
TEST(EcKeyTest, SignMakesFixedSizeSignaturesThatVerify) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  // The empty text is a valid message too: what gets signed is its hash.
  for (std::string text : {"", "pellawinch/v1\nM\nD\nlock\nN"}) {
    auto rs = key->sign(text);
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->size(), 64u);
    // The result is verified rather than compared with stored bytes, because ECDSA signing uses a
    // fresh random number and gives other bytes each time.
    EXPECT_TRUE(key->verify(text, *rs));
    EXPECT_FALSE(key->verify(text + "x", *rs));
  }
  // Rebuilding the key from its public bytes loses the private half, so signing must return an
  // error.
  auto publicOnly = EcKey::fromPublic(key->publicBytes());
  ASSERT_TRUE(publicOnly);
  EXPECT_FALSE(publicOnly->sign("x"));
}

}  // namespace qm
