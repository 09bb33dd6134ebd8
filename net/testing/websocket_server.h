// A WebSocket server on loopback for tests, plain or over TLS with a
// certificate of the test PKI: it records every upgrade, meets each
// connection with a scripted behaviour, and hands accepted connections to
// the test as peers it drives from its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/testing/inbox.h"

namespace qm::nettest {

// One accepted WebSocket connection, driven from the test thread.
class Peer {
 public:
  // Sends one message and waits until it is written.
  void send(const std::string& text, bool binary = false);
  // The next message that is not "ping", or nullopt when the connection
  // closed first.
  std::optional<std::string> recv();
  // The next message of any kind.
  std::optional<std::string> recvAny();
  // Closes the TCP connection without a close frame.
  void close();
  int pings() const { return pings_; }
  // The code of the client's close frame once the connection has ended, 0
  // when there was none.
  int closeCode() const { return closeCode_; }

  struct Io;

 private:
  friend class TestWebSocketServer;
  std::shared_ptr<Io> io_;
  Inbox<std::optional<std::string>> messages_;  // nullopt: closed
  std::atomic<int> pings_{0};
  std::atomic<int> closeCode_{0};
};

// What the server saw of one upgrade request.
struct Upgrade {
  std::string target;
  std::string authorization;
  std::string userAgent;
};

class TestWebSocketServer {
 public:
  // deaf: accepts and lets the test send, but never reads what the client
  // sends, as a relay that has stopped reading.
  enum class Kind { accept, refuse, acceptThenClose, hang, deaf };
  struct Behavior {
    Kind kind = Kind::accept;
    int status = 0;    // refuse: the answer's status
    std::string body;  // refuse: the answer's body
    std::string contentType = "";
  };

  // `tls`: serve wss with a certificate for `subjectAltNames`.
  explicit TestWebSocketServer(bool tls = false,
                               const std::string& subjectAltNames = "DNS:localhost");
  ~TestWebSocketServer();
  TestWebSocketServer(const TestWebSocketServer&) = delete;
  TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

  int port() const;
  // The http:// or https:// base URL. A TLS server is named "localhost"
  // unless `host` says otherwise; a plain one "127.0.0.1".
  std::string base(const std::string& host = "") const;
  // The ws:// or wss:// URL of `path` on this server.
  std::string url(const std::string& path, const std::string& host = "") const;

  // What the next connections meet, in order; after the script, the
  // fallback (accept, unless set).
  void script(std::vector<Behavior> behaviors);
  void fallback(Behavior b);

  // The next accepted WebSocket connection, or null after kPatience.
  std::shared_ptr<Peer> nextPeer();
  std::optional<Upgrade> nextUpgrade();
  // Waits for the next TCP connection (of any behaviour).
  bool nextConnection();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::nettest
