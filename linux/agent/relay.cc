#include "linux/agent/relay.h"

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
class Workers {
 public:
  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Workers() { join(); }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void join() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                    // guarded by mu_
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// One live connection as the link's threads share it.
class Connection {
 public:
  explicit Connection(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}

  WebSocket& socket() { return *ws_; }

  // Ends the connection for `why`; the first reason given is kept.
  void close(Error why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!reason_) reason_ = std::move(why);
    }
    ws_->close();
  }
  // Why the link closed the connection itself, if it did.
  std::optional<Error> reason() {
    std::lock_guard<std::mutex> lock(mu_);
    return reason_;
  }

  std::atomic<bool> ended{false};

 private:
  std::shared_ptr<WebSocket> ws_;
  std::mutex mu_;
  std::optional<Error> reason_;  // guarded by mu_
};

// The writer for the rest of the agent: blocks until its message is written
// or the write deadline passes. A relay that stops reading would otherwise
// leave every writer waiting its deadline in turn while requests keep
// arriving, so a failed write ends the connection for all of them.
RelaySender makeSender(std::shared_ptr<Connection> conn, Duration deadline) {
  return [conn = std::move(conn), deadline](std::string_view frame) -> Status {
    if (conn->ended) return closedError();
    Status s = conn->socket().sendText(frame, deadline);
    if (s) return s;
    Error why = s.error();
    if (why.is(errTimedOut)) {
      why = Error::make("the relay stopped reading: a write timed out after " +
                        durationText(deadline));
    } else if (why.is(errClosed) || why.is(errCancelled)) {
      // Someone else ended the connection first (a writer that timed out,
      // the reader, the link itself) and gives the reason; this write only
      // learned of it.
      return closedError();
    }
    conn->close(why);
    return why;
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
  // Reads until a read fails and returns why.
  Error readLoop(Connection& c, const RelaySender& writer, std::stop_token stop);
  void keepAlive(std::stop_token end, Connection& c, const RelaySender& writer);
  // Hands a request that holds a slot to a worker, which frees the slot.
  void startRequest(RelayRequest request, const RelaySender& writer);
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
  std::jthread card([this, writer](std::stop_token end) { host.runRelayCard(end, writer); });
  std::jthread keeper([this, conn, writer](std::stop_token end) { keepAlive(end, *conn, writer); });

  Error failure = readLoop(*conn, writer, stop);
  conn->ended = true;
  host.setRelaySender(nullptr);
  keeper.request_stop();
  card.request_stop();
  // Fails the card task's and the request tasks' writes at once.
  ws->close();
  keeper.join();
  card.join();
  return {true, conn->reason().value_or(failure), std::chrono::steady_clock::now() - upgraded};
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

Error Relay::Impl::readLoop(Connection& c, const RelaySender& writer, std::stop_token stop) {
  for (;;) {
    Result<WebSocketMessage> m = c.socket().receive(opt.readDeadline, stop);
    if (!m) {
      const Error& e = m.error();
      if (e.is(errCancelled)) return Error::make("stopped");
      if (e.is(errTimedOut)) {
        return Error::make("nothing heard from the relay for " + durationText(opt.readDeadline));
      }
      if (e.is(errMessageTooBig)) {
        return Error::make("relay sent a message larger than " + std::to_string(opt.maxMessage) +
                           " bytes");
      }
      return e;
    }
    if (!m->text || m->data == "pong") continue;
    Result<RelayRequest> request = RelayRequest::fromJSON(m->data);
    if (!request) continue;
    if (takeSlot()) {
      startRequest(std::move(*request), writer);
      continue;
    }
    RelayResponse busy{request->id, 503, std::string(kRelayBusyBody)};
    if (Status s = writer(busy.toJSON()); !s) return s.error();
  }
}

void Relay::Impl::startRequest(RelayRequest request, const RelaySender& writer) {
  workers.post([this, request = std::move(request), writer] {
    try {
      RelayAnswer answer = host.handleRelayRequest(request.path, request.body);
      RelayResponse response{request.id, answer.status, std::move(answer.body)};
      if (Status s = writer(response.toJSON()); !s) {
        host.relayLog("Couldn't answer the relay: " + s.error().message());
      }
    } catch (const std::exception& e) {
      host.relayLog(std::string("Couldn't answer the relay: ") + e.what());
    }
    inFlight.fetch_sub(1);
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
