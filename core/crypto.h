// The cryptographic primitives of the protocol, all through OpenSSL 3:
// SHA-256, HMAC-SHA256, P-256 keys (ECDSA verification and ECDH),
// HKDF-SHA256, AES-256-GCM and the system's random source.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qm {

Bytes sha256(std::string_view data);
Bytes hmacSha256(std::string_view key, std::string_view data);
// Compares in time that depends only on the lengths.
bool constantTimeEqual(const Bytes& a, const Bytes& b);

// A P-256 key: a public point, and for keys we made, the private half.
// Copies share the underlying key.
class EcKey {
 public:
  // A fresh key pair from the system's random source.
  static Result<EcKey> generate();
  // A public key from its 65-byte uncompressed form (0x04, X, Y); any other
  // length or form, or a point not on the curve, is refused.
  static Result<EcKey> fromPublic(const Bytes& point);
  // A key pair from a 32-byte big-endian private scalar (1 to n-1).
  static Result<EcKey> fromPrivate(const Bytes& scalar);

  bool hasPrivate() const { return hasPrivate_; }
  // The 65-byte uncompressed public point.
  Bytes publicBytes() const;
  // ECDH with a peer's public key: the 32-byte X coordinate of the shared
  // point. Requires the private half.
  Result<Bytes> sharedSecret(const EcKey& peer) const;
  // Verifies a 64-byte r||s ECDSA signature over SHA-256 of `data`.
  bool verify(std::string_view data, const Bytes& rs) const;
  // Signs SHA-256 of `data` and returns r||s (64 bytes). Only phones sign;
  // the computer never does, so this serves the phone-side client and tests.
  Result<Bytes> sign(std::string_view data) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  EcKey(std::shared_ptr<EVP_PKEY> key, bool hasPrivate)
      : key_(std::move(key)), hasPrivate_(hasPrivate) {}
  std::shared_ptr<EVP_PKEY> key_;
  bool hasPrivate_ = false;
};

}  // namespace qm
