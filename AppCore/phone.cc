/*
 * Builds the phone's half of the protocol: it turns invite text into a PairingInvite and produces
 * the pair, hello and command requests. A Phone holds its keys from construction and its request
 * methods are const, so the nonces come from the caller through a HelloResponse or an Approval.
 * Command fields are filled first and signed last, because the signature covers them. sign() picks
 * the text to sign from the request's own fields, while approvals have a text of their own.
 */
#include "AppCore/phone.h"

#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "core/seal.h"
#include "core/signing.h"

namespace qm::phone {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only and does not depend on the locale, which is enough for URL schemes.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The scheme of an absolute URL ("quillmoor" of "quillmoor://pair?d=..."),
// or nullopt when the text does not start with one.
std::optional<std::string_view> scheme(std::string_view text) {
  size_t colon = text.find(':');
  // The base64url alphabet has no colon, so a bare payload has no scheme and readInvite takes it
  // whole.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return text.substr(0, colon);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plus sign stays a plus sign instead of becoming a space, so a payload in standard base64
// survives the query. For example "%2Bx" gives "+x", while "%4" and "%zz" are errors.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: for "%41" at index 0 the last one read is index 2,
    // with a size of 3.
    if (i + 2 >= s.size()) return Error::make("bad percent escape");
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::make("bad percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The value of the query item `name` of a URL, percent-decoded; nullopt when
// the item is missing or has no value.
std::optional<std::string> queryItem(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  // The fragment is cut off first, otherwise it would become part of the last item's value.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = item.find('=');
    // When there is no "=", eq is npos and substr takes the whole item as the name.
    auto itemName = percentDecode(item.substr(0, eq));
    // An item whose name does not decode is passed over like one with another name. The first
    // match ends the search, even if it has no value or a bad one.
    if (!itemName || *itemName != name) continue;
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = percentDecode(item.substr(eq + 1));
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

bool isHex(char c, bool upperToo) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperToo && c >= 'A' && c <= 'F');
}

}  // namespace

// Takes the payload from the link or the bare text, brings it to padded standard base64, decodes
// it and parses the JSON. The version is checked last, so a well-formed invite of another version
// gets an error naming both versions rather than a general refusal.
Result<PairingInvite> readInvite(std::string_view text) {
  const Error notInvite = Error::make("not a pairing invite");
  text = trimSpace(text);
  std::string payload;
  // Text with another scheme goes to the else branch whole; its colon is not a base64 character,
  // so it fails at decoding.
  if (auto found = scheme(text); found && equalFold(*found, kURLScheme)) {
    auto d = queryItem(text, "d");
    if (!d) return notInvite;
    payload = std::move(*d);
  } else {
    payload = std::string(text);
  }
  // Maps the URL-safe alphabet to the standard one, then pads to a multiple of four: 22 characters
  // get "==" and become 24. A payload that is already padded is left as it is.
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  auto data = base64Decode(payload);
  if (!data)
    return Error::withCause("not a pairing invite: the payload is not base64", data.error());
  auto invite = PairingInvite::fromJSON(toString(*data));
  if (!invite) return Error::wrap("not a pairing invite", invite.error());
  if (invite->v != kProtocolVersion) {
    return Error::make("the pairing invite is for protocol version " + std::to_string(invite->v) +
                       ", not " + std::to_string(kProtocolVersion));
  }
  return invite;
}

std::string cardIdOf(std::string_view secret) { return hexEncode(sha256(secret)); }

bool validPushToken(std::string_view token) {
  if (token.size() < 64 || token.size() > 200) return false;
  for (char c : token) {
    if (!isHex(c, true)) return false;
  }
  return true;
}

// Upper case is refused here, unlike in validPushToken, so an id has one spelling: the one
// cardIdOf produces.
bool validCardId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!isHex(c, false)) return false;
  }
  return true;
}

// The two keys are generated separately, so signing and key agreement do not share one. If either
// generation fails, its error is returned and no Phone is made.
Result<Phone> Phone::create(std::string deviceId, std::string deviceName, bool withPasswordKey) {
  auto signing = EcKey::generate();
  if (!signing) return signing.error();
  std::optional<EcKey> password;
  if (withPasswordKey) {
    auto key = EcKey::generate();
    if (!key) return key.error();
    password = std::move(*key);
  }
  return Phone(std::move(deviceId), std::move(deviceName), std::move(*signing),
               std::move(password));
}

Phone::Phone(std::string deviceId, std::string deviceName, EcKey signingKey,
             std::optional<EcKey> passwordKey)
    : deviceId_(std::move(deviceId)),
      deviceName_(std::move(deviceName)),
      signingKey_(std::move(signingKey)),
      passwordKey_(std::move(passwordKey)) {
  // Caught at construction, since a key with only its public half would otherwise fail later, when
  // signing or wrapping.
  if (!signingKey_.hasPrivate() || (passwordKey_ && !passwordKey_->hasPrivate())) {
    fatal("a phone needs the private halves of its keys");
  }
}

