/*
 * Sends the phone's requests to a computer through its relay and turns the answers into typed
 * results. Each call builds a JSON body, post() forms the address and hands it to the transport,
 * and decodeAnswer() judges the status and the body. Failures leave as Errors of type clientError,
 * which ClientError::from() turns back into a case. pair() and hello() also check that the machine
 * id in the answer is the expected one. Nonces and signatures are supplied by the caller, who must
 * obtain a nonce before sending a command.
 */
#include "AppCore/relay_client.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <utility>

#include "base/brand.h"
#include "base/encoding.h"
#include "core/signing.h"
#include "net/http.h"

namespace qm::phone {

const ErrorType clientError{"clientError"};

namespace {

// These codes share the error's code field with HTTP statuses, which have three digits, so the
// small values do not collide. toError() and from() must use the same mapping.
constexpr int kUnreachableCode = 1;
constexpr int kWrongMachineCode = 2;
constexpr int kInvalidResponseCode = 3;

namespace json = boost::json;

// Keys that must be present with a value of their type; FromJSON takes
// missing keys as empty, which an answer from the computer may not do.
bool hasText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string();
}
bool hasBool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool();
}
bool hasInt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // The parser stores an integer as unsigned only when it is too large for int64, so both kinds
  // count. A number written as 30.0 is a double and is refused.
  return v != nullptr && (v->is_int64() || v->is_uint64());
}

std::optional<json::object> objectOf(const std::string& body) {
  boost::system::error_code ec;
  // Passing an error code makes malformed text an ordinary failure instead of an exception.
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The pointer is not read; its type lets decodeAnswer choose the overload for the answer it
// expects.
bool complete(const json::object& o, const PairResponse*) {
  return hasText(o, "machineId") && hasText(o, "machineName");
}
bool complete(const json::object& o, const HelloResponse*) {
  if (!hasText(o, "machineId") || !hasText(o, "machineName") || !hasText(o, "nonce")) return false;
  // Approvals may be missing or null, but one incomplete entry makes the whole hello invalid. The
  // sealed password below is treated the same way.
  if (const json::value* a = o.if_contains("approvals"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return false;
    for (const json::value& item : a->as_array()) {
      if (!item.is_object()) return false;
      const json::object& ao = item.as_object();
      if (!hasText(ao, "id") || !hasText(ao, "title") || !hasText(ao, "detail") ||
          !hasText(ao, "nonce") || !hasInt(ao, "expiresIn")) {
        return false;
      }
    }
  }
  if (const json::value* s = o.if_contains("sealedPassword"); s != nullptr && !s->is_null()) {
    if (!s->is_object() || !hasText(s->as_object(), "sealKey") ||
        !hasText(s->as_object(), "sessionKey")) {
      return false;
    }
  }
  return true;
}
bool complete(const json::object& o, const CommandResponse*) {
  return hasBool(o, "ok") && hasBool(o, "locked") && hasText(o, "message");
}

// The 2xx body as T, or invalidResponse; any other status is a server error.
template <typename T>
Result<T> decodeAnswer(const Answer& a) {
  if (a.status < 200 || a.status > 299) {
    // The fallback text is replaced when the body is an object with a string "error". A 503 with
    // {"error":"offline"} gives "offline"; a 503 with an HTML body gives "The relay answered with
    // HTTP 503."
    std::string message = "The relay answered with HTTP " + std::to_string(a.status) + ".";
    if (std::optional<json::object> o = objectOf(a.body); o && hasText(*o, "error")) {
      message = std::string(o->at("error").as_string());
    }
    return Unexpected(ClientError::server(a.status, std::move(message)).toError());
  }
  std::optional<json::object> o = objectOf(a.body);
  // The presence check runs before fromJSON, which would take a missing field as empty and so let
  // an incomplete answer through.
  if (!o || !complete(*o, static_cast<const T*>(nullptr))) {
    return Unexpected(ClientError::invalidResponse().toError());
  }
  Result<T> r = T::fromJSON(a.body);
  if (!r) return Unexpected(ClientError::invalidResponse().toError());
  return r;
}

}  // namespace

ClientError ClientError::server(int status, std::string message) {
  return ClientError{Case::kServer, status, std::move(message)};
}
ClientError ClientError::unreachable() {
  return ClientError{
      Case::kUnreachable, 0,
      "Can't reach the " + std::string(Brand::name) + " relay. Check your internet connection."};
}
ClientError ClientError::wrongMachine() {
  return ClientError{Case::kWrongMachine, 0,
                     "A different computer answered. Pair this iPhone again."};
}
ClientError ClientError::invalidResponse() {
  return ClientError{Case::kInvalidResponse, 0, "Your computer sent an unexpected response."};
}

Error ClientError::toError() const {
  switch (kind) {
    case Case::kServer:
      // The HTTP status itself becomes the code, so from() can restore both status and message.
      return Error::typed(clientError, message, status);
    case Case::kUnreachable:
      return Error::typed(clientError, message, kUnreachableCode);
    case Case::kWrongMachine:
      return Error::typed(clientError, message, kWrongMachineCode);
    case Case::kInvalidResponse:
      return Error::typed(clientError, message, kInvalidResponseCode);
  }
  // Reached only if kind holds a value outside the enumeration.
  fatal("ClientError: unknown case");
}

// The inverse of toError: codes 1 to 3 select the fixed cases, and other codes are read as a
// server status, so 404 comes back as server(404, message). An error without a clientError gives
// nullopt.
std::optional<ClientError> ClientError::from(const Error& e) {
  std::optional<Error> f = e.find(clientError);
  if (!f) return std::nullopt;
  switch (f->code()) {
    case kUnreachableCode:
      return unreachable();
    case kWrongMachineCode:
      return wrongMachine();
    case kInvalidResponseCode:
      return invalidResponse();
    default:
      return server(f->code(), f->message());
  }
}

bool ClientError::operator==(const ClientError& other) const {
  if (kind != other.kind) return false;
  // Outside the server case the factories set a fixed status and message, so the kind alone
  // decides.
  return kind != Case::kServer || (status == other.status && message == other.message);
}

Result<Answer> postHTTP(const Outgoing& request) {
  // One client for the process: the system's trust store is loaded once.
  static const HttpClient client;
  HttpRequest req;
  req.url = request.url;
  req.body = request.body;
  req.headers = {{"Cache-Control", "no-cache"}};
  // The timeout is a number of seconds and may have a fraction, hence the step through
  // duration<double>.
  req.timeout =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(request.timeout));
  Result<HttpAnswer> answer = client.send(req);
  if (!answer) return Unexpected(answer.error());
  // The status is passed on without judgement; decodeAnswer decides what counts as success.
  return Answer{answer->status, std::move(answer->body)};
}

