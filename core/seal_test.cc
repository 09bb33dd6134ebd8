/*
 * Checks the key derivation and the cipher on their own, then whole seal, wrap and open round
 * trips. The SealTest fixture plays both ends: it holds the phone's private key, which wraps, and
 * the session private key, which opens. Fixed fixture data pins the exact bytes, and a Python
 * script checks fresh output where it can run. The last test starts from one working set of inputs
 * and changes it case by case, expecting the same error each time.
 */
#include "core/seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/encoding.h"
#include "core/testdata/crypto_fixtures.h"

namespace qm {
namespace {

using fixtures::b64;
using fixtures::cryptoFixtures;
using fixtures::hex;
using fixtures::str;

const boost::json::object& sealing() { return cryptoFixtures().at("sealing").as_object(); }

TEST(HkdfTest, Rfc5869Vectors) {
  for (const auto& v : cryptoFixtures().at("hkdf").as_array()) {
    SCOPED_TRACE(str(v, "ikm") + " / " + str(v, "salt"));
    // The info is hex in the fixture and may decode to bytes that are not text, so it is decoded
    // before being passed as a string.
    EXPECT_EQ(hexEncode(hkdfSHA256(hex(str(v, "ikm")), hex(str(v, "salt")),
                                   toString(hex(str(v, "info"))))),
              str(v, "okm"));
  }
}

TEST(GcmTest, SealOpenAndTampering) {
  Bytes key = randomBytes(32);
  Bytes nonce = randomBytes(12);
  Bytes box = gcmSeal(key, nonce, "secret");
  ASSERT_EQ(box.size(), 12u + 6 + 16);
  // The nonce travels in the clear at the front of the box, where gcmOpen reads it back.
  EXPECT_EQ(Bytes(box.begin(), box.begin() + 12), nonce);
  auto opened = gcmOpen(key, box);
  ASSERT_TRUE(opened);
  EXPECT_EQ(toString(*opened), "secret");

  // The smallest valid box, 28 bytes with no ciphertext, must open to an empty result and not be
  // taken for a failure.
  auto empty = gcmOpen(key, gcmSeal(key, nonce, ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Bytes otherKey = key;
  otherKey[0] ^= 1;
  // The 27 and 28 byte boxes sit on either side of the length check: the first is refused by it,
  // the second passes and fails on the tag. The truncated box still has 33 bytes, so its last 16
  // are read as a tag that starts one byte early, inside the ciphertext.
  struct Case {
    const char* name;
    Bytes key;
    Bytes box;
  } cases[] = {
      {"empty box", key, {}},
      {"27 bytes", key, Bytes(box.begin(), box.begin() + 27)},
      {"28 bytes of noise", key, Bytes(28, 0x5a)},
      {"wrong key", otherKey, box},
      {"short key", Bytes(key.begin(), key.end() - 1), box},
      {"truncated tag", key, Bytes(box.begin(), box.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gcmOpen(c.key, c.box);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCantOpen));
  }
  // Covers the three parts of the 34-byte box: nonce in bytes 0 to 11, ciphertext in 12 to 17, tag
  // in 18 to 33. Flipping one bit in any of them must break authentication.
  for (size_t i = 0; i < box.size(); ++i) {
    Bytes tampered = box;
    tampered[i] ^= 0x80;
    auto r = gcmOpen(key, tampered);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().is(errCantOpen));
  }
}

// One phone and one agent, with the fixture's fixed keys: the phone's
// password key pair and a nonce's session key pair.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& s = sealing();
    auto p = EcKey::fromPrivate(hex(str(s, "phonePasswordPrivate")));
    auto sess = EcKey::fromPrivate(hex(str(s, "sessionPrivate")));
    // A failed assertion here keeps the test body from running, so the tests can dereference both
    // keys without checking them.
    ASSERT_TRUE(p && sess);
    phone_ = *p;
    session_ = *sess;
    machine_ = str(s, "machineId");
    device_ = str(s, "deviceId");
    nonce_ = str(s, "nonce");
    password_ = str(s, "password");
  }