Bytes Phone::passwordPublicKey() const {
  return passwordKey_ ? passwordKey_->publicBytes() : Bytes();
}

std::string Phone::passwordKeyText() const {
  return passwordKey_ ? base64Encode(passwordKey_->publicBytes()) : std::string();
}

PairRequest Phone::pairRequest(const PairingInvite& invite) const {
  PairRequest r;
  r.deviceId = deviceId_;
  r.deviceName = deviceName_;
  r.publicKey = base64Encode(publicKey());
  // A Mac keeps the password itself and takes no password key: its pairing
  // is always proven with the v1 text.
  if (invite.wantsPasswordKey && invite.platform != kMacPlatform) r.passwordKey = passwordKeyText();
  // The proof covers the base64 texts as they are sent, not the raw key bytes, so both key fields
  // must be set before this line.
  r.proof = base64Encode(pairingProof(invite.token, invite.machineId, r.deviceId, r.deviceName,
                                      r.publicKey, r.passwordKey));
  return r;
}

HelloRequest Phone::hello(std::optional<std::string> pushToken,
                          std::optional<std::string> cardId) const {
  HelloRequest r;
  r.deviceId = deviceId_;
  r.pushToken = std::move(pushToken);
  r.cardId = std::move(cardId);
  return r;
}

Result<CommandRequest> Phone::command(std::string_view action, const HelloResponse& hello) const {
  CommandRequest r;
  r.deviceId = deviceId_;
  r.action = std::string(action);
  r.nonce = hello.nonce;
  std::string sessionKey;
  // The session key is kept as the text received because the signed message takes it in that form;
  // the decoded bytes are used only for wrapping.
  if (hello.sealedPassword) sessionKey = hello.sealedPassword->sessionKey;
  if (passwordKey_ && hello.sealedPassword) {
    auto sealKey = base64Decode(hello.sealedPassword->sealKey);
    if (!sealKey) return Error::wrap("the computer's seal key", sealKey.error());
    auto session = base64Decode(hello.sealedPassword->sessionKey);
    if (!session) return Error::wrap("the computer's session key", session.error());
    // The wrapping takes in the machine id, the device id and the nonce, so the result belongs to
    // this one hello.
    auto wrapped =
        wrapSealKey(*passwordKey_, *sealKey, *session, hello.machineId, deviceId_, hello.nonce);
    if (!wrapped) return wrapped.error();
    r.wrappedKey = std::move(*wrapped);
  }
  if (passwordKey_ && hello.wantsPasswordKey) r.passwordKey = passwordKeyText();
  // Signing comes after the key fields are set, because they decide between the v1 and v2 text. A
  // phone without a password key ends up with v1 even if the computer sent a sealed password.
  if (Status s = sign(hello.machineId, r, sessionKey); !s) return s.error();
  return r;
}

Result<CommandRequest> Phone::setWait(int64_t seconds, const HelloResponse& hello) const {
  CommandRequest r;
  r.deviceId = deviceId_;
  r.action = std::string(action::setWait);
  r.nonce = hello.nonce;
  r.wait = seconds;
  // The wait text has no place for a session key, so an empty one is passed.
  if (Status s = sign(hello.machineId, r, ""); !s) return s.error();
  return r;
}

Result<CommandRequest> Phone::approve(std::string_view machineId, const Approval& approval) const {
  CommandRequest r;
  r.deviceId = deviceId_;
  r.action = std::string(action::approve);
  // The nonce is the approval's own, not that of a hello.
  r.nonce = approval.nonce;
  r.approvalId = approval.id;
  // Signed directly over the approval text: sign() would choose the v1 text for this action.
  auto signature = signText(approvalMessage(machineId, deviceId_, approval));
  if (!signature) return signature.error();
  r.signature = std::move(*signature);
  return r;
}

CommandRequest Phone::deny(const Approval& approval) const {
  CommandRequest r;
  r.deviceId = deviceId_;
  r.action = std::string(action::deny);
  r.nonce = approval.nonce;
  r.approvalId = approval.id;
  return r;
}

Status Phone::sign(std::string_view machineId, CommandRequest& request,
                   std::string_view sessionKey) const {
  std::string text;
  // The action is tested before the key fields, so a setWait request gets the wait text whatever
  // else it carries.
  if (request.action == action::setWait) {
    text = waitMessage(machineId, request.deviceId, request.nonce, request.wait);
  } else if (!request.passwordKey.empty() || request.wrappedKey) {
    text = signedMessageV2(machineId, request.deviceId, request.action, request.nonce,
                           request.wrappedKey, sessionKey, request.passwordKey);
  } else {
    text = signedMessageV1(machineId, request.deviceId, request.action, request.nonce);
  }
  // On failure the request keeps the signature it had.
  auto signature = signText(text);
  if (!signature) return signature.error();
  request.signature = std::move(*signature);
  return ok();
}

Result<std::string> Phone::signText(std::string_view text) const {
  auto rs = signingKey_.sign(text);
  if (!rs) return rs.error();
  return base64Encode(*rs);
}

}  // namespace qm::phone
