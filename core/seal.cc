/*
 * Encrypts a password under a key agreed between an ephemeral key pair and the phone's key, and
 * recovers it through a second agreement that carries the first key wrapped. sealPasswordWith and
 * wrapKeyWith take the same path: ECDH, HKDF salted with the ephemeral public bytes, then
 * AES-256-GCM. The ids, and for a wrap the nonce, enter through the HKDF info, so a mismatch
 * between the two ends shows up only as a failed tag. openPassword runs the path backwards twice:
 * the wrapped box yields the seal key, which then opens the sealed box.
 */
#include "core/seal.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/random.h"

namespace qm {

// A single shared value that callers can test for with is(). openPassword returns it in place of
// the more specific errors it gets from decoding, key parsing and derivation.
const Error errCantOpen = Error::make("the password can't be opened with this key");

namespace {

// The nonce and tag add 12 + 16 = 28 bytes to each plaintext, which is also the smallest box
// gcmOpen accepts.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Clears a buffer that held key material when it goes out of scope, on
// every return path.
class Wipe {
 public:
  // Declare a Wipe after the buffer it guards: locals are destroyed in reverse order, so the
  // buffer is still alive when it is cleared.
  explicit Wipe(Bytes& b) : b_(b) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe() { secureClear(b_); }

 private:
  // A reference, because clearing a copy would leave the original key bytes in memory.
  Bytes& b_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The view borrows the bytes, so `b` must outlive it.
std::string_view view(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Both ends must build this text byte for byte alike. Its first line differs from wrapInfo's, so a
// seal key and a wrap key come out different even from the same secret and salt.
std::string sealInfo(std::string_view machineId, std::string_view deviceId) {
  std::string info = "pellawinch-seal/v1\n";
  info += machineId;
  info += '\n';
  info += deviceId;
  return info;
}

// Adding the nonce ties the wrap key to one request: the same session key with another nonce text
// derives another key, and the box no longer opens.
std::string wrapInfo(std::string_view machineId, std::string_view deviceId,
                     std::string_view nonce) {
  std::string info = "pellawinch-wrap/v1\n";
  info += machineId;
  info += '\n';
  info += deviceId;
  info += '\n';
  info += nonce;
  return info;
}

// HKDF over the ECDH secret of `own` and `peer`, salted with `salt`.
Result<Bytes> agreeAndDerive(const EcKey& own, const EcKey& peer, const Bytes& salt,
                             std::string_view info) {
  auto shared = own.sharedSecret(peer);
  if (!shared) return shared.error();
  Wipe wipe(*shared);
  // The result is built before `wipe` runs, so the HKDF still reads the intact secret.
  return hkdfSHA256(*shared, salt, info);
}

}  // namespace

Bytes hkdfSHA256(const Bytes& ikm, const Bytes& salt, std::string_view info) {
  // With a single output block HKDF is two HMACs; written out so that it is
  // defined for every input, empty salt and key material included.
  Bytes prk = hmacSha256(view(salt), view(ikm));
  Wipe wipe(prk);
  std::string block(info);
  // The counter byte of the first HKDF block. One SHA-256 block is 32 bytes, exactly kKeySize, so
  // no second block is needed.
  block += '\x01';
  Bytes okm = hmacSha256(view(prk), block);
  return okm;
}

Bytes gcmSeal(const Bytes& key, const Bytes& nonce, std::string_view plaintext) {
  // OpenSSL takes the key and nonce as bare pointers without lengths, so a short buffer would be
  // read past its end.
  if (key.size() != kKeySize || nonce.size() != kNonceSize) {
    fatal("gcmSeal needs a 32-byte key and a 12-byte nonce");
  }
  // For a 6-byte plaintext this is 34 bytes: nonce at 0, ciphertext at 12, tag at 18.
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The steps run in this order and stop at the first failure. The tag can be read only after the
  // final call, and GCM does not pad, so the ciphertext must be as long as the plaintext.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    fatal("AES-256-GCM encryption failed");
  }
  return out;
}

Result<Bytes> gcmOpen(const Bytes& key, const Bytes& box) {
  // The length check has to come before the subtraction below, which would wrap around for a
  // 27-byte box. A 28-byte box leaves a size of 0, an empty plaintext.
  if (key.size() != kKeySize || box.size() < kNonceSize + kTagSize) return errCantOpen;
  size_t size = box.size() - kNonceSize - kTagSize;
  const unsigned char* ct = box.data() + kNonceSize;
  // Copied because the OpenSSL control call takes a non-const pointer.
  Bytes tag(box.end() - kTagSize, box.end());
  Bytes out(size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The update step writes plaintext before anything is authenticated. Only the final call
  // compares the tag, which must be set by then, so `out` may not be used earlier.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), box.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != size) {
    // The plaintext of a failed authentication is unauthenticated and may
    // still be a secret under the right key stream.
    secureClear(out);
    return errCantOpen;
  }
  return out;
}

Result<SealedPassword> sealPassword(std::string_view password, const Bytes& phonePasswordKey,
                                    std::string_view machineId, std::string_view deviceId) {
  // The private half stays in this call; only its public bytes go into the result.
  auto ephemeral = EcKey::generate();
  if (!ephemeral) return ephemeral.error();
  return sealPasswordWith(password, phonePasswordKey, machineId, deviceId, *ephemeral,
                          randomBytes(kNonceSize));
}

Result<SealedPassword> sealPasswordWith(std::string_view password, const Bytes& phonePasswordKey,
                                        std::string_view machineId, std::string_view deviceId,
                                        const EcKey& ephemeral, const Bytes& nonce12) {
  auto phone = EcKey::fromPublic(phonePasswordKey);
  if (!phone) return Error::wrap("phone password key", phone.error());
  if (!ephemeral.hasPrivate()) return Error::make("sealing needs the ephemeral private key");
  // Checked here so that a wrong length comes back as an error; gcmSeal would call fatal.
  if (nonce12.size() != kNonceSize) return Error::make("sealing needs a 12-byte nonce");
  SealedPassword sealed;
  // The opener needs these bytes twice, as the peer point and as the HKDF salt.
  sealed.key = ephemeral.publicBytes();
  auto sealKey = agreeAndDerive(ephemeral, *phone, sealed.key, sealInfo(machineId, deviceId));
  if (!sealKey) return Error::wrap("phone password key", sealKey.error());
  Wipe wipe(*sealKey);
  sealed.box = gcmSeal(*sealKey, nonce12, password);
  return sealed;
}

Result<SecretString> openPassword([[maybe_unused]] const Bytes& sealedKey, const Bytes& sealedBox,
                                  const EcKey* session, std::string_view machineId,
                                  std::string_view wrappedKeyText, std::string_view wrappedBoxText,
                                  std::string_view deviceId, std::string_view nonce) {
  // `sealedKey` takes no part in the arithmetic: the phone already bound the
  // seal key to it (it is the HKDF salt), so a key for another seal fails to
  // authenticate the box.
  auto wrappedKey = base64Decode(wrappedKeyText);
  auto wrappedBox = base64Decode(wrappedBoxText);
  if (!wrappedKey || !wrappedBox) return errCantOpen;
  // The null test comes first because the second test dereferences the pointer.
  if (session == nullptr || !session->hasPrivate()) return errCantOpen;
  auto phoneEphemeral = EcKey::fromPublic(*wrappedKey);
  if (!phoneEphemeral) return errCantOpen;
  // The salt is the decoded key, the same bytes wrapKeyWith used before encoding them.
  auto wrapKey =
      agreeAndDerive(*session, *phoneEphemeral, *wrappedKey, wrapInfo(machineId, deviceId, nonce));
  if (!wrapKey) return errCantOpen;
  Wipe wipeWrap(*wrapKey);
  auto sealKey = gcmOpen(*wrapKey, *wrappedBox);
  if (!sealKey) return errCantOpen;
  Wipe wipeSeal(*sealKey);
  // A wrap can authenticate and still hold a key of the wrong length, such as 31 bytes.
  if (sealKey->size() != kKeySize) return errCantOpen;
  auto password = gcmOpen(*sealKey, sealedBox);
  if (!password) return errCantOpen;
  Wipe wipePassword(*password);
  return SecretString(std::string(password->begin(), password->end()));
}

Result<Bytes> deriveSealKey(const EcKey& phonePasswordKey, const Bytes& sealKey,
                            std::string_view machineId, std::string_view deviceId) {
  auto agent = EcKey::fromPublic(sealKey);
  if (!agent) return Error::wrap("seal key", agent.error());
  // Mirrors sealPasswordWith with the private and public halves swapped. ECDH gives the same
  // secret either way, and salt and info match, so the key does too.
  return agreeAndDerive(phonePasswordKey, *agent, sealKey, sealInfo(machineId, deviceId));
}

Result<WrappedKey> wrapSealKey(const EcKey& phonePasswordKey, const Bytes& sealKey,
                               const Bytes& sessionKey, std::string_view machineId,
                               std::string_view deviceId, std::string_view nonce) {
  auto secret = deriveSealKey(phonePasswordKey, sealKey, machineId, deviceId);
  if (!secret) return secret.error();
  Wipe wipe(*secret);
  auto ephemeral = EcKey::generate();
  if (!ephemeral) return ephemeral.error();
  return wrapKeyWith(*secret, sessionKey, machineId, deviceId, nonce, *ephemeral,
                     randomBytes(kNonceSize));
}

// The length of `secret` is not checked here; openPassword refuses an unwrapped key that is not 32
// bytes.
Result<WrappedKey> wrapKeyWith(const Bytes& secret, const Bytes& sessionKey,
                               std::string_view machineId, std::string_view deviceId,
                               std::string_view nonce, const EcKey& ephemeral,
                               const Bytes& nonce12) {
  auto session = EcKey::fromPublic(sessionKey);
  if (!session) return Error::wrap("session key", session.error());
  if (!ephemeral.hasPrivate()) return Error::make("wrapping needs the ephemeral private key");
  if (nonce12.size() != kNonceSize) return Error::make("wrapping needs a 12-byte nonce");
  Bytes ephemeralPublic = ephemeral.publicBytes();
  auto wrapKey =
      agreeAndDerive(ephemeral, *session, ephemeralPublic, wrapInfo(machineId, deviceId, nonce));
  if (!wrapKey) return wrapKey.error();
  Wipe wipe(*wrapKey);
  WrappedKey wrapped;
  wrapped.key = base64Encode(ephemeralPublic);
  // A 32-byte secret makes a 60-byte box, which is 80 base64 characters.
  wrapped.box = base64Encode(gcmSeal(*wrapKey, nonce12, view(secret)));
  return wrapped;
}

}  // namespace qm
