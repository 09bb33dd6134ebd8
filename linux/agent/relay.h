// The agent's link to the relay: one WebSocket kept open for as long as the
// agent runs, so that phones can reach it. Phones' requests arrive over it as
// RelayRequest frames; answers, push notifications and lock-screen cards
// leave over it through one writer.
//
// The link knows the agent only through RelayHost; the WebSocket itself is
// net/'s.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/proxy.h"

namespace qm {

// Sends one text message to the relay and returns the write's error. Safe to
// call from any thread while its connection lasts; fails at once after it
// ends. Messages are sent whole, in the order the calls arrive.
using RelaySender = std::function<Status(std::string_view frame)>;

// Queues one text message to the relay and returns at once; `done` learns
// how its write went, on the link's own thread (where it must return
// quickly), or before the call returns when the connection has ended. Safe
// to call from any thread. Queued in turn with the RelaySender's messages.
using RelayPoster = std::function<void(std::string frame, std::function<void(Status)> done)>;

// What one dial needs from the agent's state.
struct RelayTarget {
  std::string baseURL;  // the relay base URL in force (relayURL)
  std::string machineId;
  SecretString agentSecret;
};

// The answer to one phone request: an HTTP status and the answer record's
// JSON text.
struct RelayAnswer {
  int status = 0;
  std::string body;
};

// The agent as the link sees it. Every method may be called from any of the
// link's threads, concurrently.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  // The base URL in force, the machine id and the agent secret, read
  // together under the agent's state lock. Called once per dial.
  virtual RelayTarget relayTarget() = 0;
  // Answers one phone request ("/v1/pair", "/v1/hello", "/v1/command" and
  // its JSON body). May block for seconds (an unlock waits for the screen);
  // runs on a worker thread, up to 16 at once.
  virtual RelayAnswer handleRelayRequest(std::string_view path, std::string_view body) = 0;
  // Answers a request that never waits long, on the connection's own thread:
  // it saves the request the hand-over to a worker and back, which costs
  // more than answering a hello. Returns nothing for any other request,
  // which then goes to handleRelayRequest. It must not wait for the screen
  // to change, for anyone's answer or for a send over the link (that send
  // would wait for this very thread), and a request it declines must be
  // left as it came: no nonce used, nothing changed.
  virtual std::optional<RelayAnswer> answerAtOnce(std::string_view path, std::string_view body) = 0;
  // Stores relayStatus under the agent's state lock.
  virtual void setRelayStatus(std::string status) = 0;
  // Stores the writer of the live connection, or none (an empty function)
  // when there is none, under the agent's state lock.
  virtual void setRelaySender(RelaySender sender) = 0;
  // The same for the queueing writer of the live connection.
  virtual void setRelayPoster(RelayPoster poster) = 0;
  // The lock-screen card task of one connection, run on a thread of its
  // own: sends through `writer` and returns soon after `end` is requested.
  virtual void runRelayCard(std::stop_token end, RelaySender writer) = 0;
  // One log line, without a newline.
  virtual void relayLog(std::string_view line) = 0;
};

// The link's durations and limits. The defaults are the ones the agent runs
// with; tests shrink them.
struct RelayOptions {
  // Reconnect delays, picked by min(attempt counter, last index).
  std::vector<Duration> retryDelays = {1s, 2s, 5s, 10s, 30s};
  // A connection that lasted this long starts the delays over; one that
  // ends sooner counts as a failed attempt, so that a relay that upgrades
  // and then misbehaves at once is not dialled every second.
  Duration stableAfter = 30s;
  // For the whole dial: resolving, connecting, the proxy, TLS and the
  // WebSocket upgrade.
  Duration handshakeTimeout = 15s;
  size_t maxMessage = 65536;
  // Renewed before every read: the longest silence from the relay.
  Duration readDeadline = 45s;
  Duration writeDeadline = 10s;
  Duration keepAliveTick = 5s;
  Duration pingInterval = 20s;
  // More wall-clock time than this between two keep-alive ticks is a sleep.
  Duration sleepGap = 30s;
  size_t requestSlots = 16;
  // The wall clock the keep-alive reads; null means the system's.
  const Clock* wallClock = nullptr;
  // Waits `delay` or until `stop` is requested, whichever comes first;
  // empty means a real wait.
  std::function<void(Duration delay, std::stop_token stop)> retryWait;
  // PEM file of the certificates trusted for wss://; empty means the
  // system's trust store.
  std::string caFile;
  // Where the proxy variables are read; empty means the process environment.
  EnvLookup env;
};

class Relay {
 public:
  // `host` must outlive the Relay.
  explicit Relay(RelayHost& host, RelayOptions options = {});
  // Waits for request tasks that are still running.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connects, serves and reconnects until `stop` is requested.
  void runRelay(std::stop_token stop);

  struct Served {
    bool connected;     // the upgrade succeeded
    Error error;        // why the attempt or the connection ended
    Duration lasted{};  // from the upgrade to the end of the connection
  };
  // One connection, from dial to loss.
  Served serveRelay(std::stop_token stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The agent's WebSocket URL: `relayBase` without trailing slashes, its first
// "https://" turned into "wss://" and its first "http://" into "ws://",
// followed by "/v1/agent/" and the machine id.
std::string agentURL(std::string_view relayBase, std::string_view machineId);

// A duration the way the agent's log lines print it: "1s", "30s", "1m30s",
// "250ms".
std::string durationText(Duration d);

// The body of the answer to a request that found all slots taken.
inline constexpr std::string_view kRelayBusyBody =
    R"({"error":"Your computer is busy. Try again."})";

}  // namespace qm
