/*
 * Implements the hashes, the MAC and the P-256 key operations on top of OpenSSL's EVP interface.
 * Key bytes from a caller are checked for size and for form or range, then pass through fromData
 * into a shared EVP_PKEY, while generate gets one directly from OpenSSL. Signatures enter and
 * leave as a fixed 64-byte r||s, and verify and sign convert them to and from the DER that OpenSSL
 * works with. Key operations report failure as an error or as false; the hash functions and
 * publicBytes have no such result and call fatal.
 */
#include "core/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace qm {

namespace {

// One form byte and two 32-byte coordinates: 1 + 32 + 32.
constexpr size_t kPointSize = 65;
// Also the size of r, of s and of an ECDH result, since the group order and the field prime of
// P-256 both have 256 bits.
constexpr size_t kScalarSize = 32;
// OpenSSL's name for P-256. It must denote the same curve as the NID in group(), because points
// are checked there and keys are built with this name.
constexpr const char* kCurveName = "prime256v1";

// One overload for each type lets Ptr<T> pick the matching free function at compile time. A
// further OpenSSL type needs its own overload here before Ptr can hold it.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  // Every BIGNUM here may hold a private scalar.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter>;

const EC_GROUP* group() {
  // Built once and never freed: the group is immutable and shared by all
  // threads, and the first use happens before any threads start racing for
  // it thanks to the static initialisation guarantee.
  static const EC_GROUP* group = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (g == nullptr) fatal("OpenSSL lacks the P-256 curve");
    return g;
  }();
  return group;
}

// True when 1 <= v <= n-1 for the group order n.
bool inScalarRange(const BIGNUM* v) {
  // Serves private scalars and also the r and s of a signature, which have the same bounds. Zero
  // and negative values need their own tests because they would pass the comparison with n.
  return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, EC_GROUP_get0_order(group())) < 0;
}

Error keyError(std::string_view what) { return Error::make("P-256 key: " + std::string(what)); }

// Wraps the key material assembled in `bld` into an EVP_PKEY.
Result<std::shared_ptr<EVP_PKEY>> fromData(OSSL_PARAM_BLD* bld, int selection) {
  // Added here so that callers push just the key material. The length 0 makes OpenSSL measure the
  // string itself.
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1) {
    return keyError("out of memory");
  }
  // The builder holds pointers to the callers' buffers until this call copies the data, so the
  // point and the scalar have to stay alive up to here.
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return keyError("out of memory");
  EVP_PKEY* raw = nullptr;
  // selection says which parts are imported: the public point alone, or the private scalar with
  // it.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1 || raw == nullptr) {
    return keyError("refused by OpenSSL");
  }
  // raw has no owner until this line. The deleter is stored with the pointer, so the last EcKey
  // copy to go frees the key.
  return std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
}

}  // namespace

Bytes sha256(std::string_view data) {
  Bytes out(32);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    fatal("SHA-256 failed");
  }
  return out;
}

Bytes hmacSha256(std::string_view key, std::string_view data) {
  // Fetched once and kept for the life of the process. Each call makes its own context, so calls
  // share neither a key nor a running state.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatal("OpenSSL lacks HMAC");
    return m;
  }();
  Ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac));
  // A writable array, because the parameter constructor takes a non-const char pointer. It must
  // live until EVP_MAC_init has read params.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL treats a null key as "keep the previous key", which a fresh
  // context lacks; an empty key must still be a key.
  static const unsigned char kEmpty = 0;
  // The length passed on is still 0, so kEmpty gives a non-null address and adds nothing to the
  // key.
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  Bytes out(32);
  size_t size = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1 || size != out.size()) {
    fatal("HMAC-SHA256 failed");
  }
  return out;
}

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  // data() of an empty vector may be null, so it isn't handed to CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<EcKey> EcKey::generate() {
  // For "EC" OpenSSL reads the curve name as one extra argument after the type.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName);
  if (raw == nullptr) return keyError("generation failed");
  return EcKey(std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), true);
}

// The size test runs before point[0] is read, so empty input is refused without being indexed.
Result<EcKey> EcKey::fromPublic(const Bytes& point) {
  // Only the uncompressed form: OpenSSL would also take compressed and
  // hybrid encodings, which the protocol does not allow.
  if (point.size() != kPointSize || point[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return keyError("not a 65-byte uncompressed point");
  }
  Ptr<EC_POINT> p(EC_POINT_new(group()));
  Ptr<BN_CTX> bn(BN_CTX_new());
  if (!p || !bn) return keyError("out of memory");
  // oct2point refuses coordinates outside the field; the curve check is
  // explicit so that it does not depend on OpenSSL's version.
  if (EC_POINT_oct2point(group(), p.get(), point.data(), point.size(), bn.get()) != 1 ||
      EC_POINT_is_at_infinity(group(), p.get()) ||
      EC_POINT_is_on_curve(group(), p.get(), bn.get()) != 1) {
    return keyError("point not on the curve");
  }
  // p served just for the checks; the key is built from the caller's own bytes, by now known to
  // encode a point on the curve.
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                               point.size()) != 1) {
    return keyError("out of memory");
  }
  auto key = fromData(bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!key) return key.error();
  return EcKey(std::move(*key), false);
}

