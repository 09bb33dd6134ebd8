#include "core/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/testdata/crypto_fixtures.h"

namespace qm {
namespace {

using testing::B64;
using testing::CryptoFixtures;
using testing::Hex;
using testing::Str;

// The P-256 base point, its field prime and its group order.
const std::string kGx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
const std::string kGy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
const std::string kP = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
const std::string kN = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
const std::string kNMinus1 = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550";

TEST(HashTest, KnownVectors) {
  // FIPS 180-2 "abc"; RFC 4231 test case 2; HMAC with an empty key, which
  // OpenSSL's MAC API would otherwise treat as "no key".
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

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
    SCOPED_TRACE(HexEncode(c.a) + " vs " + HexEncode(c.b));
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
  }
}

TEST(EcKeyTest, FromPublicAcceptsOnlyUncompressedPointsOnTheCurve) {
  Bytes g = Hex("04" + kGx + kGy);
  Bytes offCurve = g;
  offCurve.back() ^= 1;
  struct Case {
    const char* name;
    Bytes point;
    bool ok;
  } cases[] = {
      {"base point", g, true},
      {"empty", {}, false},
      {"compressed", Hex("03" + kGx), false},
      {"raw X and Y without prefix", Hex(kGx + kGy), false},
      // OpenSSL itself takes the hybrid form; the protocol does not.
      {"hybrid form", Hex("07" + kGx + kGy), false},
      {"prefix 0x06", Hex("06" + kGx + kGy), false},
      {"trailing byte", Hex("04" + kGx + kGy + "00"), false},
      {"off the curve", offCurve, false},
      {"all zero", Hex("04" + std::string(128, '0')), false},
      {"X equal to the field prime", Hex("04" + kP + kGy), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = EcKey::FromPublic(c.point);
    ASSERT_EQ(key.has_value(), c.ok);
    if (c.ok) {
      EXPECT_FALSE(key->HasPrivate());
      EXPECT_EQ(key->PublicBytes(), c.point);
    }
  }
}

TEST(EcKeyTest, FromPrivateChecksTheScalarRange) {
  struct Case {
    const char* name;
    Bytes scalar;
    bool ok;
  } cases[] = {
      {"one", Hex(std::string(63, '0') + "1"), true},
      {"n-1", Hex(kNMinus1), true},
      {"zero", Bytes(32, 0), false},
      {"n", Hex(kN), false},
      {"all ones", Bytes(32, 0xff), false},
      {"31 bytes", Bytes(31, 1), false},
      {"33 bytes", Hex("00" + std::string(63, '0') + "1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EcKey::FromPrivate(c.scalar).has_value(), c.ok);
  }
  // The public half is derived: 1·G is the base point, (n-1)·G its negation.
  auto one = EcKey::FromPrivate(Hex(std::string(63, '0') + "1"));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->HasPrivate());
  EXPECT_EQ(HexEncode(one->PublicBytes(), true), "04" + kGx + kGy);
  auto minusOne = EcKey::FromPrivate(Hex(kNMinus1));
  ASSERT_TRUE(minusOne);
  EXPECT_EQ(HexEncode(minusOne->PublicBytes(), true).substr(0, 66), "04" + kGx);
  EXPECT_NE(minusOne->PublicBytes(), one->PublicBytes());
}

TEST(EcKeyTest, SharedSecretAgreesOnBothSides) {
  auto a = EcKey::Generate();
  auto b = EcKey::Generate();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->PublicBytes().size(), 65u);
  auto bPublic = EcKey::FromPublic(b->PublicBytes());
  auto aPublic = EcKey::FromPublic(a->PublicBytes());
  ASSERT_TRUE(aPublic && bPublic);
  auto ab = a->SharedSecret(*bPublic);
  auto ba = b->SharedSecret(*aPublic);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
  // A public-only key cannot agree.
  EXPECT_FALSE(aPublic->SharedSecret(*bPublic));
}

TEST(EcKeyTest, VerifyTakesPlainFixedSizeEcdsa) {
  const auto& sig = CryptoFixtures().at("signing").as_object();
  const auto& v1 = sig.at("cases").as_array().at(0);
  auto key = EcKey::FromPublic(B64(Str(sig, "publicKey")));
  ASSERT_TRUE(key);
  std::string text = Str(v1, "text");
  Bytes rs = B64(Str(v1, "signature"));
  ASSERT_EQ(rs.size(), 64u);

  auto withR = [&](const std::string& r) {
    Bytes b = Hex(r);
    b.insert(b.end(), rs.begin() + 32, rs.end());
    return b;
  };
  auto withS = [&](const std::string& s) {
    Bytes b(rs.begin(), rs.begin() + 32);
    Bytes tail = Hex(s);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes flipped = rs;
  flipped[40] ^= 0x01;
  struct Case {
    const char* name;
    std::string text;
    Bytes rs;
    bool ok;
  } cases[] = {
      {"python signature", text, rs, true},
      // Phones do not normalise s, so the other s must verify too.
      {"s replaced by n-s", text, B64(Str(v1, "otherSSignature")), true},
      {"other text", text + "x", rs, false},
      {"flipped bit", text, flipped, false},
      {"r zero", text, withR(std::string(64, '0')), false},
      {"s zero", text, withS(std::string(64, '0')), false},
      {"r equal to n", text, withR(kN), false},
      {"s equal to n", text, withS(kN), false},
      {"DER form", text, B64(Str(v1, "derSignature")), false},
      {"63 bytes", text, Bytes(rs.begin(), rs.end() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key->Verify(c.text, c.rs), c.ok);
  }
}

}  // namespace
// The phone-side signer must produce what Verify (and so every agent) takes.
TEST(EcKeyTest, SignMakesFixedSizeSignaturesThatVerify) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  for (std::string text : {"", "pellawinch/v1\nM\nD\nlock\nN"}) {
    auto rs = key->Sign(text);
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->size(), 64u);
    EXPECT_TRUE(key->Verify(text, *rs));
    EXPECT_FALSE(key->Verify(text + "x", *rs));
  }
  auto publicOnly = EcKey::FromPublic(key->PublicBytes());
  ASSERT_TRUE(publicOnly);
  EXPECT_FALSE(publicOnly->Sign("x"));
}

}  // namespace qm