RelayClient::RelayClient(std::string relay, std::string machineId, Transport transport)
    : relay_(std::move(relay)),
      machineId_(std::move(machineId)),
      transport_(std::move(transport)) {}

RelayClient::RelayClient(const PairingInvite& invite, Transport transport)
    : RelayClient(invite.relay, invite.machineId, std::move(transport)) {}

// Posts to <relay>/v1/m/<machine id>/<endpoint> and returns the answer whatever its status. A
// relay text that is not an absolute URL is reported as unreachable, without calling the
// transport.
Result<Answer> RelayClient::post(const std::string& endpoint, const std::string& body,
                                 double timeout) const {
  auto u = boost::urls::parse_absolute_uri(relay_);
  if (!u) return Unexpected(ClientError::unreachable().toError());
  boost::urls::url url(*u);
  // Path components under whatever path the relay URL already has.
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back("v1");
  segments.push_back("m");
  // Adding the id as a segment lets the URL library escape it, so a slash inside it cannot start a
  // new path component.
  segments.push_back(machineId_);
  segments.push_back(endpoint);
  Result<Answer> a = transport_(Outgoing{std::string(url.buffer()), body, timeout});
  // Whatever the transport reports, callers see the unreachable case: the typed error is attached
  // as the cause, where from() looks for it.
  if (!a)
    return Unexpected(
        Error::withCause(ClientError::unreachable().message, ClientError::unreachable().toError()));
  return a;
}

