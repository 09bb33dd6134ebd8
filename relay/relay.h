// The relay service: computers keep a WebSocket open to it at
// /v1/agent/<machineId>, phones POST to /v1/m/<machineId>/{pair,hello,command}
// and get the computer's answer back. Networking stays behind this facade so
// that only the few files that implement it pull in Beast.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "relay/log.h"
#include "relay/push.h"
#include "relay/settings.h"

namespace qm::relay {

struct Dependencies {
  // The clock of the rate limits; the system clock when null.
  // REQUIRES: outlives the server.
  const Clock* clock = nullptr;
  // Receives the pushes; when null, the sink named by the settings is built.
  std::shared_ptr<PushSink> sink;
  // Log lines go here; standard error when empty.
  Logger::Sink log;
  // What computers' links measure silence, stuck writes and unanswered
  // closes with; a monotonic clock when null, so that setting the system's
  // clock does not end every link at once. REQUIRES: outlives the server.
  const Clock* linkClock = nullptr;
  // How often computers' links are checked against `linkClock`.
  Duration linkSweep = std::chrono::seconds(5);
};

class RelayServer {
 public:
  // Checks the settings, opens the store, loads the TLS certificate and key
  // and binds the listening socket, so that port() is known before Run.
  static Result<std::unique_ptr<RelayServer>> create(const Settings& settings,
                                                     Dependencies deps = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The bound port (the chosen one when the settings asked for port 0).
  uint16_t port() const;

  // Makes SIGINT and SIGTERM start a graceful shutdown. Call before Run.
  void stopOnSignals();

  // Serves on the calling thread until Stop (or a signal) and every
  // connection has ended: the listener closes, computers get a close frame,
  // waiting phones get 503. Returns an error only when serving broke.
  Status run();

  // Starts the graceful shutdown; safe from any thread, idempotent.
  void stop();

 private:
  struct Impl;
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Copies the registrations of settings.importDatabase into the Redis of
// settings.redisURL; returns how many were new there.
Result<size_t> importIntoRedis(const Settings& settings);

}  // namespace qm::relay
