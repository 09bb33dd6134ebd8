#include "core/protocol.h"

#include <utility>

#include <boost/json.hpp>

#include "base/encoding.h"
#include "core/json.h"
#include "core/signing.h"

namespace qm {

namespace {

using json::array;
using json::object;
using json::value;

// Every record, once, so that the per-record pieces below are declared and
// defined from one list and nested records can be used in any order.
#define QM_RECORDS(X)        \
  X(PairRequest)             \
  X(PairResponse)            \
  X(HelloRequest)            \
  X(Approval)                \
  X(SealedPasswordChallenge) \
  X(HelloResponse)           \
  X(WrappedKey)              \
  X(CommandRequest)          \
  X(CommandResponse)         \
  X(ErrorResponse)           \
  X(RelayRequest)            \
  X(RelayResponse)           \
  X(Notify)                  \
  X(RelayNotification)       \
  X(CardWaiting)             \
  X(Card)                    \
  X(RelayCard)               \
  X(PairingInvite)           \
  X(ControlRequest)          \
  X(deviceInfo)              \
  X(statusInfo)              \
  X(Approver)                \
  X(Approvers)               \
  X(ControlResponse)         \
  X(CheckerMessage)

// The record's name in error texts.
template <typename T>
constexpr std::string_view kName = "record";

// ToValue: the record's JSON object, keys in declaration order.
// ReadFields: the record's fields from a Reader on its object; the caller
// starts from a value-initialised record and checks the Reader's status.
#define QM_DECLARE(T)                                \
  template <>                                        \
  constexpr std::string_view kName<T> = #T;          \
  value ToValue(const T& r);                         \
  void ReadFields(json::Reader& in, T& r);
QM_RECORDS(QM_DECLARE)
#undef QM_DECLARE

template <typename T>
Result<T> FromValue(const value& v) {
  T r{};
  json::Reader in(v, kName<T>);
  ReadFields(in, r);
  if (!in.status()) return in.status().error();
  return r;
}

// A nested record that is always present in its parent: a missing key or null
// reads as the empty record.
template <typename T>
void ReadRecord(json::Reader& in, std::string_view key, T& out) {
  std::optional<T> v;
  in.Record(key, v, FromValue<T>);
  if (v) out = std::move(*v);
}

template <typename T>
void ReadList(json::Reader& in, std::string_view key, std::vector<T>& out) {
  in.List(key, out, FromValue<T>);
}

template <typename T>
array ListValue(const std::vector<T>& items) {
  array a;
  a.reserve(items.size());
  for (const T& item : items) a.emplace_back(ToValue(item));
  return a;
}

array ListValue(const std::vector<std::string>& items) {
  array a;
  a.reserve(items.size());
  for (const std::string& item : items) a.emplace_back(item);
  return a;
}

// Writers for keys that are left out when they hold their empty value.
void PutNonEmpty(object& o, std::string_view key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
void PutTrue(object& o, std::string_view key, bool b) {
  if (b) o[key] = true;
}
void PutNonZero(object& o, std::string_view key, int64_t n) {
  if (n != 0) o[key] = n;
}
// Writers for keys that are left out only when absent.
template <typename T>
void PutPresent(object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}
void PutPresent(object& o, std::string_view key, const std::optional<Time>& t) {
  if (t) o[key] = json::TimeValue(*t);
}
template <typename T>
void PutRecord(object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = ToValue(*v);
}

// --- Phone requests and answers ---------------------------------------------

value ToValue(const PairRequest& r) {
  object o;
  o["deviceId"] = r.deviceId;
  o["deviceName"] = r.deviceName;
  o["publicKey"] = r.publicKey;
  o["proof"] = r.proof;
  PutNonEmpty(o, "passwordKey", r.passwordKey);
  return o;
}
void ReadFields(json::Reader& in, PairRequest& r) {
  in.Text("deviceId", r.deviceId)
      .Text("deviceName", r.deviceName)
      .Text("publicKey", r.publicKey)
      .Text("proof", r.proof)
      .Text("passwordKey", r.passwordKey);
}

value ToValue(const PairResponse& r) {
  object o;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  return o;
}
void ReadFields(json::Reader& in, PairResponse& r) {
  in.Text("machineId", r.machineId).Text("machineName", r.machineName);
}

value ToValue(const HelloRequest& r) {
  object o;
  o["deviceId"] = r.deviceId;
  PutPresent(o, "pushToken", r.pushToken);
  PutPresent(o, "cardId", r.cardId);
  return o;
}
void ReadFields(json::Reader& in, HelloRequest& r) {
  in.Text("deviceId", r.deviceId).OptText("pushToken", r.pushToken).OptText("cardId", r.cardId);
}

value ToValue(const Approval& r) {
  object o;
  o["id"] = r.id;
  o["title"] = r.title;
  o["detail"] = r.detail;
  o["nonce"] = r.nonce;
  o["expiresIn"] = r.expiresIn;
  return o;
}
void ReadFields(json::Reader& in, Approval& r) {
  in.Text("id", r.id)
      .Text("title", r.title)
      .Text("detail", r.detail)
      .Text("nonce", r.nonce)
      .Int("expiresIn", r.expiresIn);
}

value ToValue(const SealedPasswordChallenge& r) {
  object o;
  o["sealKey"] = r.sealKey;
  o["sessionKey"] = r.sessionKey;
  return o;
}
void ReadFields(json::Reader& in, SealedPasswordChallenge& r) {
  in.Text("sealKey", r.sealKey).Text("sessionKey", r.sessionKey);
}

value ToValue(const HelloResponse& r) {
  object o;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  o["nonce"] = r.nonce;
  PutPresent(o, "locked", r.locked);
  if (!r.approvals.empty()) o["approvals"] = ListValue(r.approvals);
  PutTrue(o, "wantsPasswordKey", r.wantsPasswordKey);
  PutRecord(o, "sealedPassword", r.sealedPassword);
  PutNonZero(o, "approvalWait", r.approvalWait);
  return o;
}
void ReadFields(json::Reader& in, HelloResponse& r) {
  in.Text("machineId", r.machineId)
      .Text("machineName", r.machineName)
      .Text("nonce", r.nonce)
      .OptBool("locked", r.locked);
  ReadList(in, "approvals", r.approvals);
  in.Bool("wantsPasswordKey", r.wantsPasswordKey)
      .Record("sealedPassword", r.sealedPassword, FromValue<SealedPasswordChallenge>)
      .Int("approvalWait", r.approvalWait);
}

value ToValue(const WrappedKey& r) {
  object o;
  o["key"] = r.key;
  o["box"] = r.box;
  return o;
}
void ReadFields(json::Reader& in, WrappedKey& r) { in.Text("key", r.key).Text("box", r.box); }

value ToValue(const CommandRequest& r) {
  object o;
  o["deviceId"] = r.deviceId;
  o["action"] = r.action;
  o["nonce"] = r.nonce;
  o["signature"] = r.signature;
  PutNonEmpty(o, "approvalId", r.approvalId);
  PutNonEmpty(o, "passwordKey", r.passwordKey);
  PutRecord(o, "wrappedKey", r.wrappedKey);
  PutNonZero(o, "wait", r.wait);
  return o;
}
void ReadFields(json::Reader& in, CommandRequest& r) {
  in.Text("deviceId", r.deviceId)
      .Text("action", r.action)
      .Text("nonce", r.nonce)
      .Text("signature", r.signature)
      .Text("approvalId", r.approvalId)
      .Text("passwordKey", r.passwordKey)
      .Record("wrappedKey", r.wrappedKey, FromValue<WrappedKey>)
      .Int("wait", r.wait);
}

value ToValue(const CommandResponse& r) {
  object o;
  o["ok"] = r.ok;
  o["locked"] = r.locked;
  o["message"] = r.message;
  return o;
}
void ReadFields(json::Reader& in, CommandResponse& r) {
  in.Bool("ok", r.ok).Bool("locked", r.locked).Text("message", r.message);
}

value ToValue(const ErrorResponse& r) {
  object o;
  o["error"] = r.error;
  return o;
}
void ReadFields(json::Reader& in, ErrorResponse& r) { in.Text("error", r.error); }

// --- Relay frames -------------------------------------------------------------

value ToValue(const RelayRequest& r) {
  object o;
  o["id"] = r.id;
  o["path"] = r.path;
  o["body"] = r.body;
  return o;
}
void ReadFields(json::Reader& in, RelayRequest& r) {
  in.Text("id", r.id).Text("path", r.path).Text("body", r.body);
}

value ToValue(const RelayResponse& r) {
  object o;
  o["id"] = r.id;
  o["status"] = r.status;
  o["body"] = r.body;
  return o;
}
void ReadFields(json::Reader& in, RelayResponse& r) {
  in.Text("id", r.id).Int("status", r.status).Text("body", r.body);
}

value ToValue(const Notify& r) {
  object o;
  o["machineName"] = r.machineName;
  o["pushTokens"] = ListValue(r.pushTokens);
  PutNonZero(o, "expiresIn", r.expiresIn);
  return o;
}
void ReadFields(json::Reader& in, Notify& r) {
  in.Text("machineName", r.machineName)
      .TextList("pushTokens", r.pushTokens)
      .Int("expiresIn", r.expiresIn);
}

value ToValue(const RelayNotification& r) {
  object o;
  o["notify"] = ToValue(r.notify);
  return o;
}
void ReadFields(json::Reader& in, RelayNotification& r) { ReadRecord(in, "notify", r.notify); }

value ToValue(const CardWaiting& r) {
  object o;
  o["detail"] = r.detail;
  o["expiresIn"] = r.expiresIn;
  o["id"] = r.id;
  o["title"] = r.title;
  return o;
}
void ReadFields(json::Reader& in, CardWaiting& r) {
  in.Text("detail", r.detail).Int("expiresIn", r.expiresIn).Text("id", r.id).Text("title", r.title);
}

value ToValue(const Card& r) {
  object o;
  o["approvals"] = ListValue(r.approvals);
  o["cards"] = ListValue(r.cards);
  PutPresent(o, "locked", r.locked);
  return o;
}
void ReadFields(json::Reader& in, Card& r) {
  ReadList(in, "approvals", r.approvals);
  in.TextList("cards", r.cards).OptBool("locked", r.locked);
}

value ToValue(const RelayCard& r) {
  object o;
  o["card"] = ToValue(r.card);
  return o;
}
void ReadFields(json::Reader& in, RelayCard& r) { ReadRecord(in, "card", r.card); }

// --- Pairing invite -------------------------------------------------------------

value ToValue(const PairingInvite& r) {
  object o;
  o["v"] = r.v;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  o["platform"] = r.platform;
  o["relay"] = r.relay;
  o["token"] = r.token;
  PutTrue(o, "wantsPasswordKey", r.wantsPasswordKey);
  return o;
}
void ReadFields(json::Reader& in, PairingInvite& r) {
  // An invite without a version reads as version 0, not as the current one,
  // so that the reader can tell it apart.
  r.v = 0;
  in.Int("v", r.v)
      .Text("machineId", r.machineId)
      .Text("machineName", r.machineName)
      .Text("platform", r.platform)
      .Text("relay", r.relay)
      .Text("token", r.token)
      .Bool("wantsPasswordKey", r.wantsPasswordKey);
}

// --- Control socket -------------------------------------------------------------

value ToValue(const ControlRequest& r) {
  object o;
  o["command"] = r.command;
  PutNonEmpty(o, "argument", r.argument);
  PutRecord(o, "approval", r.approval);
  return o;
}
void ReadFields(json::Reader& in, ControlRequest& r) {
  in.Text("command", r.command)
      .Text("argument", r.argument)
      .Record("approval", r.approval, FromValue<Approval>);
}

value ToValue(const deviceInfo& r) {
  object o;
  o["id"] = r.id;
  o["name"] = r.name;
  PutNonEmpty(o, "key", r.key);
  o["pairedAt"] = json::TimeValue(r.pairedAt);
  PutPresent(o, "lastUsedAt", r.lastUsedAt);
  PutTrue(o, "passwordSealed", r.passwordSealed);
  PutTrue(o, "openedSealed", r.openedSealed);
  return o;
}
void ReadFields(json::Reader& in, deviceInfo& r) {
  in.Text("id", r.id)
      .Text("name", r.name)
      .Text("key", r.key)
      .TimeField("pairedAt", r.pairedAt)
      .OptTime("lastUsedAt", r.lastUsedAt)
      .Bool("passwordSealed", r.passwordSealed)
      .Bool("openedSealed", r.openedSealed);
}

value ToValue(const statusInfo& r) {
  object o;
  o["machineName"] = r.machineName;
  o["machineId"] = r.machineId;
  o["relay"] = r.relay;
  o["relayStatus"] = r.relayStatus;
  o["screen"] = r.screen;
  PutPresent(o, "locked", r.locked);
  PutNonEmpty(o, "lockError", r.lockError);
  o["passwordNeeded"] = r.passwordNeeded;
  o["passwordSaved"] = r.passwordSaved;
  PutTrue(o, "passwordInKeyring", r.passwordInKeyring);
  o["pairing"] = r.pairing;
  // Readers of the status have always seen null for "no phone paired".
  o["devices"] = r.devices.empty() ? value(nullptr) : value(ListValue(r.devices));
  return o;
}
void ReadFields(json::Reader& in, statusInfo& r) {
  in.Text("machineName", r.machineName)
      .Text("machineId", r.machineId)
      .Text("relay", r.relay)
      .Text("relayStatus", r.relayStatus)
      .Text("screen", r.screen)
      .OptBool("locked", r.locked)
      .Text("lockError", r.lockError)
      .Bool("passwordNeeded", r.passwordNeeded)
      .Bool("passwordSaved", r.passwordSaved)
      .Bool("passwordInKeyring", r.passwordInKeyring)
      .Bool("pairing", r.pairing);
  ReadList(in, "devices", r.devices);
}

value ToValue(const Approver& r) {
  object o;
  PutNonEmpty(o, "id", r.id);
  PutNonEmpty(o, "idHash", r.idHash);
  o["name"] = r.name;
  o["publicKey"] = json::BytesValue(r.publicKey);
  PutPresent(o, "pairedAt", r.pairedAt);
  return o;
}
void ReadFields(json::Reader& in, Approver& r) {
  in.Text("id", r.id)
      .Text("idHash", r.idHash)
      .Text("name", r.name)
      .Bytes("publicKey", r.publicKey)
      .OptTime("pairedAt", r.pairedAt);
}

value ToValue(const Approvers& r) {
  object o;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  o["devices"] = ListValue(r.devices);
  return o;
}
void ReadFields(json::Reader& in, Approvers& r) {
  in.Text("machineId", r.machineId).Text("machineName", r.machineName);
  ReadList(in, "devices", r.devices);
}

value ToValue(const ControlResponse& r) {
  object o;
  PutNonEmpty(o, "error", r.error);
  PutNonEmpty(o, "message", r.message);
  PutNonEmpty(o, "invite", r.invite);
  o["expires"] = json::TimeValue(r.expires);
  PutRecord(o, "status", r.status);
  PutRecord(o, "approvers", r.approvers);
  return o;
}
void ReadFields(json::Reader& in, ControlResponse& r) {
  in.Text("error", r.error)
      .Text("message", r.message)
      .Text("invite", r.invite)
      .TimeField("expires", r.expires)
      .Record("status", r.status, FromValue<statusInfo>)
      .Record("approvers", r.approvers, FromValue<Approvers>);
}

value ToValue(const CheckerMessage& r) {
  object o;
  PutTrue(o, "waiting", r.waiting);
  PutNonEmpty(o, "decision", r.decision);
  PutNonEmpty(o, "deviceId", r.deviceId);
  PutNonEmpty(o, "signature", r.signature);
  PutPresent(o, "accepted", r.accepted);
  PutNonEmpty(o, "error", r.error);
  PutNonZero(o, "expiresIn", r.expiresIn);
  return o;
}
void ReadFields(json::Reader& in, CheckerMessage& r) {
  in.Bool("waiting", r.waiting)
      .Text("decision", r.decision)
      .Text("deviceId", r.deviceId)
      .Text("signature", r.signature)
      .OptBool("accepted", r.accepted)
      .Text("error", r.error)
      .Int("expiresIn", r.expiresIn);
}

}  // namespace

#define QM_DEFINE(T)                                                 \
  std::string T::ToJSON() const { return json::Compact(ToValue(*this)); } \
  Result<T> T::FromJSON(std::string_view text) {                     \
    return json::ParseWith<T>(text, FromValue<T>);                   \
  }
QM_RECORDS(QM_DEFINE)
#undef QM_DEFINE
#undef QM_RECORDS

std::string Approvers::ToIndentedJSON() const { return json::Indented(ToValue(*this)); }

namespace {

std::string ApproverKey(const Approver& a) {
  return a.idHash.empty() ? deviceIDHash(a.id) : a.idHash;
}

}  // namespace

const Approver* Approvers::find(std::string_view deviceId) const {
  if (deviceId.empty()) return nullptr;
  return findKey(deviceIDHash(deviceId));
}

const Approver* Approvers::findKey(std::string_view hash) const {
  for (const Approver& a : devices) {
    if (ApproverKey(a) == hash) return &a;
  }
  return nullptr;
}

Approvers Approvers::hashed() const {
  Approvers out = *this;
  for (Approver& a : out.devices) {
    a.idHash = ApproverKey(a);
    a.id.clear();
  }
  return out;
}

std::string PairingInvite::URL() const {
  return std::string(kInvitePrefix) + Base64URLEncode(ToJSON());
}

Result<PairingInvite> PairingInvite::FromURL(std::string_view url) {
  if (!url.starts_with(kInvitePrefix)) {
    return Error::New("pairing link does not start with \"" + std::string(kInvitePrefix) + "\"");
  }
  auto data = Base64URLDecode(url.substr(kInvitePrefix.size()));
  if (!data) return Error::Wrap("pairing link is not valid base64url", data.error());
  auto invite = FromJSON(ToString(*data));
  if (!invite) return Error::Wrap("pairing link", invite.error());
  return invite;
}

}  // namespace qm
