/*
 * Converts the records listed in QM_RECORDS to and from JSON, and holds the lookups on Approvers
 * and the link form of PairingInvite. Writing goes from toJSON through the record's ToValue to
 * compact text. Reading goes from fromJSON through parseWith to FromValue, which puts a Reader on
 * the object and lets the record's ReadFields fill the fields. The ToValue and ReadFields of a
 * record must use the same key names, because nothing else ties them together: a key that is never
 * read is ignored without an error.
 */
#include "core/protocol.h"

#include <boost/json.hpp>
#include <utility>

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
#define QM_DECLARE(T)                       \
  template <>                               \
  constexpr std::string_view kName<T> = #T; \
  value ToValue(const T& r);                \
  void ReadFields(json::Reader& in, T& r);
// This has to stay above the templates that follow. They call ToValue and ReadFields by plain
// name, and for functions in an unnamed namespace the compiler finds only the overloads declared
// before the template; argument-dependent lookup does not reach them. The kName specialisations
// likewise have to come before their first use.
QM_RECORDS(QM_DECLARE)
#undef QM_DECLARE

template <typename T>
Result<T> FromValue(const value& v) {
  // A key missing from the input leaves its field as set here, so a writer may leave out a value
  // only if the record also starts with that value.
  T r{};
  json::Reader in(v, kName<T>);
  ReadFields(in, r);
  // ReadFields returns nothing; its first failure is kept in the Reader, and the partly filled
  // record is dropped here.
  if (!in.status()) return in.status().error();
  return r;
}

// A nested record that is always present in its parent: a missing key or null
// reads as the empty record.
template <typename T>
void readRecord(json::Reader& in, std::string_view key, T& out) {
  // Reader::record fills an optional, so v stays empty when the key is missing or its record
  // fails, and out then keeps its value.
  std::optional<T> v;
  in.record(key, v, FromValue<T>);
  if (v) out = std::move(*v);
}

// FromValue reads the items one at a time, so a bad field is first reported under the item's own
// record name and then wrapped with the parent's, such as HelloResponse.approvals. The vector in
// out is replaced only after the whole list has been read.
template <typename T>
void readList(json::Reader& in, std::string_view key, std::vector<T>& out) {
  in.list(key, out, FromValue<T>);
}

template <typename T>
array listValue(const std::vector<T>& items) {
  array a;
  a.reserve(items.size());
  for (const T& item : items) a.emplace_back(ToValue(item));
  return a;
}

// Strings have no ToValue. This overload is chosen for them because a plain function wins over a
// template that matches equally well.
array listValue(const std::vector<std::string>& items) {
  array a;
  a.reserve(items.size());
  for (const std::string& item : items) a.emplace_back(item);
  return a;
}

