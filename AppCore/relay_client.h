// The phone's half of the conversation with a computer: pairing, hello and
// commands posted to the relay, which hands each to the computer's agent and
// carries its answer back. Holds no state between calls; copies share the
// transport.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "core/protocol.h"

namespace qm::phone {

// The family of every error a RelayClient returns. The code says which case:
// 1 unreachable, 2 wrongMachine, 3 invalidResponse, and for a server error
// the HTTP status itself (never below 100, so the two never overlap).
extern const ErrorType clientError;

// One client error, decoded from (or encoded into) an Error of clientError.
struct ClientError {
  enum class Case { kServer, kUnreachable, kWrongMachine, kInvalidResponse };
  Case kind = Case::kUnreachable;
  int status = 0;       // kServer only
  std::string message;  // the text shown to the user

  static ClientError server(int status, std::string message);
  static ClientError unreachable();
  static ClientError wrongMachine();
  static ClientError invalidResponse();

  Error toError() const;
  // The first clientError in `e`'s chain, or nullopt.
  static std::optional<ClientError> from(const Error& e);
  // Same case and, for kServer, the same status and message.
  bool operator==(const ClientError& other) const;
};

// One request as it goes on the wire.
struct Outgoing {
  std::string url;     // absolute http:// or https:// URL
  std::string body;    // JSON
  double timeout = 0;  // seconds, for the whole exchange
};

// One HTTP answer.
struct Answer {
  int status = 0;
  std::string body;
};

// Posts `request` with Content-Type application/json; any transport failure
// (resolution, connection, TLS, time-out) is an error, an HTTP answer of any
// status is a value.
using Transport = std::function<Result<Answer>(const Outgoing& request)>;

// The transport of net/http.h: plain TCP for http://, and TLS checked
// against the system's trust store for https://.
Result<Answer> postHTTP(const Outgoing& request);

class RelayClient {
 public:
  RelayClient(std::string relay, std::string machineId, Transport transport = postHTTP);
  explicit RelayClient(const PairingInvite& invite, Transport transport = postHTTP);

  const std::string& relay() const { return relay_; }
  const std::string& machineId() const { return machineId_; }

  double helloTimeout = 10;
  double commandTimeout = 30;

  // An answer whose machineId is not this client's is wrongMachine.
  Result<PairResponse> pair(const PairingInvite& invite, const std::string& deviceId,
                            const std::string& deviceName, const Bytes& publicKey,
                            const std::optional<Bytes>& passwordKey) const;
  Result<HelloResponse> hello(const std::string& deviceId,
                              const std::optional<std::string>& pushToken,
                              const std::optional<std::string>& cardId) const;
  // The answer's ok may be false: a refusal by the computer, not an error.
  Result<CommandResponse> command(const std::string& action, const std::string& nonce,
                                  const Bytes& signature, const std::string& deviceId,
                                  const std::optional<std::string>& passwordKey,
                                  const std::optional<WrappedKey>& wrappedKey) const;
  Result<CommandResponse> setWait(int64_t seconds, const std::string& nonce, const Bytes& signature,
                                  const std::string& deviceId) const;
  Result<CommandResponse> approve(const Approval& approval, const Bytes& signature,
                                  const std::string& deviceId) const;
  // A denial carries no signature.
  Result<CommandResponse> deny(const Approval& approval, const std::string& deviceId) const;

  // Posts an already built request (such as one from Phone) to "command".
  Result<CommandResponse> send(const CommandRequest& request, double timeout) const;

 private:
  Result<Answer> post(const std::string& endpoint, const std::string& body, double timeout) const;

  std::string relay_;
  std::string machineId_;
  Transport transport_;
};

}  // namespace qm::phone
