// A WebSocket client connection: the dial (TCP with a time-out, an HTTP
// proxy's tunnel when the environment names one, TLS under the policy of
// net/tls.h, the upgrade with a bearer secret), then messages in both
// directions and a "going away" close.
//
// The connection runs on a thread of its own. Its operations either block
// their caller, with a time-out and a cancellation, so that one thread may
// wait in receive() while others send; or they hand their results to a
// callback on the connection's thread, which saves a hand-over between
// threads per message. A time-out or a cancellation ends the connection: a
// WebSocket cannot pick up a message that was cut halfway. Failures carry
// the causes of net/errors.h where one applies.
//
// This header keeps Asio and Beast out of its includers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/errors.h"
#include "net/proxy.h"

namespace qm {

struct WebSocketOptions {
  // Sent as "Authorization: Bearer <bearer>" with the upgrade; none when
  // empty. A secret: never logged.
  SecretString bearer;
  // The User-Agent of the upgrade request; none when empty.
  std::string userAgent;
  // PEM file of the certificates trusted for wss://; empty means the
  // system's trust store.
  std::string caFile;
  // Where the proxy variables are read; empty means the process environment.
  EnvLookup env;
  // The largest message receive() accepts; a larger one ends the connection
  // with errMessageTooBig.
  size_t maxMessage = 65536;
  // Messages waiting to be written, at most; one more ends the connection
  // (a peer that stops reading must not make the queue grow without end).
  size_t maxQueuedSends = 256;
};

// A server's refusal of the upgrade: any answer other than 101.
struct UpgradeRefusal {
  int status = 0;
  std::string contentType;
  std::string body;  // the first kMaxRefusalBody bytes of the answer's body
};
inline constexpr size_t kMaxRefusalBody = 1024;

struct WebSocketMessage {
  bool text = true;  // false: a binary message
  std::string data;
};

// Close codes a peer may send (RFC 6455, section 7.4.1).
enum class CloseCode : int {
  kNone = 0,
  kNormal = 1000,
  kGoingAway = 1001,
  kPolicyError = 1008,
  kTooBig = 1009,
};

class WebSocket {
 public:
  explicit WebSocket(WebSocketOptions options = {});
  // Closes the connection as close() does and waits for its thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Dials `url` (ws:// or wss://): resolving, connecting, the proxy's tunnel,
  // TLS and the upgrade must all be done within `timeout`. When the server
  // refuses the upgrade, the error says "HTTP <status>" and refusal() holds
  // the answer. Call once.
  Status connect(std::string_view url, Duration timeout, std::stop_token stop = {});
  // The refused upgrade's answer after connect() failed on one.
  const std::optional<UpgradeRefusal>& refusal() const;

  // Waits for the next message. A close from the peer is errClosed, and
  // closeCode() then tells its code. Receives run one at a time.
  Result<WebSocketMessage> receive(Duration timeout, std::stop_token stop = {});

  // Reads messages on the connection's thread and hands each to `onMessage`
  // there, until a read fails; the failure is handed over last. Each read
  // must end within `timeout`. `onMessage` must return quickly, must not
  // call this connection's blocking operations (they fail there) and must
  // not own the connection (it would be destroyed on its own thread). Call
  // at most once, never together with receive().
  void receiveEach(std::function<void(Result<WebSocketMessage>)> onMessage, Duration timeout);

  // Sends one message. Sends from several threads go out whole, one at a
  // time, in the order they are queued. After the connection has ended,
  // fails at once with errClosed. The time-out counts from the start of
  // the message's own write.
  Status sendText(std::string_view text, Duration timeout, std::stop_token stop = {});
  Status sendBinary(std::string_view data, Duration timeout, std::stop_token stop = {});
  // Queues one text message and returns at once; `done` learns how its
  // write went, on the connection's thread and under the rules of
  // receiveEach's callback. Queued in turn with the blocking sends. Called
  // on the connection's thread, it may run `done` before it returns (when
  // the connection has ended or its queue is full).
  void sendTextLater(std::string text, Duration timeout, std::function<void(Status)> done);

  // Ends the connection from any thread: sends a close with the code "going
  // away" when no message is being written, waits briefly for the peer's
  // answer, and closes the socket. Pending operations fail with errClosed.
  // Calling it again does nothing.
  void close();

  // The code of the close the peer sent, or kNone.
  CloseCode closeCode() const;

 private:
  struct Impl;
  Status send(std::string_view data, bool binary, Duration timeout, std::stop_token stop);
  void enqueue(std::string data, bool binary, Duration timeout, std::function<void(Status)> done);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