// Writers for keys that are left out when they hold their empty value.
void putNonEmpty(object& o, std::string_view key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
void putTrue(object& o, std::string_view key, bool b) {
  if (b) o[key] = true;
}
void putNonZero(object& o, std::string_view key, int64_t n) {
  if (n != 0) o[key] = n;
}
// Writers for keys that are left out only when absent.
template <typename T>
void putPresent(object& o, std::string_view key, const std::optional<T>& v) {
  // Tests presence, not content: an optional that holds false or an empty string is still written,
  // so a locked of false stays apart from an unknown one.
  if (v) o[key] = *v;
}
// Wins over the template for Time, which has to go out as formatted text.
void putPresent(object& o, std::string_view key, const std::optional<Time>& t) {
  if (t) o[key] = json::timeValue(*t);
}
// Needs its own name because a template with these same parameters already exists as putPresent;
// only the conversion through ToValue differs.
template <typename T>
void putRecord(object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = ToValue(*v);
}

// --- Phone requests and answers ---------------------------------------------

value ToValue(const PairRequest& r) {
  // Keys come out in the order they are first assigned, so moving these lines changes the JSON
  // text, though not what ReadFields gets from it.
  object o;
  o["deviceId"] = r.deviceId;
  o["deviceName"] = r.deviceName;
  o["publicKey"] = r.publicKey;
  o["proof"] = r.proof;
  putNonEmpty(o, "passwordKey", r.passwordKey);
  return o;
}
// The order of these calls matters only for errors: with several bad fields, the one read first
// here is reported, wherever it stands in the text.
void ReadFields(json::Reader& in, PairRequest& r) {
  in.text("deviceId", r.deviceId)
      .text("deviceName", r.deviceName)
      .text("publicKey", r.publicKey)
      .text("proof", r.proof)
      .text("passwordKey", r.passwordKey);
}

value ToValue(const PairResponse& r) {
  object o;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  return o;
}
void ReadFields(json::Reader& in, PairResponse& r) {
  in.text("machineId", r.machineId).text("machineName", r.machineName);
}

value ToValue(const HelloRequest& r) {
  object o;
  o["deviceId"] = r.deviceId;
  putPresent(o, "pushToken", r.pushToken);
  putPresent(o, "cardId", r.cardId);
  return o;
}
void ReadFields(json::Reader& in, HelloRequest& r) {
  in.text("deviceId", r.deviceId).optText("pushToken", r.pushToken).optText("cardId", r.cardId);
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
  in.text("id", r.id)
      .text("title", r.title)
      .text("detail", r.detail)
      .text("nonce", r.nonce)
      .integer("expiresIn", r.expiresIn);
}

value ToValue(const SealedPasswordChallenge& r) {
  object o;
  o["sealKey"] = r.sealKey;
  o["sessionKey"] = r.sessionKey;
  return o;
}
void ReadFields(json::Reader& in, SealedPasswordChallenge& r) {
  in.text("sealKey", r.sealKey).text("sessionKey", r.sessionKey);
}

value ToValue(const HelloResponse& r) {
  object o;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  o["nonce"] = r.nonce;
  putPresent(o, "locked", r.locked);
  // An empty list is left out here, while Card writes its lists even when empty. A reader has to
  // treat a missing key as no approvals.
  if (!r.approvals.empty()) o["approvals"] = listValue(r.approvals);
  putTrue(o, "wantsPasswordKey", r.wantsPasswordKey);
  putRecord(o, "sealedPassword", r.sealedPassword);
  putNonZero(o, "approvalWait", r.approvalWait);
  return o;
}
void ReadFields(json::Reader& in, HelloResponse& r) {
  in.text("machineId", r.machineId)
      .text("machineName", r.machineName)
      .text("nonce", r.nonce)
      .optBool("locked", r.locked);
  // readList is a free function and breaks the chain, but the error state lives in the Reader, so
  // the calls after it still do nothing once an item has failed.
  readList(in, "approvals", r.approvals);
  in.boolean("wantsPasswordKey", r.wantsPasswordKey)
      .record("sealedPassword", r.sealedPassword, FromValue<SealedPasswordChallenge>)
      .integer("approvalWait", r.approvalWait);
}

value ToValue(const WrappedKey& r) {
  object o;
  o["key"] = r.key;
  o["box"] = r.box;
  return o;
}
void ReadFields(json::Reader& in, WrappedKey& r) { in.text("key", r.key).text("box", r.box); }

value ToValue(const CommandRequest& r) {
  object o;
  o["deviceId"] = r.deviceId;
  o["action"] = r.action;
  o["nonce"] = r.nonce;
  o["signature"] = r.signature;
  putNonEmpty(o, "approvalId", r.approvalId);
  putNonEmpty(o, "passwordKey", r.passwordKey);
  putRecord(o, "wrappedKey", r.wrappedKey);
  // Zero and a missing key mean the same to the reader, so a wait of 0 cannot be told from one
  // that was not sent.
  putNonZero(o, "wait", r.wait);
  return o;
}
void ReadFields(json::Reader& in, CommandRequest& r) {
  in.text("deviceId", r.deviceId)
      .text("action", r.action)
      .text("nonce", r.nonce)
      .text("signature", r.signature)
      .text("approvalId", r.approvalId)
      .text("passwordKey", r.passwordKey)
      .record("wrappedKey", r.wrappedKey, FromValue<WrappedKey>)
      .integer("wait", r.wait);
}

// Both flags are written even when false, unlike flags that go through putTrue, so the keys are
// present in each answer.
value ToValue(const CommandResponse& r) {
  object o;
  o["ok"] = r.ok;
  o["locked"] = r.locked;
  o["message"] = r.message;
  return o;
}
void ReadFields(json::Reader& in, CommandResponse& r) {
  in.boolean("ok", r.ok).boolean("locked", r.locked).text("message", r.message);
}

value ToValue(const ErrorResponse& r) {
  object o;
  o["error"] = r.error;
  return o;
}
void ReadFields(json::Reader& in, ErrorResponse& r) { in.text("error", r.error); }

// --- Relay frames -------------------------------------------------------------

value ToValue(const RelayRequest& r) {
  object o;
  o["id"] = r.id;
  o["path"] = r.path;
  // The body travels as a string, not as nested JSON: a body of {"a":1} is escaped on writing and
  // needs a parse of its own after this record has been read.
  o["body"] = r.body;
  return o;
}
void ReadFields(json::Reader& in, RelayRequest& r) {
  in.text("id", r.id).text("path", r.path).text("body", r.body);
}

value ToValue(const RelayResponse& r) {
  object o;
  o["id"] = r.id;
  o["status"] = r.status;
  o["body"] = r.body;
  return o;
}
void ReadFields(json::Reader& in, RelayResponse& r) {
  in.text("id", r.id).integer("status", r.status).text("body", r.body);
}

value ToValue(const Notify& r) {
  object o;
  o["machineName"] = r.machineName;
  // Written even when empty, as [], while an expiresIn of 0 is left out.
  o["pushTokens"] = listValue(r.pushTokens);
  putNonZero(o, "expiresIn", r.expiresIn);
  return o;
}
void ReadFields(json::Reader& in, Notify& r) {
  in.text("machineName", r.machineName)
      .textList("pushTokens", r.pushTokens)
      .integer("expiresIn", r.expiresIn);
}

value ToValue(const RelayNotification& r) {
  object o;
  o["notify"] = ToValue(r.notify);
  return o;
}
// Both {} and {"notify":null} are accepted and give the empty Notify; a notify that is not an
// object is an error.
void ReadFields(json::Reader& in, RelayNotification& r) { readRecord(in, "notify", r.notify); }

// Keys go out in alphabetical order here, while Approval starts with its id. Code that compares
// the text byte for byte depends on this order.
value ToValue(const CardWaiting& r) {
  object o;
  o["detail"] = r.detail;
  o["expiresIn"] = r.expiresIn;
  o["id"] = r.id;
  o["title"] = r.title;
  return o;
}
void ReadFields(json::Reader& in, CardWaiting& r) {
  in.text("detail", r.detail)
      .integer("expiresIn", r.expiresIn)
      .text("id", r.id)
      .text("title", r.title);
}

value ToValue(const Card& r) {
  object o;
  o["approvals"] = listValue(r.approvals);
  o["cards"] = listValue(r.cards);
  putPresent(o, "locked", r.locked);
  return o;
}
void ReadFields(json::Reader& in, Card& r) {
  readList(in, "approvals", r.approvals);
  in.textList("cards", r.cards).optBool("locked", r.locked);
}

value ToValue(const RelayCard& r) {
  object o;
  o["card"] = ToValue(r.card);
  return o;
}
void ReadFields(json::Reader& in, RelayCard& r) { readRecord(in, "card", r.card); }

// --- Pairing invite -------------------------------------------------------------

value ToValue(const PairingInvite& r) {
  object o;
  // Written even when 0, and a missing key also reads as 0, so the reader sees the same number in
  // both cases.
  o["v"] = r.v;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  o["platform"] = r.platform;
  o["relay"] = r.relay;
  o["token"] = r.token;
  putTrue(o, "wantsPasswordKey", r.wantsPasswordKey);
  return o;
}
void ReadFields(json::Reader& in, PairingInvite& r) {
  // An invite without a version reads as version 0, not as the current one,
  // so that the reader can tell it apart.
  r.v = 0;
  in.integer("v", r.v)
      .text("machineId", r.machineId)
      .text("machineName", r.machineName)
      .text("platform", r.platform)
      .text("relay", r.relay)
      .text("token", r.token)
      .boolean("wantsPasswordKey", r.wantsPasswordKey);
}

// --- Control socket -------------------------------------------------------------

value ToValue(const ControlRequest& r) {
  object o;
  o["command"] = r.command;
  putNonEmpty(o, "argument", r.argument);
  putRecord(o, "approval", r.approval);
  return o;
}
void ReadFields(json::Reader& in, ControlRequest& r) {
  in.text("command", r.command)
      .text("argument", r.argument)
      .record("approval", r.approval, FromValue<Approval>);
}

// pairedAt is written in any case, lastUsedAt only when set, and the two flags only when true. A
// device that was never used therefore has no lastUsedAt key rather than a null.
value ToValue(const deviceInfo& r) {
  object o;
  o["id"] = r.id;
  o["name"] = r.name;
  putNonEmpty(o, "key", r.key);
  o["pairedAt"] = json::timeValue(r.pairedAt);
  putPresent(o, "lastUsedAt", r.lastUsedAt);
  putTrue(o, "passwordSealed", r.passwordSealed);
  putTrue(o, "openedSealed", r.openedSealed);
  return o;
}
void ReadFields(json::Reader& in, deviceInfo& r) {
  in.text("id", r.id)
      .text("name", r.name)
      .text("key", r.key)
      .timeField("pairedAt", r.pairedAt)
      .optTime("lastUsedAt", r.lastUsedAt)
      .boolean("passwordSealed", r.passwordSealed)
      .boolean("openedSealed", r.openedSealed);
}

value ToValue(const statusInfo& r) {
  object o;
  o["machineName"] = r.machineName;
  o["machineId"] = r.machineId;
  o["relay"] = r.relay;
  o["relayStatus"] = r.relayStatus;
  o["screen"] = r.screen;
  putPresent(o, "locked", r.locked);
  putNonEmpty(o, "lockError", r.lockError);
  // These two flags are written as false too, while passwordInKeyring below appears only when
  // true; a reader must take its absence as false.
  o["passwordNeeded"] = r.passwordNeeded;
  o["passwordSaved"] = r.passwordSaved;
  putTrue(o, "passwordInKeyring", r.passwordInKeyring);
  o["pairing"] = r.pairing;
  // Readers of the status have always seen null for "no phone paired".
  o["devices"] = r.devices.empty() ? value(nullptr) : value(listValue(r.devices));
  if (r.approvalWait != 0) o["approvalWait"] = r.approvalWait;
  return o;
}
void ReadFields(json::Reader& in, statusInfo& r) {
  in.text("machineName", r.machineName)
      .text("machineId", r.machineId)
      .text("relay", r.relay)
      .text("relayStatus", r.relayStatus)
      .text("screen", r.screen)
      .optBool("locked", r.locked)
      .text("lockError", r.lockError)
      .boolean("passwordNeeded", r.passwordNeeded)
      .boolean("passwordSaved", r.passwordSaved)
      .boolean("passwordInKeyring", r.passwordInKeyring)
      .boolean("pairing", r.pairing);
  // The null that ToValue writes for an empty list counts as missing in Reader::field, so devices
  // simply stays empty and the pair of functions round-trips.
  readList(in, "devices", r.devices);
  in.integer("approvalWait", r.approvalWait);
}

// Leaves out whichever of id and idHash is empty, so the entries made by Approvers::hashed carry
// no id key at all. The public key is raw bytes in the record and base64 text in the JSON.
value ToValue(const Approver& r) {
  object o;
  putNonEmpty(o, "id", r.id);
  putNonEmpty(o, "idHash", r.idHash);
  o["name"] = r.name;
  o["publicKey"] = json::bytesValue(r.publicKey);
  putPresent(o, "pairedAt", r.pairedAt);
  return o;
}
void ReadFields(json::Reader& in, Approver& r) {
  in.text("id", r.id)
      .text("idHash", r.idHash)
      .text("name", r.name)
      .bytes("publicKey", r.publicKey)
      .optTime("pairedAt", r.pairedAt);
}

value ToValue(const Approvers& r) {
  object o;
  o["machineId"] = r.machineId;
  o["machineName"] = r.machineName;
  // No devices gives [] here, not the null that statusInfo writes under the same key.
  o["devices"] = listValue(r.devices);
  return o;
}
void ReadFields(json::Reader& in, Approvers& r) {
  in.text("machineId", r.machineId).text("machineName", r.machineName);
  readList(in, "devices", r.devices);
}

// expires is written in any case, so a response that has nothing to do with an invite still
// carries a time there. The other keys appear only when they are filled.
value ToValue(const ControlResponse& r) {
  object o;
  putNonEmpty(o, "error", r.error);
  putNonEmpty(o, "message", r.message);
  putNonEmpty(o, "invite", r.invite);
  o["expires"] = json::timeValue(r.expires);
  putRecord(o, "status", r.status);
  putRecord(o, "approvers", r.approvers);
  return o;
}
void ReadFields(json::Reader& in, ControlResponse& r) {
  in.text("error", r.error)
      .text("message", r.message)
      .text("invite", r.invite)
      .timeField("expires", r.expires)
      .record("status", r.status, FromValue<statusInfo>)
      .record("approvers", r.approvers, FromValue<Approvers>);
}

// Each key is optional, so a message with nothing set is written as {}. accepted has three states:
// absent, false and true, and a refusal of false is still written.
value ToValue(const CheckerMessage& r) {
  object o;
  putTrue(o, "waiting", r.waiting);
  putNonEmpty(o, "decision", r.decision);
  putNonEmpty(o, "deviceId", r.deviceId);
  putNonEmpty(o, "signature", r.signature);
  putPresent(o, "accepted", r.accepted);
  putNonEmpty(o, "error", r.error);
  putNonZero(o, "expiresIn", r.expiresIn);
  return o;
}
void ReadFields(json::Reader& in, CheckerMessage& r) {
  in.boolean("waiting", r.waiting)
      .text("decision", r.decision)
      .text("deviceId", r.deviceId)
      .text("signature", r.signature)
      .optBool("accepted", r.accepted)
      .text("error", r.error)
      .integer("expiresIn", r.expiresIn);
}

}  // namespace

