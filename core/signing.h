// The texts a phone signs or proves, byte for byte, and the key and
// signature encodings we accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto.h"
#include "core/protocol.h"

namespace qm {

// Signed texts. Lines are joined with LF, no final LF, fields verbatim.
std::string signedMessageV1(std::string_view machineId, std::string_view deviceId,
                            std::string_view action, std::string_view nonce);
std::string signedMessageV2(std::string_view machineId, std::string_view deviceId,
                            std::string_view action, std::string_view nonce,
                            const std::optional<WrappedKey>& wrapped, std::string_view sessionKey,
                            std::string_view passwordKey);
std::string waitMessage(std::string_view machineId, std::string_view deviceId,
                        std::string_view nonce, int64_t waitSeconds);
std::string approvalMessage(std::string_view machineId, std::string_view deviceId,
                            const Approval& approval);
std::string pairingMessage(std::string_view machineId, std::string_view deviceId,
                           std::string_view deviceName, std::string_view publicKey,
                           std::string_view passwordKey);
// The text that proves a command: the wait text for setWait, v2 when the
// request carries a password key or a wrapped key, v1 otherwise.
// `sessionKey` is the standard base64 of the nonce's session public key, or
// empty.
std::string commandMessage(std::string_view machineId, const CommandRequest& request,
                           std::string_view sessionKey);

// HMAC-SHA256 keyed with the token text itself.
Bytes pairingProof(std::string_view token, std::string_view machineId, std::string_view deviceId,
                   std::string_view deviceName, std::string_view publicKey,
                   std::string_view passwordKey);
bool validPairingProof(std::string_view proof, std::string_view token, std::string_view machineId,
                       std::string_view deviceId, std::string_view deviceName,
                       std::string_view publicKey, std::string_view passwordKey);

// "invalid P-256 public key" for anything but an uncompressed point on the
// curve.
Result<EcKey> parsePublicKey(const Bytes& key);
// Decodes standard base64 and checks the point; returns the 65 bytes.
Result<Bytes> parsePasswordKey(std::string_view text);
// False for bad base64, a length other than 64 or a failed verification.
bool validSignature(const EcKey& key, std::string_view text, std::string_view signature);

// "1A2B-3C4D-5E6F": the first 6 bytes of SHA-256 of the key, upper-case hex.
std::string keyFingerprint(const Bytes& key);
// SHA-256 of the device id as 64 lower-case hex digits.
std::string deviceIDHash(std::string_view deviceId);

}  // namespace qm