Result<EcKey> EcKey::fromPrivate(const Bytes& scalar) {
  // Small values need their leading zeros: the scalar 1 is 31 zero bytes and then 0x01.
  if (scalar.size() != kScalarSize) return keyError("private scalar is not 32 bytes");
  // Uses OpenSSL's secure heap where one is set up. The mark on this number also makes
  // OSSL_PARAM_BLD_push_BN put its copy there.
  Ptr<BIGNUM> d(BN_secure_new());
  if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return keyError("out of memory");
  }
  // Has to come before the multiplication: zero would give the point at infinity, and n + 1 the
  // same point as 1.
  if (!inScalarRange(d.get())) return keyError("private scalar out of range");
  Ptr<EC_POINT> pub(EC_POINT_new(group()));
  Ptr<BN_CTX> bn(BN_CTX_secure_new());
  // With the two operands after d null, this computes d times the base point.
  if (!pub || !bn || EC_POINT_mul(group(), pub.get(), d.get(), nullptr, nullptr, bn.get()) != 1) {
    return keyError("public point derivation failed");
  }
  unsigned char point[kPointSize];
  if (EC_POINT_point2oct(group(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                         bn.get()) != kPointSize) {
    return keyError("public point encoding failed");
  }
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
    return keyError("out of memory");
  }
  auto key = fromData(bld.get(), EVP_PKEY_KEYPAIR);
  if (!key) return key.error();
  return EcKey(std::move(*key), true);
}

Bytes EcKey::publicBytes() const {
  Bytes out(kPointSize);
  size_t size = 0;
  // Our keys come from Generate, FromPublic or FromPrivate, which all keep
  // the uncompressed form; anything else is a broken invariant.
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                      out.size(), &size) != 1 ||
      size != kPointSize || out[0] != POINT_CONVERSION_UNCOMPRESSED) {
    fatal("P-256 key without an uncompressed public point");
  }
  return out;
}

Result<Bytes> EcKey::sharedSecret(const EcKey& peer) const {
  if (!hasPrivate_) return keyError("key agreement needs the private half");
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.key_.get()) != 1) {
    return keyError("key agreement refused");
  }
  Bytes out(kScalarSize);
  // Goes in as the capacity of out and comes back as the number of bytes written.
  size_t size = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != kScalarSize) {
    // A failed derivation may have left part of the secret in the buffer, so it is wiped before it
    // is freed.
    secureClear(out);
    return keyError("key agreement failed");
  }
  return out;
}

// Malformed input and a wrong signature both give false. Bytes 0 to 31 are r and bytes 32 to 63
// are s. Any s from 1 to n-1 is let through, so (r, s) and (r, n-s) both verify.
bool EcKey::verify(std::string_view data, const Bytes& rs) const {
  if (rs.size() != 2 * kScalarSize) return false;
  Ptr<BIGNUM> r(BN_bin2bn(rs.data(), kScalarSize, nullptr));
  Ptr<BIGNUM> s(BN_bin2bn(rs.data() + kScalarSize, kScalarSize, nullptr));
  if (!r || !s || !inScalarRange(r.get()) || !inScalarRange(s.get())) return false;
  Ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // ECDSA_SIG_set0 took both numbers over when it succeeded. Keeping them in Ptr would free them
  // twice; releasing them before the call would leak them if it failed.
  r.release();
  s.release();
  // OpenSSL verifies DER; this DER is ours, built from the fixed-size form,
  // so no encoding the peer chose ever reaches the parser.
  unsigned char* der = nullptr;
  // As der is null, OpenSSL allocates the buffer, which must go back through OPENSSL_free. That is
  // a macro, hence the lambda below.
  int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                                      nullptr) != 1) {
    return false;
  }
  // Zero means a mismatch and a negative value an error, so just 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derSize),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

Result<Bytes> EcKey::sign(std::string_view data) const {
  if (!hasPrivate_) return keyError("signing needs the private key");
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                                    nullptr) != 1) {
    return keyError("can't start signing");
  }
  size_t derSize = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // With a null buffer this call asks for the largest size the DER signature can have.
  if (EVP_DigestSign(ctx.get(), nullptr, &derSize, bytes, data.size()) != 1) {
    return keyError("can't sign");
  }
  Bytes der(derSize);
  // Sets derSize to the bytes really written, often fewer than der holds, so the parser below gets
  // derSize and not der.size().
  if (EVP_DigestSign(ctx.get(), der.data(), &derSize, bytes, data.size()) != 1) {
    return keyError("can't sign");
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  Ptr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)));
  if (!sig) return keyError("can't read the signature");
  Bytes rs(2 * kScalarSize);
  // Pads on the left to 32 bytes. An r that fits in 31 bytes would otherwise come out short and
  // move s out of its place.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), kScalarSize) != kScalarSize ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + kScalarSize, kScalarSize) !=
          kScalarSize) {
    return keyError("can't encode the signature");
  }
  return rs;
}

}  // namespace qm