  // What the phone would send for `sealed` after a hello that gave `nonce`.
  WrappedKey wrap(const SealedPassword& sealed, std::string_view device, std::string_view nonce) {
    // Only the public half of the session key is passed, which is all the phone would get.
    auto w = wrapSealKey(*phone_, sealed.key, session_->publicBytes(), machine_, device, nonce);
    // An ASSERT would not compile in a function that returns a value, so a failure is recorded and
    // an empty wrap returned.
    EXPECT_TRUE(w);
    return w ? *w : WrappedKey{};
  }

  Result<SecretString> open(const SealedPassword& sealed, const WrappedKey& w,
                            std::string_view device, std::string_view nonce) {
    return openPassword(sealed.key, sealed.box, &*session_, machine_, w.key, w.box, device, nonce);
  }

  // Optional so that the fixture can be constructed before SetUp has parsed the keys.
  std::optional<EcKey> phone_, session_;
  std::string machine_, device_, nonce_, password_;
};

TEST_F(SealTest, PythonSealAndWrapOpen) {
  const auto& s = sealing();
  SealedPassword sealed{b64(str(s, "sealedKey")), b64(str(s, "sealedBox"))};
  const auto& w = s.at("wrappedKey");
  // The wrapped key and box stay base64 text, because openPassword does the decoding itself.
  auto opened = openPassword(sealed.key, sealed.box, &*session_, machine_, str(w, "key"),
                             str(w, "box"), device_, nonce_);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->str(), password_);
  // Confirms that the fixture's public keys belong to the private keys loaded in SetUp, and that
  // both sides encode a point alike.
  EXPECT_EQ(base64Encode(phone_->publicBytes()), str(s, "phonePasswordKey"));
  EXPECT_EQ(base64Encode(session_->publicBytes()), str(s, "sessionKey"));
}

TEST_F(SealTest, DeterministicSealMatchesPython) {
  const auto& d = sealing().at("deterministic");
  auto ephemeral = EcKey::fromPrivate(hex(str(d, "ephemeralPrivate")));
  ASSERT_TRUE(ephemeral);
  // With the ephemeral key and nonce fixed, the output can be compared byte for byte. This catches
  // a change to the info text, salt or box layout that a round trip would miss, since both of its
  // ends would change together.
  auto sealed = sealPasswordWith(password_, phone_->publicBytes(), machine_, device_, *ephemeral,
                                 hex(str(d, "gcmNonce")));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(base64Encode(sealed->key), str(d, "sealedKey"));
  EXPECT_EQ(base64Encode(sealed->box), str(d, "sealedBox"));
}

TEST_F(SealTest, OurSealAndWrapOpenInPython) {
  const char* python = "/usr/bin/python3";
  // A missing interpreter or package skips the test instead of failing it.
  if (access(python, X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with the cryptography package";
  }
  auto sealed = sealPassword(password_, phone_->publicBytes(), machine_, device_);
  ASSERT_TRUE(sealed);
  WrappedKey w = wrap(*sealed, device_, nonce_);

  boost::json::object out;
  // The script gets both private keys because it has to play the opening side.
  out["phonePasswordPrivate"] = str(sealing(), "phonePasswordPrivate");
  out["sessionPrivate"] = str(sealing(), "sessionPrivate");
  out["machineId"] = machine_;
  out["deviceId"] = device_;
  out["nonce"] = nonce_;
  out["password"] = password_;
  out["sealedKey"] = base64Encode(sealed->key);
  out["sealedBox"] = base64Encode(sealed->box);
  out["wrappedKey"] = w.key;
  out["wrappedBox"] = w.box;

  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkostemp replaces the six X characters inside `path` itself,
  // so the string holds the real file name afterwards.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-seal-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the stream below opens the file again.
  close(fd);
  {
    // The inner scope closes the stream, so the whole JSON is on disk before the script reads it.
    std::ofstream f(path);
    f << boost::json::serialize(out);
  }
  std::string cmd = std::string(python) + " " + fixtures::cryptoFixturesDir() +
                    "/make_crypto_fixtures.py verify " + path;
  int rc = std::system(cmd.c_str());
  // Removed before the result is checked, so the file goes away whether or not the script
  // succeeded.
  std::remove(path.c_str());
  EXPECT_EQ(rc, 0) << cmd;
}

TEST_F(SealTest, TwoSealsDifferAndBothOpen) {
  auto a = sealPassword(password_, phone_->publicBytes(), machine_, device_);
  auto b = sealPassword(password_, phone_->publicBytes(), machine_, device_);
  ASSERT_TRUE(a && b);
  // Each call generates its own ephemeral key, so sealing the same password twice must not repeat
  // the key or the box.
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->box, b->box);
  for (const auto* s : {&*a, &*b}) {
    EXPECT_EQ(s->box.size(), 28 + password_.size());
    auto opened = open(*s, wrap(*s, device_, nonce_), device_, nonce_);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->str(), password_);
  }
}

