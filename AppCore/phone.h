// The phone's side of the protocol, without any transport: who the phone
// is, how it reads a pairing invite, and the exact request bodies it sends
// to a computer, signed and sealed the way the computer checks them. An
// HTTP client puts these bodies on the wire; the agent's tests use them as
// a faithful peer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto.h"
#include "core/protocol.h"

namespace qm::phone {

// The protocol version of the invites this phone understands.
inline constexpr int64_t kProtocolVersion = 2;
// The platform an invite of a Mac names; such a computer takes no password
// keys.
inline constexpr std::string_view kMacPlatform = "macOS";
// The URL scheme of pairing invites.
inline constexpr std::string_view kURLScheme = "quillmoor";

// Reads a pairing invite as scanned or pasted: a "quillmoor:" link whose
// query item "d" holds the payload, or the bare payload itself. The payload
// is base64url (padding optional) of the invite's JSON; only version 2 is
// accepted.
Result<PairingInvite> readInvite(std::string_view text);

// The 64 lower-case hexadecimal digits of SHA-256 over `secret`: the id of
// the phone's lock-screen card.
std::string cardIdOf(std::string_view secret);
// 64 to 200 hexadecimal digits of either case.
bool validPushToken(std::string_view token);
// Exactly 64 lower-case hexadecimal digits.
bool validCardId(std::string_view id);

// One phone: its device id and name, its signing key and, when it offers
// sealed passwords, its key-agreement key. Copies share the keys.
class Phone {
 public:
  // A phone with fresh keys; `withPasswordKey` adds a key-agreement key.
  static Result<Phone> create(std::string deviceId, std::string deviceName,
                              bool withPasswordKey = true);
  // REQUIRES: both keys, when given, hold their private halves.
  Phone(std::string deviceId, std::string deviceName, EcKey signingKey,
        std::optional<EcKey> passwordKey);

  const std::string& deviceId() const { return deviceId_; }
  const std::string& deviceName() const { return deviceName_; }
  // The 65-byte uncompressed signing public key.
  Bytes publicKey() const { return signingKey_.publicBytes(); }
  // The 65-byte key-agreement public key, or empty when the phone has none.
  Bytes passwordPublicKey() const;
  // Its standard base64, or empty.
  std::string passwordKeyText() const;

  // The pair request for `invite`. The password key is offered only when
  // the phone has one and the invite asks for it, and never to a Mac; the
  // proof is the v2 one exactly when a non-empty password key goes with it.
  PairRequest pairRequest(const PairingInvite& invite) const;

  HelloRequest hello(std::optional<std::string> pushToken = std::nullopt,
                     std::optional<std::string> cardId = std::nullopt) const;

  // A signed command for `action` (unlock, lock or status) with the nonce
  // of `hello`. When the computer holds a password sealed to this phone
  // (hello.sealedPassword) and the phone has its key, the seal key goes
  // along wrapped for the session key; when the computer asks for a
  // password key (hello.wantsPasswordKey), the phone's key goes along. Either
  // makes the signed text the v2 one.
  Result<CommandRequest> command(std::string_view action, const HelloResponse& hello) const;
  // A signed setWait command with the nonce of `hello`.
  Result<CommandRequest> setWait(int64_t seconds, const HelloResponse& hello) const;
  // A signed approval of `approval` for the computer `machineId`.
  Result<CommandRequest> approve(std::string_view machineId, const Approval& approval) const;
  // A denial: it carries no signature.
  CommandRequest deny(const Approval& approval) const;

  // Signs `request` in place with the text its fields call for: the wait
  // text for setWait, v2 when it carries a password key or a wrapped key
  // (covering `sessionKey`, the standard base64 of the nonce's session key
  // or empty), v1 otherwise. For requests altered after building.
  Status sign(std::string_view machineId, CommandRequest& request,
              std::string_view sessionKey) const;
  // Standard base64 of the r||s signature over `text`.
  Result<std::string> signText(std::string_view text) const;

 private:
  std::string deviceId_;
  std::string deviceName_;
  EcKey signingKey_;
  std::optional<EcKey> passwordKey_;
};

}  // namespace qm::phone
