/*
 * Pairs phones with this computer and checks the commands they sign. startPairing sets a token,
 * and completePairing turns a proof made with it into a PairedDevice, which the caller has to
 * keep, since no device list is held here. For each command, issueNonce or issueNonceWithSession
 * puts a challenge into nonces_ through storeNonce, and verify takes it out again and checks the
 * signature over a text rebuilt from the request. The token and the nonces share one mutex, while
 * key generation and signature checks run outside it.
 */
#include "core/auth.h"

#include "base/encoding.h"
#include "base/grapheme.h"
#include "core/signing.h"

namespace qm {

// Must stay above the errors below: objects at namespace scope in one file are initialized in
// order of definition, and each of those errors is built from this one.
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
  // Continuation bytes have the form 10xxxxxx. For "é", bytes C3 A9, C3 & C0 is C0 and counts, A9
  // & C0 is 80 and doesn't, so the result is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A device's id and name as the profile counts them.
bool validDeviceInfo(AuthProfile profile, std::string_view id, std::string_view name) {
  // The byte limits come first, so the counting below only ever walks short strings.
  if (id.empty() || id.size() > Authenticator::kMaxIdBytes) return false;
  if (name.empty() || name.size() > Authenticator::kMaxNameBytes) return false;
  if (profile == AuthProfile::kMac) {
    return unicode::graphemeCount(id) <= 100 &&
           unicode::graphemeCount(name) <= Authenticator::kMaxNameCharacters;
  }
  // The id needs no count here: 100 bytes can't hold more than 100 code points. A name of 100
  // four-byte code points just fits the 400 bytes.
  return codePoints(name) <= Authenticator::kMaxNameCharacters;
}

}  // namespace

Authenticator::Authenticator(std::string machineID, const Clock& clock, AuthProfile profile)
    : machineId_(std::move(machineID)), clock_(clock), profile_(profile) {}

Authenticator::Pairing Authenticator::startPairing() {
  std::lock_guard<std::mutex> lock(mu_);
  pairingToken_ = randomToken(16);
  pairingExpires_ = clock_.now() + kPairingLifetime;
  return {pairingToken_, pairingExpires_};
}

void Authenticator::cancelPairing() {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty token is what marks pairing as off, and it is tested before the expiry, so
  // pairingExpires_ may keep its old value.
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
  // Held to the end, so that of two requests proving the same token at once, the second finds it
  // already cleared.
  std::lock_guard<std::mutex> lock(mu_);
  if (pairingToken_.empty()) return authErrors::noPairingInProgress;
  Time now = clock_.now();
  // The end is exclusive: a token made at second 0 still works at 299 and is refused at 300.
  if (!(now < pairingExpires_)) {
    secureClear(pairingToken_);
    return authErrors::pairingExpired;
  }
  // The Mac takes no password key: its proof is the v1 text, and a proof
  // over one (v2) does not match it.
  std::string_view provenKey =
      profile_ == AuthProfile::kMac ? std::string_view() : std::string_view(passwordKey);
  if (!validPairingProof(proof, pairingToken_, machineId_, deviceId, deviceName, publicKey,
                         provenKey)) {
    return authErrors::badPairingToken;
  }
  // A refusal from here on also leaves the token set, so the phone can try again with corrected
  // details until it expires.
  if (!validDeviceInfo(profile_, deviceId, deviceName)) return authErrors::badDeviceInfo;
  auto keyBytes = base64Decode(publicKey);
  if (!keyBytes || !parsePublicKey(*keyBytes)) return authErrors::badPublicKey;
  Bytes passwordKeyBytes;
  if (!provenKey.empty()) {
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
  // One pass drops expired nonces and finds the survivor that expires first. Erasing from a
  // std::map leaves other iterators valid, so `earliest` stays usable.
  for (auto it = nonces_.begin(); it != nonces_.end();) {
    if (!(now < it->second.expires)) {
      it = nonces_.erase(it);
      continue;
    }
    if (earliest == nonces_.end() || it->second.expires < earliest->second.expires) earliest = it;
    ++it;
  }
  // A full map has at least one survivor, so `earliest` points at an entry. With 64 live nonces
  // one goes and the new one makes 64 again; the phone holding the dropped one gets unknownNonce.
  // The limit is shared by all devices.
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
  if (profile_ != AuthProfile::kAgent) fatal("a Mac nonce carries no session key");
  // The key pair is made before taking the lock: generation is the slow part.
  auto session = EcKey::generate();
  if (!session) return Error::wrap("creating a session key", session.error());
  // Read before the key pair is moved into the map on the next line.
  Bytes publicHalf = session->publicBytes();
  std::string nonce = storeNonce(deviceId, std::move(*session));
  return SessionNonce{std::move(nonce), std::move(publicHalf)};
}

Result<Authenticator::Verified> Authenticator::verify(const std::vector<PairedDevice>& devices,
                                                      const CommandRequest& request) {
  const PairedDevice* device = nullptr;
  for (const auto& d : devices) {
    if (d.id != request.deviceId) continue;
    if (device == nullptr || profile_ == AuthProfile::kAgent) device = &d;
  }
  if (device == nullptr) return authErrors::unknownDevice;

  std::optional<challenge> found;
  Time now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = nonces_.find(request.nonce); it != nonces_.end()) {
      // Finding and erasing under one lock lets a nonce be claimed once, even when two copies of a
      // command arrive together.
      found = std::move(it->second);
      nonces_.erase(it);
    }
    now = clock_.now();
  }
  // A nonce issued to another device gets the same answer as one that never existed, and is used
  // up too.
  if (!found || found->deviceID != request.deviceId) return authErrors::unknownNonce;
  if (!(now < found->expires)) return authErrors::expiredNonce;

  std::string sessionKey;
  // The key comes from the stored challenge, not from the request, so a signature over a different
  // session key fails. Without a session the text gets an empty string.
  if (found->session) sessionKey = base64Encode(found->session->publicBytes());
  std::string text;
  if (profile_ == AuthProfile::kMac && request.action != action::setWait) {
    text = signedMessageV1(machineId_, request.deviceId, request.action, request.nonce);
  } else {
    text = commandMessage(machineId_, request, sessionKey);
  }
  if (!device->validSignature(text, request.signature)) return authErrors::badSignature;
  return Verified{std::move(found->session), *device};
}

}  // namespace qm
