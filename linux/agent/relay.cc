#include "linux/agent/relay.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/text.h"
#include "core/protocol.h"
#include "net/url.h"
#include "net/websocket.h"

namespace qm {
namespace {

Error closedError() { return Error::make("relay connection closed"); }

// Waits `d`, or until `stop` is requested; true when it was.
bool waitOrStop(std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

// The threads that run phone requests, one per slot. Tasks posted after
// join() has begun still run; join() returns when all have.
//
// A posted task wakes one idle thread through a semaphore rather than a
// condition variable: the woken thread then takes the queue's lock without
// contention, where waking from a condition variable costs each request
// more system calls on the way in and out. The system's semaphore sleeps
// at once; it does not spin or yield first.
class Workers {
 public:
  explicit Workers(size_t n) {
    if (::sem_init(&ready_, 0, 0) != 0) fatal("can't make the request workers' semaphore");
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Workers() {
    join();
    ::sem_destroy(&ready_);
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    ::sem_post(&ready_);
  }

  void join() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    // One wake-up for every thread, each of which leaves once the queue
    // is empty.
    for (size_t i = 0; i < threads_.size(); ++i) ::sem_post(&ready_);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    for (;;) {
      while (::sem_wait(&ready_) != 0) {
        // Interrupted by a signal: wait again.
      }
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (tasks_.empty()) {
          if (stopping_) return;
          continue;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  sem_t ready_;                              // one count per task, and per thread to stop
  bool stopping_ = false;                    // guarded by mu_
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Why the link ended a connection itself, if it did; the first reason given
// is kept. Shared with callbacks on the connection's own thread, which must
// not own the connection.
class EndReason {
 public:
  void set(Error why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reason_) reason_ = std::move(why);
  }
  std::optional<Error> get() {
    std::lock_guard<std::mutex> lock(mu_);
    return reason_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> reason_;  // guarded by mu_
};

// One live connection as the link's threads share it.
class Connection {
 public:
  explicit Connection(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}

  WebSocket& socket() { return *ws_; }

  // Ends the connection for `why`; the first reason given is kept.
  void close(Error why) {
    reason->set(std::move(why));
    ws_->close();
  }

  std::atomic<bool> ended{false};
  const std::shared_ptr<EndReason> reason = std::make_shared<EndReason>();

 private:
  std::shared_ptr<WebSocket> ws_;
};

// What a failed write means for the connection: nullopt when someone else
// ended it first (a writer that timed out, the reader, the link itself) and
// gives the reason, so that this write only learned of it.
std::optional<Error> writeFailure(const Error& e, Duration deadline) {
  if (e.is(errTimedOut)) {
    return Error::make("the relay stopped reading: a write timed out after " +
                       durationText(deadline));
  }
  if (e.is(errNotReading)) {
    return Error::withCause("the relay stopped reading: too many messages were waiting to be sent",
                            e);
  }
  if (e.is(errClosed) || e.is(errCancelled)) return std::nullopt;
  return e;
}

// The writer for the rest of the agent: blocks until its message is written
// or the write deadline passes. A relay that stops reading would otherwise
// leave every writer waiting its deadline in turn while requests keep
// arriving, so a failed write ends the connection for all of them.
RelaySender makeSender(std::shared_ptr<Connection> conn, Duration deadline) {
  return [conn = std::move(conn), deadline](std::string_view frame) -> Status {
    if (conn->ended) return closedError();
    Status s = conn->socket().sendText(frame, deadline);
    if (s) return s;
    std::optional<Error> why = writeFailure(s.error(), deadline);
    if (!why) return closedError();
    conn->close(*why);
    return *why;
  };
}

// Queues an answer to the relay without waiting for its write; `done` runs
// once it is written or has failed, on the connection's thread. A failed
// write has already ended the connection; only its reason is recorded.
void sendLater(Connection& conn, std::string frame, Duration deadline,
               std::function<void(Status)> done) {
  if (conn.ended) {
    done(closedError());
    return;
  }
  conn.socket().sendTextLater(std::move(frame), deadline,
                              [reason = conn.reason, deadline, done = std::move(done)](Status s) {
                                if (!s) {
                                  std::optional<Error> why = writeFailure(s.error(), deadline);
                                  if (why) reason->set(*why);
                                  s = why ? *why : closedError();
                                }
                                done(std::move(s));
                              });
}

// The queueing writer for the rest of the agent, for messages nobody waits
// on.
RelayPoster makePoster(std::shared_ptr<Connection> conn, Duration deadline) {
  return [conn = std::move(conn), deadline](std::string frame, std::function<void(Status)> done) {
    sendLater(*conn, std::move(frame), deadline, std::move(done));
  };
}

}  // namespace

struct Relay::Impl {
  RelayHost& host;
  RelayOptions opt;
  const Clock& wall;
  std::atomic<size_t> inFlight{0};
  Workers workers;

  Impl(RelayHost& h, RelayOptions o)
      : host(h),
        opt(std::move(o)),
        wall(opt.wallClock != nullptr ? *opt.wallClock : SystemClock::instance()),
        workers(std::max<size_t>(opt.requestSlots, 1)) {
    if (opt.retryDelays.empty()) fatal("RelayOptions.retryDelays is empty");
    if (!opt.env) opt.env = processEnv;
  }

  bool takeSlot() {
    size_t n = inFlight.load();
    do {
      if (n >= opt.requestSlots) return false;
    } while (!inFlight.compare_exchange_weak(n, n + 1));
    return true;
  }

  Served serve(std::stop_token stop);
  // Why a dial failed, in the words of the agent's status line.
  Error dialFailure(const WebSocket& ws, const Error& e, std::stop_token stop) const;
  // Reads until a read fails or `stop` is requested and returns why.
  Error readLoop(const std::shared_ptr<Connection>& c, std::stop_token stop);
  // One message from the relay, on the connection's thread.
  void onMessage(const std::shared_ptr<Connection>& c, const WebSocketMessage& m);
  void keepAlive(std::stop_token end, Connection& c, const RelaySender& writer);
  // Answers `request` here when the host can do so without waiting; false
  // when it must go to a worker. Such answers take no slot: the connection's
  // thread handles them one at a time.
  bool answerAtOnce(const std::shared_ptr<Connection>& c, const RelayRequest& request);
  // Hands a request that holds a slot to a worker; the slot is free again
  // once the answer is written or has failed.
  void startRequest(std::shared_ptr<Connection> c, RelayRequest request);
};

Relay::Relay(RelayHost& host, RelayOptions options)
    : impl_(std::make_unique<Impl>(host, std::move(options))) {}

Relay::~Relay() { impl_->workers.join(); }

void Relay::runRelay(std::stop_token stop) {
  Impl& im = *impl_;
  size_t counter = 0;
  while (!stop.stop_requested()) {
    Served served = serveRelay(stop);
    if (served.connected && served.lasted >= im.opt.stableAfter) counter = 0;
    if (stop.stop_requested()) return;
    Duration delay = im.opt.retryDelays[std::min(counter, im.opt.retryDelays.size() - 1)];
    const std::string& why = served.error.message();
    im.host.setRelayStatus("offline (" + why + "), retrying");
    im.host.relayLog("Relay connection lost: " + why + "; retrying in " + durationText(delay));
    if (im.opt.retryWait) {
      im.opt.retryWait(delay, stop);
    } else {
      waitOrStop(stop, delay);
    }
    counter = std::min(counter + 1, im.opt.retryDelays.size());
  }
}

Relay::Served Relay::serveRelay(std::stop_token stop) { return impl_->serve(stop); }

Relay::Served Relay::Impl::serve(std::stop_token stop) {
  RelayTarget target = host.relayTarget();
  std::string url = agentURL(target.baseURL, target.machineId);
  if (Result<Endpoint> ep = parseEndpoint(url, "ws", "wss"); !ep) {
    return {false, Error::make("relay URL \"" + url + "\" must start with https:// or http://")};
  }
  WebSocketOptions options;
  options.bearer = target.agentSecret;
  options.userAgent = "quillmoor-agent";
  options.caFile = opt.caFile;
  options.env = opt.env;
  options.maxMessage = opt.maxMessage;
  auto ws = std::make_shared<WebSocket>(std::move(options));
  if (Status s = ws->connect(url, opt.handshakeTimeout, stop); !s) {
    return {false, dialFailure(*ws, s.error(), stop)};
  }

  auto conn = std::make_shared<Connection>(ws);
  const auto upgraded = std::chrono::steady_clock::now();
  host.setRelayStatus("connected");
  host.relayLog("Connected to " + url);
  RelaySender writer = makeSender(conn, opt.writeDeadline);
  host.setRelaySender(writer);
  host.setRelayPoster(makePoster(conn, opt.writeDeadline));
  std::jthread card([this, writer](std::stop_token end) { host.runRelayCard(end, writer); });
  std::jthread keeper([this, conn, writer](std::stop_token end) { keepAlive(end, *conn, writer); });

  Error failure = readLoop(conn, stop);
  conn->ended = true;
  host.setRelaySender(nullptr);
  host.setRelayPoster(nullptr);
  keeper.request_stop();
  card.request_stop();
  // Fails the card task's and the request tasks' writes at once.
  ws->close();
  keeper.join();
  card.join();
  return {true, conn->reason->get().value_or(failure), std::chrono::steady_clock::now() - upgraded};
}

Error Relay::Impl::dialFailure(const WebSocket& ws, const Error& e, std::stop_token stop) const {
  if (e.is(errCancelled) || stop.stop_requested()) return Error::make("stopped");
  if (e.is(errTimedOut)) {
    return Error::make("handshake timed out after " + durationText(opt.handshakeTimeout));
  }
  if (const std::optional<UpgradeRefusal>& refusal = ws.refusal()) {
    std::string status = std::to_string(refusal->status);
    Result<ErrorResponse> answer = ErrorResponse::fromJSON(refusal->body);
    if (answer && !answer->error.empty()) {
      // The relay's words go into the log and the status as they are only
      // where they print.
      return Error::make(escapeInline(answer->error) + " (HTTP " + status + ")");
    }
    return Error::make("HTTP " + status);
  }
  return e;
}

Error Relay::Impl::readLoop(const std::shared_ptr<Connection>& c, std::stop_token stop) {
  // Shared with the reader's callback, which may still be returning after
  // this function has.
  struct Ending {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Error> failure;  // guarded by mu
  };
  auto ending = std::make_shared<Ending>();
  // Messages are read and dispatched on the connection's thread: a request
  // is answered there or goes from there straight to a worker. The
  // callback must not own the connection; it runs only while this function
  // holds it, until the failure is handed over.
  std::weak_ptr<Connection> weak = c;
  c->socket().receiveEach(
      [this, weak, ending](Result<WebSocketMessage> m) {
        if (m) {
          if (std::shared_ptr<Connection> conn = weak.lock()) onMessage(conn, *m);
          return;
        }
        const Error& e = m.error();
        Error why = e;
        if (e.is(errTimedOut)) {
          why = Error::make("nothing heard from the relay for " + durationText(opt.readDeadline));
        } else if (e.is(errMessageTooBig)) {
          why = Error::make("relay sent a message larger than " + std::to_string(opt.maxMessage) +
                            " bytes");
        }
        std::lock_guard<std::mutex> lock(ending->mu);
        ending->failure = std::move(why);
        ending->cv.notify_all();
      },
      opt.readDeadline);
  std::unique_lock<std::mutex> lock(ending->mu);
  if (!ending->cv.wait(lock, stop, [&] { return ending->failure.has_value(); })) {
    lock.unlock();
    c->close(Error::make("stopped"));
    lock.lock();
    ending->cv.wait(lock, [&] { return ending->failure.has_value(); });
  }
  return *ending->failure;
}

void Relay::Impl::onMessage(const std::shared_ptr<Connection>& c, const WebSocketMessage& m) {
  if (!m.text || m.data == "pong") return;
  Result<RelayRequest> request = RelayRequest::fromJSON(m.data);
  if (!request) return;
  if (answerAtOnce(c, *request)) return;
  if (takeSlot()) {
    startRequest(c, std::move(*request));
    return;
  }
  RelayResponse busy{request->id, 503, std::string(kRelayBusyBody)};
  sendLater(*c, busy.toJSON(), opt.writeDeadline, [](Status) {});
}

bool Relay::Impl::answerAtOnce(const std::shared_ptr<Connection>& c, const RelayRequest& request) {
  try {
    std::optional<RelayAnswer> answer = host.answerAtOnce(request.path, request.body);
    if (!answer) return false;
    RelayResponse response{request.id, answer->status, std::move(answer->body)};
    sendLater(*c, response.toJSON(), opt.writeDeadline, [this](Status s) {
      if (!s) host.relayLog("Couldn't answer the relay: " + s.error().message());
    });
  } catch (const std::exception& e) {
    host.relayLog(std::string("Couldn't answer the relay: ") + e.what());
  }
  return true;
}

void Relay::Impl::startRequest(std::shared_ptr<Connection> c, RelayRequest request) {
  workers.post([this, c = std::move(c), request = std::move(request)] {
    auto finished = [this](Status s) {
      if (!s) host.relayLog("Couldn't answer the relay: " + s.error().message());
      inFlight.fetch_sub(1);
    };
    try {
      RelayAnswer answer = host.handleRelayRequest(request.path, request.body);
      RelayResponse response{request.id, answer.status, std::move(answer.body)};
      sendLater(*c, response.toJSON(), opt.writeDeadline, finished);
    } catch (const std::exception& e) {
      host.relayLog(std::string("Couldn't answer the relay: ") + e.what());
      inFlight.fetch_sub(1);
    }
  });
}

void Relay::Impl::keepAlive(std::stop_token end, Connection& c, const RelaySender& writer) {
  Time lastTick = wall.now();
  auto lastPing = std::chrono::steady_clock::now();
  while (!waitOrStop(end, opt.keepAliveTick)) {
    // The wall clock, because a monotonic clock may stand still while the
    // computer sleeps, and a sleep leaves the connection dead without a word.
    Time now = wall.now();
    if (now - lastTick > opt.sleepGap) {
      host.relayLog("Woke from sleep; reconnecting");
      c.close(Error::make("woke from sleep"));
      return;
    }
    lastTick = now;
    if (auto t = std::chrono::steady_clock::now(); t - lastPing >= opt.pingInterval) {
      lastPing = t;
      if (Status s = writer("ping"); !s) {
        if (!c.ended) c.close(Error::wrap("ping", s.error()));
        return;
      }
    }
  }
}

std::string agentURL(std::string_view relayBase, std::string_view machineId) {
  std::string url(relayBase);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (size_t at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (size_t at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  url += "/v1/agent/";
  url += machineId;
  return url;
}

std::string durationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // The whole part and a fraction of `digits` digits without trailing zeros.
  auto fixed = [](uint64_t value, uint64_t unit, int digits) {
    std::string out = std::to_string(value / unit);
    std::string frac = std::to_string(value % unit);
    frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u, 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + fixed(u, 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + fixed(u % 60000000000ULL, 1000000000, 9) + "s";
}

}  // namespace qm
