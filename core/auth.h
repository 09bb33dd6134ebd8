// The Authenticator hands out the short-lived secrets of the protocol and
// checks what phones send back with them: the pairing token of the QR
// invite, which pairs exactly one phone within five minutes, and the
// one-minute nonces that hello issues and a command must sign. A nonce may
// carry a session key through which the unlocking phone sends the key that
// opens its sealed copy of the password. Nothing of it is stored: a restart
// invalidates every token and nonce.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/crypto.h"
#include "core/protocol.h"
#include "core/state.h"

namespace qm {

// The family of rejections whose text is shown on the phone; request
// handling answers them with 403.
extern const ErrorType authError;

// The rejections, in the order the checks reach them. Compare with is().
namespace authErrors {
extern const Error noPairingInProgress;
extern const Error pairingExpired;
extern const Error badPairingToken;
extern const Error badDeviceInfo;
extern const Error badPublicKey;
extern const Error unknownDevice;
extern const Error unknownNonce;
extern const Error expiredNonce;
extern const Error badSignature;
extern const Error approvalGone;
}  // namespace authErrors

// The two kinds of computer that authenticate phones. They share the
// tokens, nonces and texts and differ in what they accept:
//  - kAgent (Linux): a pair proof covers the password key when one is sent
//    (the v2 text); a name counts code points; a command that carries key
//    material is signed over the v2 text with the nonce's session key; when
//    a list held one id twice the last entry would answer.
//  - kMac: the Mac keeps the password itself and takes no password keys, so
//    a proof is always checked against the v1 text (a phone that proves a
//    password key is refused) and no nonce carries a session key; commands
//    other than setWait are checked against the v1 text even when they carry
//    key material; the id and the name each hold 1 to 100 user-perceived
//    characters, what the Mac's menu shows as one; the first entry of an id
//    answers.
// Both bound the bytes too, so that one "character" of kilobytes cannot be
// stored: an id at most 100 bytes, a name at most 400.
enum class AuthProfile { kAgent, kMac };

class Authenticator {
 public:
  static constexpr Duration kPairingLifetime = std::chrono::seconds(300);
  static constexpr Duration kNonceLifetime = std::chrono::seconds(60);
  static constexpr size_t kMaxNonces = 64;
  static constexpr size_t kMaxIdBytes = 100;
  static constexpr size_t kMaxNameCharacters = 100;
  static constexpr size_t kMaxNameBytes = 400;

  // `clock` must outlive the Authenticator.
  Authenticator(std::string machineID, const Clock& clock,
                AuthProfile profile = AuthProfile::kAgent);

  AuthProfile profile() const { return profile_; }

  const std::string& machineID() const { return machineId_; }

  struct Pairing {
    std::string token;  // 22 characters of base64url
    Time expires;
  };
  // Starts a new pairing window; an earlier token stops working at once.
  Pairing startPairing();
  void cancelPairing();
  // A token is set and has not expired.
  bool pairingActive() const;

  // Checks a pair request against the active token. On success the token is
  // cleared and the new device is returned with id, name, publicKey,
  // pairedAt and passwordKey set (the Mac profile never sets passwordKey).
  // A wrong proof leaves the token active.
  Result<PairedDevice> completePairing(const std::string& deviceId, const std::string& deviceName,
                                       const std::string& publicKey, const std::string& proof,
                                       const std::string& passwordKey);

  // A fresh nonce for a device, valid for one command within a minute.
  std::string issueNonce(const std::string& deviceId);

  struct SessionNonce {
    std::string nonce;
    Bytes sessionKey;  // the 65-byte public half
  };
  // A fresh nonce with a session key pair attached; the private half stays
  // with the nonce until Verify hands it back. REQUIRES: the agent profile.
  Result<SessionNonce> issueNonceWithSession(const std::string& deviceId);

  struct Verified {
    std::optional<EcKey> session;  // the nonce's session private key, if any
    PairedDevice device;
  };
  // Checks a command: the device must be in `devices` (a copy taken under
  // the caller's lock), the nonce must have been issued to it and not have
  // expired, and the signature must verify over the command's text. The
  // nonce is used up whether or not the check passes, unless the device is
  // unknown.
  Result<Verified> verify(const std::vector<PairedDevice>& devices, const CommandRequest& request);

 private:
  struct challenge {
    std::string deviceID;
    Time expires;
    std::optional<EcKey> session;
  };
  std::string storeNonce(const std::string& deviceId, std::optional<EcKey> session);

  const std::string machineId_;
  const Clock& clock_;
  const AuthProfile profile_;

  mutable std::mutex mu_;
  std::string pairingToken_;                 // guarded by mu_
  Time pairingExpires_;                      // guarded by mu_
  std::map<std::string, challenge> nonces_;  // guarded by mu_
};

}  // namespace qm
