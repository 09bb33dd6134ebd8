#include "core/auth.h"

#include "base/encoding.h"
#include "core/signing.h"

namespace qm {

const ErrorType authError{"authError"};

namespace authErrors {
namespace {
Error make(const char* text) { return Error::typed(authError, text, 403); }
}  // namespace
const Error noPairingInProgress =
    make("Pairing isn't active. Start pairing on your computer first.");
const Error pairingExpired =
    make("That pairing code expired. Start pairing again on your computer.");
const Error badPairingToken =
    make("That pairing code isn't valid. Scan the code your computer is showing now.");
const Error badDeviceInfo = make("The iPhone sent invalid device details.");
const Error badPublicKey = make("The iPhone sent an invalid key.");
const Error unknownDevice =
    make("This iPhone isn't paired with that computer anymore. Pair it again.");
const Error unknownNonce = make("The request was out of date. Try again.");
const Error expiredNonce = make("The request took too long. Try again.");
const Error badSignature = make("The computer rejected this iPhone's signature.");
const Error approvalGone = make("That request isn't waiting anymore.");
}  // namespace authErrors

namespace {

// Unicode code points in UTF-8 text: every byte that does not continue a
// sequence starts one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Authenticator::Authenticator(std::string machineID, const Clock& clock)
    : machineId_(std::move(machineID)), clock_(clock) {}

Authenticator::Pairing Authenticator::startPairing() {
  std::lock_guard<std::mutex> lock(mu_);
  pairingToken_ = randomToken(16);
  pairingExpires_ = clock_.now() + kPairingLifetime;
  return {pairingToken_, pairingExpires_};
}

void Authenticator::cancelPairing() {
  std::lock_guard<std::mutex> lock(mu_);
  secureClear(pairingToken_);
}

bool Authenticator::pairingActive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !pairingToken_.empty() && clock_.now() < pairingExpires_;
}

Result<PairedDevice> Authenticator::completePairing(const std::string& deviceId,
                                                    const std::string& deviceName,
                                                    const std::string& publicKey,
                                                    const std::string& proof,
                                                    const std::string& passwordKey) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pairingToken_.empty()) return authErrors::noPairingInProgress;
  Time now = clock_.now();
  if (!(now < pairingExpires_)) {
    secureClear(pairingToken_);
    return authErrors::pairingExpired;
  }
  if (!validPairingProof(proof, pairingToken_, machineId_, deviceId, deviceName, publicKey,
                         passwordKey)) {
    return authErrors::badPairingToken;
  }
  size_t nameLength = codePoints(deviceName);
  if (deviceId.empty() || deviceId.size() > 100 || nameLength == 0 || nameLength > 100) {
    return authErrors::badDeviceInfo;
  }
  auto keyBytes = base64Decode(publicKey);
  if (!keyBytes || !parsePublicKey(*keyBytes)) return authErrors::badPublicKey;
  Bytes passwordKeyBytes;
  if (!passwordKey.empty()) {
    auto parsed = parsePasswordKey(passwordKey);
    if (!parsed) return authErrors::badPublicKey;
    passwordKeyBytes = std::move(*parsed);
  }
  secureClear(pairingToken_);
  PairedDevice device;
  device.id = deviceId;
  device.name = deviceName;
  device.publicKey = std::move(*keyBytes);
  device.pairedAt = now;
  device.passwordKey = std::move(passwordKeyBytes);
  return device;
}

std::string Authenticator::storeNonce(const std::string& deviceId, std::optional<EcKey> session) {
  std::lock_guard<std::mutex> lock(mu_);
  Time now = clock_.now();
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

std::string Authenticator::issueNonce(const std::string& deviceId) {
  return storeNonce(deviceId, std::nullopt);
}

Result<Authenticator::SessionNonce> Authenticator::issueNonceWithSession(
    const std::string& deviceId) {
  // The key pair is made before taking the lock: generation is the slow part.
  auto session = EcKey::generate();
  if (!session) return Error::wrap("creating a session key", session.error());
  Bytes publicHalf = session->publicBytes();
  std::string nonce = storeNonce(deviceId, std::move(*session));
  return SessionNonce{std::move(nonce), std::move(publicHalf)};
}

Result<Authenticator::Verified> Authenticator::verify(const std::vector<PairedDevice>& devices,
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
    now = clock_.now();
  }
  if (!found || found->deviceID != request.deviceId) return authErrors::unknownNonce;
  if (!(now < found->expires)) return authErrors::expiredNonce;

  std::string sessionKey;
  if (found->session) sessionKey = base64Encode(found->session->publicBytes());
  std::string text = commandMessage(machineId_, request, sessionKey);
  if (!device->validSignature(text, request.signature)) return authErrors::badSignature;
  return Verified{std::move(found->session), *device};
}

}  // namespace qm