TEST_F(SealTest, EmptyPasswordSealsTo28Bytes) {
  auto sealed = sealPassword("", phone_->publicBytes(), machine_, device_);
  ASSERT_TRUE(sealed);
  // An uncompressed point: one prefix byte and two 32-byte coordinates.
  EXPECT_EQ(sealed->key.size(), 65u);
  EXPECT_EQ(sealed->box.size(), 28u);
  auto opened = open(*sealed, wrap(*sealed, device_, nonce_), device_, nonce_);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(SealTest, SealingRefusesUnusableInputs) {
  Bytes compressed = phone_->publicBytes();
  // Keeps the prefix and X, then marks Y as even. That is a well-formed compressed point, so the
  // refusal is about the form of the key and not a bad coordinate.
  compressed.resize(33);
  compressed[0] = 0x02;
  auto ephemeral = EcKey::generate();
  auto publicOnly = EcKey::fromPublic(ephemeral->publicBytes());
  ASSERT_TRUE(ephemeral && publicOnly);
  EXPECT_FALSE(sealPassword(password_, compressed, machine_, device_));
  EXPECT_FALSE(sealPassword(password_, {}, machine_, device_));
  // The public half is valid here, so only the missing private half can cause the refusal.
  EXPECT_FALSE(sealPasswordWith(password_, phone_->publicBytes(), machine_, device_, *publicOnly,
                                Bytes(12)));
  // An 11-byte nonce must come back as an error and not reach the fatal check in gcmSeal.
  EXPECT_FALSE(
      sealPasswordWith(password_, phone_->publicBytes(), machine_, device_, *ephemeral, Bytes(11)));
}

// Every way of failing to open gives errCantOpen and nothing else.
TEST_F(SealTest, EveryOpenFailureIsErrCantOpen) {
  auto sealed = sealPassword(password_, phone_->publicBytes(), machine_, device_);
  ASSERT_TRUE(sealed);
  // A wrap whose box text has '+' or '/', so that its base64url form differs.
  WrappedKey good = wrap(*sealed, device_, nonce_);
  // The wrapped box is 80 characters of base64, and roughly one in twelve has neither character,
  // so 100 tries are ample.
  for (int i = 0; i < 100 && good.box.find_first_of("+/") == std::string::npos; ++i) {
    good = wrap(*sealed, device_, nonce_);
  }
  // Proves that the unchanged inputs open, so a failure below comes from what its case changes.
  ASSERT_TRUE(open(*sealed, good, device_, nonce_));

  // The phone made its seal key and wrap for device B, for a box of A's.
  WrappedKey forB = wrap(*sealed, "other-device", nonce_);
  auto otherSession = EcKey::generate();
  ASSERT_TRUE(otherSession);
  auto publicSession = EcKey::fromPublic(session_->publicBytes());
  ASSERT_TRUE(publicSession);

  // Wraps of a seal key of the wrong length, made with the right keys.
  auto wrapBytes = [&](size_t n) {
    auto eph = EcKey::generate();
    auto w = wrapKeyWith(Bytes(n, 7), session_->publicBytes(), machine_, device_, nonce_, *eph,
                         randomBytes(12));
    EXPECT_TRUE(w);
    return *w;
  };
  // The 31 and 33 byte keys unwrap and stop at the length check. The 32-byte one passes it and
  // fails only on the sealed box.
  WrappedKey w31 = wrapBytes(31), w32 = wrapBytes(32), w33 = wrapBytes(33);
  Bytes goodKey = *base64Decode(good.key);
  Bytes compressed(goodKey.begin(), goodKey.begin() + 33);
  // The low bit of the last Y byte is its parity, giving 0x02 for even and 0x03 for odd, so this
  // encodes the same point as the good key.
  compressed[0] = 0x02 | (goodKey[64] & 1);
  Bytes offCurve = goodKey;
  // X stays and Y changes by one, which no longer satisfies the curve equation.
  offCurve[64] ^= 1;
  Bytes tamperedBox = sealed->box;
  tamperedBox.back() ^= 1;
  // Differs from the good text only in the alphabet and possibly the padding, which is why the
  // loop above looks for '+' or '/'.
  std::string urlBox = base64URLEncode(*base64Decode(good.box));

  struct Case {
    const char* name;
    const EcKey* session;
    std::string key, box, device, nonce;
    Bytes sealedBox;
  } cases[] = {
      {"no session key", nullptr, good.key, good.box, device_, nonce_, sealed->box},
      {"public half of the session key", &*publicSession, good.key, good.box, device_, nonce_,
       sealed->box},
      {"another nonce's session key", &*otherSession, good.key, good.box, device_, nonce_,
       sealed->box},
      {"same session key, other nonce text", &*session_, good.key, good.box, device_, nonce_ + "x",
       sealed->box},
      {"wrap made for device B, opened as A", &*session_, forB.key, forB.box, device_, nonce_,
       sealed->box},
      {"A's box opened as device B", &*session_, forB.key, forB.box, "other-device", nonce_,
       sealed->box},
      {"seal key of 31 bytes", &*session_, w31.key, w31.box, device_, nonce_, sealed->box},
      {"seal key of 33 bytes", &*session_, w33.key, w33.box, device_, nonce_, sealed->box},
      {"wrong 32-byte seal key", &*session_, w32.key, w32.box, device_, nonce_, sealed->box},
      {"tampered sealed box", &*session_, good.key, good.box, device_, nonce_, tamperedBox},
      {"empty sealed box", &*session_, good.key, good.box, device_, nonce_, {}},
      {"bad base64 key", &*session_, "%%%", good.box, device_, nonce_, sealed->box},
      {"bad base64 box", &*session_, good.key, "%%%", device_, nonce_, sealed->box},
      {"base64url box", &*session_, good.key, urlBox, device_, nonce_, sealed->box},
      {"empty texts", &*session_, "", "", device_, nonce_, sealed->box},
      {"compressed wrap key", &*session_, base64Encode(compressed), good.box, device_, nonce_,
       sealed->box},
      {"off-curve wrap key", &*session_, base64Encode(offCurve), good.box, device_, nonce_,
       sealed->box},
      {"short wrapped box", &*session_, good.key, base64Encode(Bytes(27, 1)), device_, nonce_,
       sealed->box},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = openPassword(sealed->key, c.sealedBox, c.session, machine_, c.key, c.box, c.device,
                          c.nonce);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCantOpen));
    // The exact text is compared as well, so context added around the error, as sealPasswordWith
    // does for its own, would fail here.
    EXPECT_EQ(r.error().message(), "the password can't be opened with this key");
  }
}

}  // namespace
}  // namespace qm