Result<PairResponse> RelayClient::pair(const PairingInvite& invite, const std::string& deviceId,
                                       const std::string& deviceName, const Bytes& publicKey,
                                       const std::optional<Bytes>& passwordKey) const {
  PairRequest req;
  req.deviceId = deviceId;
  req.deviceName = deviceName;
  req.publicKey = base64Encode(publicKey);
  // A missing key and an empty one give the same text here and therefore the same proof; only the
  // body below tells them apart.
  std::string passwordKeyText = passwordKey ? base64Encode(*passwordKey) : "";
  req.proof = base64Encode(pairingProof(invite.token, invite.machineId, deviceId, deviceName,
                                        req.publicKey, passwordKeyText));
  req.passwordKey = passwordKeyText;
  std::string body = req.toJSON();
  if (passwordKey && passwordKey->empty()) {
    // An offered but empty key still goes out, as an empty string.
    if (auto o = objectOf(body)) {
      (*o)["passwordKey"] = "";
      body = json::serialize(*o);
    }
  }
  Result<Answer> a = post("pair", body, helloTimeout);
  if (!a) return Unexpected(a.error());
  Result<PairResponse> r = decodeAnswer<PairResponse>(*a);
  // Compared with the id this client was built for, which is also the one in the request's
  // address.
  if (r && r->machineId != machineId_) return Unexpected(ClientError::wrongMachine().toError());
  return r;
}

Result<HelloResponse> RelayClient::hello(const std::string& deviceId,
                                         const std::optional<std::string>& pushToken,
                                         const std::optional<std::string>& cardId) const {
  HelloRequest req{deviceId, pushToken, cardId};
  Result<Answer> a = post("hello", req.toJSON(), helloTimeout);
  if (!a) return Unexpected(a.error());
  Result<HelloResponse> r = decodeAnswer<HelloResponse>(*a);
  // Checked before the caller gets the nonce, so no command is signed for a computer other than
  // the one paired.
  if (r && r->machineId != machineId_) return Unexpected(ClientError::wrongMachine().toError());
  return r;
}

// Sends the request as it stands, so it must already be signed. The answer is checked for its
// fields only, because a command response is not required to name its machine.
Result<CommandResponse> RelayClient::send(const CommandRequest& request, double timeout) const {
  Result<Answer> a = post("command", request.toJSON(), timeout);
  if (!a) return Unexpected(a.error());
  return decodeAnswer<CommandResponse>(*a);
}

// Only assembles the request: the signature must have been made over these same values, including
// the key arguments. The password key is already base64 text here, while pair() takes raw bytes.
Result<CommandResponse> RelayClient::command(const std::string& action, const std::string& nonce,
                                             const Bytes& signature, const std::string& deviceId,
                                             const std::optional<std::string>& passwordKey,
                                             const std::optional<WrappedKey>& wrappedKey) const {
  CommandRequest req;
  req.deviceId = deviceId;
  req.action = action;
  req.nonce = nonce;
  req.signature = base64Encode(signature);
  req.passwordKey = passwordKey.value_or("");
  req.wrappedKey = wrappedKey;
  return send(req, commandTimeout);
}

Result<CommandResponse> RelayClient::setWait(int64_t seconds, const std::string& nonce,
                                             const Bytes& signature,
                                             const std::string& deviceId) const {
  CommandRequest req;
  req.deviceId = deviceId;
  req.action = "setWait";
  req.nonce = nonce;
  req.signature = base64Encode(signature);
  req.wait = seconds;
  // Uses the hello timeout, whereas the other commands get commandTimeout.
  return send(req, helloTimeout);
}

Result<CommandResponse> RelayClient::approve(const Approval& approval, const Bytes& signature,
                                             const std::string& deviceId) const {
  CommandRequest req;
  req.deviceId = deviceId;
  req.action = "approve";
  // The approval's own nonce must be the one covered by the signature.
  req.nonce = approval.nonce;
  req.signature = base64Encode(signature);
  req.approvalId = approval.id;
  return send(req, commandTimeout);
}

Result<CommandResponse> RelayClient::deny(const Approval& approval,
                                          const std::string& deviceId) const {
  CommandRequest req;
  req.deviceId = deviceId;
  req.action = "deny";
  req.nonce = approval.nonce;
  req.approvalId = approval.id;
  // No signature is set, as a denial goes out unsigned.
  return send(req, commandTimeout);
}

}  // namespace qm::phone
