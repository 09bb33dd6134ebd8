// One client connection, HTTP or upgraded to a computer's WebSocket. The
// session code is written once over the stream type and instantiated for
// plain TCP and for TLS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "relay/hub.h"
#include "relay/log.h"
#include "relay/push.h"
#include "relay/rate_limit.h"
#include "relay/settings.h"
#include "relay/store.h"

namespace qm::relay {

// What the sessions share; owned by the server, used on its one thread.
struct ServerContext {
  ServerContext(const Settings& s, const Logger& l, MachineStore& st, PushSink& p, Hub& h,
                RateLimiter& r)
      : settings(s), log(l), store(st), sink(p), hub(h), requests(r) {}

  const Settings& settings;
  const Logger& log;
  MachineStore& store;
  PushSink& sink;
  Hub& hub;
  RateLimiter& requests;

  bool stopping = false;
  // Connections waiting for a request; shutdown calls each to cut it.
  std::unordered_map<uint64_t, std::function<void()>> idle;
  uint64_t nextConnection = 0;
  // Sessions running; when it drops to 0 during shutdown, onDrained runs.
  size_t active = 0;
  std::function<void()> onDrained;
};

// Serves one accepted connection until it closes. `overRate`: the client's
// address has opened connections faster than allowed; its first request is
// answered 429 and the connection closed. Never throws.
template <class Stream>
boost::asio::awaitable<void> serveConnection(Stream stream, std::string address, bool overRate,
                                             ServerContext& ctx);

}  // namespace qm::relay