// Gives each listed record its toJSON and fromJSON members. They sit outside the unnamed namespace
// because they define members of the qm types, while the helpers they call stay local.
#define QM_DEFINE(T)                                                      \
  std::string T::toJSON() const { return json::compact(ToValue(*this)); } \
  Result<T> T::fromJSON(std::string_view text) { return json::parseWith<T>(text, FromValue<T>); }
QM_RECORDS(QM_DEFINE)
#undef QM_DEFINE
#undef QM_RECORDS

std::string Approvers::toIndentedJSON() const { return json::indented(ToValue(*this)); }

namespace {

// The stored hash wins when both fields are filled; id is hashed only when idHash is empty.
// Lookups thus work the same on plain entries and on those from hashed().
std::string approverKey(const Approver& a) {
  return a.idHash.empty() ? deviceIDHash(a.id) : a.idHash;
}

}  // namespace

const Approver* Approvers::find(std::string_view deviceId) const {
  // An entry with neither id nor idHash has the hash of the empty string as its key, so without
  // this check an empty deviceId would match it.
  if (deviceId.empty()) return nullptr;
  return findKey(deviceIDHash(deviceId));
}

// Expects a hash in the form deviceIDHash produces, not a plain id. With duplicates the first
// entry in the list is returned. The pointer refers into devices and is no longer valid once that
// vector is changed or destroyed.
const Approver* Approvers::findKey(std::string_view hash) const {
  for (const Approver& a : devices) {
    if (approverKey(a) == hash) return &a;
  }
  return nullptr;
}

