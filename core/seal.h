// Sealing the login password to a phone's key-agreement key, so that only
// that phone can make the key that opens it, and opening it with the key the
// phone sends wrapped for a one-time session key.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto.h"
#include "core/protocol.h"
#include "core/state.h"

namespace qm {

// Every failure to open a sealed password, whatever its cause, so that a
// peer learns nothing about which step failed.
extern const Error errCantOpen;

// HKDF-SHA256 (RFC 5869) with a 32-byte output: one expand block.
Bytes hkdfSHA256(const Bytes& ikm, const Bytes& salt, std::string_view info);

// AES-256-GCM without additional data. Returns nonce || ciphertext || tag.
// REQUIRES: key is 32 bytes and nonce 12; anything else is a bug.
Bytes gcmSeal(const Bytes& key, const Bytes& nonce, std::string_view plaintext);
// The inverse of gcmSeal. errCantOpen for a box shorter than 28 bytes, a key
// that is not 32 bytes or a failed authentication.
Result<Bytes> gcmOpen(const Bytes& key, const Bytes& box);

// Seals `password` to the phone's 65-byte password key with a fresh
// ephemeral key and nonce. Fails only on an unusable phone key.
Result<SealedPassword> sealPassword(std::string_view password, const Bytes& phonePasswordKey,
                                    std::string_view machineId, std::string_view deviceId);
// sealPassword with the ephemeral key pair and the 12-byte GCM nonce given:
// the same inputs always give the same output.
Result<SealedPassword> sealPasswordWith(std::string_view password, const Bytes& phonePasswordKey,
                                        std::string_view machineId, std::string_view deviceId,
                                        const EcKey& ephemeral, const Bytes& nonce12);

// Opens a sealed copy with the seal key the phone sent wrapped for the
// nonce's session key. `session` is the private session key the nonce was
// issued with, or nullptr when it had none. `wrappedKeyText` and
// `wrappedBoxText` are the standard base64 texts of the request. Every
// failure is errCantOpen.
Result<SecretString> openPassword(const Bytes& sealedKey, const Bytes& sealedBox,
                                  const EcKey* session, std::string_view machineId,
                                  std::string_view wrappedKeyText, std::string_view wrappedBoxText,
                                  std::string_view deviceId, std::string_view nonce);

// --- The phone's side ------------------------------------------------------
// The computer never runs these in production: the phone keeps its password
// private key. They exist for the phone-side client and to test the agent's
// side against a faithful peer.

// The 32-byte key that opens the sealed copy whose `key` is `sealKey`,
// derived from the phone's password private key.
Result<Bytes> deriveSealKey(const EcKey& phonePasswordKey, const Bytes& sealKey,
                            std::string_view machineId, std::string_view deviceId);
// What the phone sends with an unlock: the seal key, derived from
// `phonePasswordKey` and `sealKey`, wrapped for the 65-byte `sessionKey`
// issued with `nonce`, with a fresh ephemeral key and GCM nonce.
Result<WrappedKey> wrapSealKey(const EcKey& phonePasswordKey, const Bytes& sealKey,
                               const Bytes& sessionKey, std::string_view machineId,
                               std::string_view deviceId, std::string_view nonce);
// Wraps `secret` (the seal key, for the phone) for `sessionKey` with the
// ephemeral key pair and 12-byte GCM nonce given; deterministic.
Result<WrappedKey> wrapKeyWith(const Bytes& secret, const Bytes& sessionKey,
                               std::string_view machineId, std::string_view deviceId,
                               std::string_view nonce, const EcKey& ephemeral,
                               const Bytes& nonce12);

}  // namespace qm
