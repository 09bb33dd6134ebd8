#include "core/auth.h"

#include "base/encoding.h"
#include "core/signing.h"

namespace qm {

const ErrorType authError{"authError"};

namespace authErrors {
namespace {
Error Make(const char* text) { return Error::Typed(authError, text, 403); }
}  // namespace
const Error noPairingInProgress =
    Make("Pairing isn't active. Start pairing on your computer first.");
const Error pairingExpired = Make("That pairing code expired. Start pairing again on your computer.");
const Error badPairingToken =
    Make("That pairing code isn't valid. Scan the code your computer is showing now.");
const Error badDeviceInfo = Make("The iPhone sent invalid device details.");
const Error badPublicKey = Make("The iPhone sent an invalid key.");
const Error unknownDevice = Make("This iPhone isn't paired with that computer anymore. Pair it again.");
const Error unknownNonce = Make("The request was out of date. Try again.");
const Error expiredNonce = Make("The request took too long. Try again.");
const Error badSignature = Make("The computer rejected this iPhone's signature.");
const Error approvalGone = Make("That request isn't waiting anymore.");
}  // namespace authErrors

namespace {

// Unicode code points in UTF-8 text: every byte that does not continue a
// sequence starts one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Authenticator::Authenticator(std::string machineID, const Clock& clock)
    : machineID_(std::move(machineID)), clock_(clock) {}

Authenticator::Pairing Authenticator::StartPairing() {
  std::lock_guard<std::mutex> lock(mu_);
  pairingToken_ = randomToken(16);
  pairingExpires_ = clock_.Now() + kPairingLifetime;
  return {pairingToken_, pairingExpires_};
}

void Authenticator::CancelPairing() {
  std::lock_guard<std::mutex> lock(mu_);
  SecureClear(pairingToken_);
}

bool Authenticator::PairingActive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !pairingToken_.empty() && clock_.Now() < pairingExpires_;
}

Result<PairedDevice> Authenticator::CompletePairing(const std::string& deviceId,
                                                    const std::string& deviceName,
                                                    const std::string& publicKey,
                                                    const std::string& proof,
                                                    const std::string& passwordKey) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pairingToken_.empty()) return authErrors::noPairingInProgress;
  Time now = clock_.Now();
  if (!(now < pairingExpires_)) {
    SecureClear(pairingToken_);
    return authErrors::pairingExpired;
  }
  if (!validPairingProof(proof, pairingToken_, machineID_, deviceId, deviceName, publicKey,
                         passwordKey)) {
    return authErrors::badPairingToken;
  }
  size_t nameLength = CodePoints(deviceName);
  if (deviceId.empty() || deviceId.size() > 100 || nameLength == 0 || nameLength > 100) {
    return authErrors::badDeviceInfo;
  }
  auto keyBytes = Base64Decode(publicKey);
  if (!keyBytes || !parsePublicKey(*keyBytes)) return authErrors::badPublicKey;
  Bytes passwordKeyBytes;
  if (!passwordKey.empty()) {
    auto parsed = parsePasswordKey(passwordKey);
    if (!parsed) return authErrors::badPublicKey;
    passwordKeyBytes = std::move(*parsed);
  }
  SecureClear(pairingToken_);
  PairedDevice device;
  device.id = deviceId;
  device.name = deviceName;
  device.publicKey = std::move(*keyBytes);
  device.pairedAt = now;
  device.passwordKey = std::move(passwordKeyBytes);
  return device;
}

std::string Authenticator::StoreNonce(const std::string& deviceId, std::optional<EcKey> session) {
  std::lock_guard<std::mutex> lock(mu_);
  Time now = clock_.Now();
  auto earliest = nonces_.end();
  for (auto it = nonces_.begin(); it != nonces_.end();) {
    if (!(now < it->second.expires)) {
      it = nonces_.erase(it);
      continue;
    }
    if (earliest == nonces_.end() || it->second.expires < earliest->second.expires) earliest = it;
    ++it;
  }
  if (nonces_.size() >= kMaxNonces) nonces_.erase(earliest);
  std::string nonce = randomToken(32);
  nonces_[nonce] = challenge{deviceId, now + kNonceLifetime, std::move(session)};
  return nonce;
}

std::string Authenticator::IssueNonce(const std::string& deviceId) {
  return StoreNonce(deviceId, std::nullopt);
}

Result<Authenticator::SessionNonce> Authenticator::IssueNonceWithSession(const std::string& deviceId) {
  // The key pair is made before taking the lock: generation is the slow part.
  auto session = EcKey::Generate();
  if (!session) return Error::Wrap("creating a session key", session.error());
  Bytes publicHalf = session->PublicBytes();
  std::string nonce = StoreNonce(deviceId, std::move(*session));
  return SessionNonce{std::move(nonce), std::move(publicHalf)};
}

Result<Authenticator::Verified> Authenticator::Verify(const std::vector<PairedDevice>& devices,
                                                      const CommandRequest& request) {
  const PairedDevice* device = nullptr;
  for (const auto& d : devices) {
    if (d.id == request.deviceId) device = &d;
  }
  if (device == nullptr) return authErrors::unknownDevice;

  std::optional<challenge> found;
  Time now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = nonces_.find(request.nonce); it != nonces_.end()) {
      found = std::move(it->second);
      nonces_.erase(it);
    }
    now = clock_.Now();
  }
  if (!found || found->deviceID != request.deviceId) return authErrors::unknownNonce;
  if (!(now < found->expires)) return authErrors::expiredNonce;

  std::string sessionKey;
  if (found->session) sessionKey = Base64Encode(found->session->PublicBytes());
  std::string text = commandMessage(machineID_, request, sessionKey);
  if (!device->validSignature(text, request.signature)) return authErrors::badSignature;
  return Verified{std::move(found->session), *device};
}

}  // namespace qm