// Works on a copy, so the original keeps its ids. find gives the same matches on the copy, since
// it compares hashes either way.
Approvers Approvers::hashed() const {
  Approvers out = *this;
  for (Approver& a : out.devices) {
    // Must come before the id is cleared, because approverKey may need the id to compute the hash.
    a.idHash = approverKey(a);
    a.id.clear();
  }
  return out;
}

std::string PairingInvite::url() const {
  // The link holds the whole record, token included, as compact JSON in base64url, an alphabet
  // that needs no escaping for + or / in a URL.
  return std::string(kInvitePrefix) + base64URLEncode(toJSON());
}

Result<PairingInvite> PairingInvite::fromURL(std::string_view url) {
  // The prefix must match exactly, including letter case. This check also keeps the substr below
  // within range; a link that is only the prefix passes it and leaves an empty string to decode.
  if (!url.starts_with(kInvitePrefix)) {
    return Error::make("pairing link does not start with \"" + std::string(kInvitePrefix) + "\"");
  }
  auto data = base64URLDecode(url.substr(kInvitePrefix.size()));
  if (!data) return Error::wrap("pairing link is not valid base64url", data.error());
  // The decoded bytes go through the same reader as any other record. Only the JSON form is
  // checked here: an invite without a version comes back with v at 0 and no error, so telling
  // versions apart is up to the caller.
  auto invite = fromJSON(toString(*data));
  if (!invite) return Error::wrap("pairing link", invite.error());
  return invite;
}

}  // namespace qm
