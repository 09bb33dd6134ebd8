// One client connection, HTTP or upgraded to a computer's WebSocket. The
// session code is written once over the stream type and instantiated for
// plain TCP and for TLS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/cluster.h"
#include "relay/hub.h"
#include "relay/log.h"
#include "relay/push.h"
#include "relay/rate_limit.h"
#include "relay/settings.h"
#include "relay/store.h"

namespace qm::relay {

// The rate limits the sessions apply, keyed by address group or machine id.
struct Limiters {
  Limiters(const Settings& s, const Clock& clock)
      : connects(clock, s.connectRate, s.connectBurst),
        requests(clock, s.requestRate, s.requestBurst),
        machineRequests(clock, s.machineRequestRate, s.machineRequestBurst),
        notifies(clock, s.notifiesPerMinute / 60, s.notifiesPerMinute),
        cards(clock, s.cardsPerMinute / 60, s.cardsPerMinute),
        registrations(clock, s.registrationsPerHour / 3600, s.registrationsPerHour) {}

  RateLimiter connects;         // per address group
  RateLimiter requests;         // per address group
  RateLimiter machineRequests;  // per machine id
  RateLimiter notifies;         // per machine id
  RateLimiter cards;            // per machine id
  RateLimiter registrations;    // per address group
};

// A computer's link as the periodic sweep sees it: the sweep, not a timer
// of its own, ends a link that has gone silent or stopped taking what it
// is sent. A link leaves the list when it is destroyed.
class SweptLink : public boost::intrusive::list_base_hook<
                      boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual ~SweptLink() = default;
  // Ends the link if, at `now`, it has been silent, writing or closing for
  // too long.
  virtual void sweep(Time now) = 0;
};
using SweptLinks = boost::intrusive::list<SweptLink, boost::intrusive::constant_time_size<false>>;

// What the sessions share; owned by the server, used on its one thread.
struct ServerContext {
  ServerContext(const Settings& s, const Logger& l, const Clock& c, const Clock& lc,
                StoreThread& st, PushSink& p, Hub& h, Limiters& r)
      : settings(s), log(l), clock(c), linkClock(lc), store(st), sink(p), hub(h), limits(r) {}

  const Settings& settings;
  const Logger& log;
  const Clock& clock;
  // Measures spans on computers' links; never jumps in production.
  const Clock& linkClock;
  StoreThread& store;
  PushSink& sink;
  Hub& hub;
  Limiters& limits;
  PushTargets pushTargets;
  // Set when several relays share Redis: reaches computers held elsewhere.
  Cluster* cluster = nullptr;

  bool stopping = false;
  // Connections waiting for a request; shutdown calls each to cut it.
  std::unordered_map<uint64_t, std::function<void()>> idle;
  uint64_t nextConnection = 0;
  // Sessions running; when it drops to 0 during shutdown, onDrained runs.
  size_t active = 0;
  // Sessions running per address group (addressGroup); groups with none
  // are not kept.
  std::unordered_map<std::string, size_t> openPerAddress;
  std::function<void()> onDrained;
  // The computers' links, for sweepLinks.
  SweptLinks links;
  // Where computers' links read into, one at a time: an idle link holds no
  // buffer of its own.
  std::vector<char> linkInput;
};

// Ends the computers' links that have been silent for a minute, have had a
// write pending longer than the write time-out, or have waited too long for
// the computer to answer their close, by ctx.linkClock. Called every few
// seconds.
void sweepLinks(ServerContext& ctx);

// Forwards a phone request to a computer this relay holds and waits for its
// answer; a hello the computer accepts lets it push to what the hello
// names. `path` is the computer's ("/v1/hello").
boost::asio::awaitable<PhoneAnswer> forwardHeld(ServerContext& ctx, std::string machineId,
                                                std::string path, std::string body);

// Serves one accepted connection until it closes; it counts as open under
// `group` (empty: not counted per address) while it runs. `overRate`: the
// client's address has opened connections faster than allowed; it is
// answered 429 at once and closed. Never throws.
template <class Stream>
boost::asio::awaitable<void> serveConnection(Stream stream, std::string address, std::string group,
                                             bool overRate, ServerContext& ctx);

}  // namespace qm::relay
