#include "core/signing.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "core/state.h"

namespace qm {

namespace {

constexpr std::string_view kDomain = "pellawinch";
constexpr size_t kSignatureSize = 64;

// Joins the head line and the fields with LF, without a final LF. Fields go
// in verbatim: the phone signs exactly what it sent.
std::string lines(std::string_view head, std::initializer_list<std::string_view> fields) {
  size_t size = kDomain.size() + head.size();
  for (auto f : fields) size += 1 + f.size();
  std::string out;
  out.reserve(size);
  out += kDomain;
  out += head;
  for (auto f : fields) {
    out += '\n';
    out += f;
  }
  return out;
}

std::string_view view(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string signedMessageV1(std::string_view machineId, std::string_view deviceId,
                            std::string_view action, std::string_view nonce) {
  return lines("/v1", {machineId, deviceId, action, nonce});
}

std::string signedMessageV2(std::string_view machineId, std::string_view deviceId,
                            std::string_view action, std::string_view nonce,
                            const std::optional<WrappedKey>& wrapped, std::string_view sessionKey,
                            std::string_view passwordKey) {
  std::string_view wrappedKey = wrapped ? std::string_view(wrapped->key) : std::string_view();
  std::string_view wrappedBox = wrapped ? std::string_view(wrapped->box) : std::string_view();
  return lines(
      "/v2", {machineId, deviceId, action, nonce, sessionKey, passwordKey, wrappedKey, wrappedBox});
}

std::string waitMessage(std::string_view machineId, std::string_view deviceId,
                        std::string_view nonce, int64_t waitSeconds) {
  return lines("-wait/v1", {machineId, deviceId, nonce, std::to_string(waitSeconds)});
}

std::string approvalMessage(std::string_view machineId, std::string_view deviceId,
                            const Approval& approval) {
  return lines("-approve/v1",
               {machineId, deviceId, approval.id, approval.nonce, approval.title, approval.detail});
}

std::string pairingMessage(std::string_view machineId, std::string_view deviceId,
                           std::string_view deviceName, std::string_view publicKey,
                           std::string_view passwordKey) {
  if (passwordKey.empty()) return lines("-pair/v1", {machineId, deviceId, deviceName, publicKey});
  return lines("-pair/v2", {machineId, deviceId, deviceName, publicKey, passwordKey});
}

std::string commandMessage(std::string_view machineId, const CommandRequest& request,
                           std::string_view sessionKey) {
  // setWait has its own text even when the request carries key material, so
  // a wait signature can never be replayed as an unlock and the reverse.
  if (request.action == action::setWait) {
    return waitMessage(machineId, request.deviceId, request.nonce, request.wait);
  }
  if (request.carriesPasswordKeys()) {
    return signedMessageV2(machineId, request.deviceId, request.action, request.nonce,
                           request.wrappedKey, sessionKey, request.passwordKey);
  }
  return signedMessageV1(machineId, request.deviceId, request.action, request.nonce);
}

Bytes pairingProof(std::string_view token, std::string_view machineId, std::string_view deviceId,
                   std::string_view deviceName, std::string_view publicKey,
                   std::string_view passwordKey) {
  return hmacSha256(token, pairingMessage(machineId, deviceId, deviceName, publicKey, passwordKey));
}

bool validPairingProof(std::string_view proof, std::string_view token, std::string_view machineId,
                       std::string_view deviceId, std::string_view deviceName,
                       std::string_view publicKey, std::string_view passwordKey) {
  auto got = base64Decode(proof);
  if (!got) return false;
  return constantTimeEqual(
      *got, pairingProof(token, machineId, deviceId, deviceName, publicKey, passwordKey));
}

namespace {

// The keys parsed most recently, newest first. Parsing a point sets up the
// curve's tables, which costs a good part of a signature check, and the
// agent checks the same few phones' keys on every command. Only public
// keys that parsed go in, so what it holds is nothing secret; it stays
// small, so a flood of unknown keys only pushes the phones' keys out.
class ParsedKeys {
 public:
  std::optional<EcKey> find(const Bytes& point) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(keys_.begin(), keys_.end(),
                           [&](const auto& entry) { return entry.first == point; });
    if (it == keys_.end()) return std::nullopt;
    std::rotate(keys_.begin(), it, it + 1);
    return keys_.front().second;
  }

  void add(const Bytes& point, const EcKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    if (keys_.size() >= kSize) keys_.pop_back();
    keys_.insert(keys_.begin(), {point, key});
  }

 private:
  static constexpr size_t kSize = 16;
  std::mutex mu_;
  std::vector<std::pair<Bytes, EcKey>> keys_;  // guarded by mu_
};

ParsedKeys& parsedKeys() {
  static ParsedKeys* keys = new ParsedKeys;  // never freed: used until exit
  return *keys;
}

}  // namespace

Result<EcKey> parsePublicKey(const Bytes& key) {
  if (std::optional<EcKey> known = parsedKeys().find(key)) return *known;
  auto parsed = EcKey::fromPublic(key);
  if (!parsed) return Error::make("invalid P-256 public key");
  parsedKeys().add(key, *parsed);
  return parsed;
}

Result<Bytes> parsePasswordKey(std::string_view text) {
  auto key = base64Decode(text);
  if (!key) return key.error();
  auto parsed = parsePublicKey(*key);
  if (!parsed) return parsed.error();
  return key;
}

bool validSignature(const EcKey& key, std::string_view text, std::string_view signature) {
  auto rs = base64Decode(signature);
  if (!rs || rs->size() != kSignatureSize) return false;
  return key.verify(text, *rs);
}

bool PairedDevice::validSignature(std::string_view text, std::string_view signature) const {
  auto key = parsePublicKey(publicKey);
  if (!key) return false;
  return qm::validSignature(*key, text, signature);
}

std::string keyFingerprint(const Bytes& key) {
  std::string hex = hexEncode(sha256(view(key)).data(), 6, /*upper=*/true);
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

std::string deviceIDHash(std::string_view deviceId) { return hexEncode(sha256(deviceId)); }

}  // namespace qm
