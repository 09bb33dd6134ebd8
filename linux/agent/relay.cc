#include "linux/agent/relay.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/protocol.h"
#include "linux/agent/relay_tls.h"

namespace qm {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using net::awaitable;

// Every asynchronous operation answers with its error code instead of
// throwing.
constexpr auto use = net::as_tuple(net::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Where one dial goes, from the agent URL.
struct Endpoint {
  bool secure = false;
  std::string host;        // name or IP address without brackets
  std::string port;        // never empty
  std::string hostHeader;  // as in the URL: brackets and port kept
  std::string target;      // path and query
};

Result<Endpoint> parseAgentURL(const std::string& url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::make("invalid relay URL \"" + url + "\"");
  const boost::urls::url_view& u = *parsed;
  Endpoint ep;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "wss") {
    ep.secure = true;
  } else if (scheme != "ws") {
    return Error::make("relay URL \"" + url + "\" must start with https:// or http://");
  }
  ep.host = u.host_address();
  if (ep.host.empty()) return Error::make("relay URL \"" + url + "\" has no host");
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.secure ? "443" : "80");
  ep.hostHeader = u.encoded_host_and_port();
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

std::string authority(const std::string& host, const std::string& port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// The queue in front of the connection's single writer. Writers on any
// thread add to it; the connection's writer task empties it in order. Once
// closed, every message still queued and every later one fails.
class Outbox {
 public:
  using Done = std::function<void(Status)>;

  Outbox(net::io_context& io, std::function<void()> wake) : io_(io), wake_(std::move(wake)) {}

  // Queues `text`; `done` gets the write's result on the link's thread (or
  // on the closing thread when the connection ends first). False, without
  // calling `done`, when the connection has ended.
  bool enqueue(std::string text, Done done) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    jobs_.push_back({std::move(text), std::move(done)});
    // Posted under the lock: the link's context outlives the open outbox.
    net::post(io_, wake_);
    return true;
  }

  struct Job {
    std::string text;
    Done done;
  };
  std::optional<Job> pop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void close() {
    std::deque<Job> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      left.swap(jobs_);
    }
    for (Job& job : left) job.done(closedError());
  }

  static Error closedError() { return Error::make("relay connection closed"); }

 private:
  std::mutex mu_;
  net::io_context& io_;
  std::function<void()> wake_;
  bool closed_ = false;   // guarded by mu_
  std::deque<Job> jobs_;  // guarded by mu_
};

// A writer for the rest of the agent: blocks until its message is written.
RelaySender makeSender(std::shared_ptr<Outbox> box, std::thread::id linkThread) {
  return [box = std::move(box), linkThread](std::string_view frame) -> Status {
    // Waiting here would stop the very thread that does the writing.
    if (std::this_thread::get_id() == linkThread) {
      return Error::make("relay writer called on the link's own thread");
    }
    auto promise = std::make_shared<std::promise<Status>>();
    std::future<Status> result = promise->get_future();
    if (!box->enqueue(std::string(frame),
                      [promise](Status s) { promise->set_value(std::move(s)); })) {
      return Outbox::closedError();
    }
    try {
      return result.get();
    } catch (const std::future_error&) {  // dropped without an answer
      return Outbox::closedError();
    }
  };
}

}  // namespace

struct Relay::Impl {
  RelayHost& host;
  RelayOptions opt;
  const Clock& wall;
  net::thread_pool workers;
  std::atomic<size_t> inFlight{0};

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

  // One connection's state on the link's thread.
  struct Conn {
    net::io_context& io;
    std::shared_ptr<Outbox> box;
    net::steady_timer wake;       // the writer task sleeps on it
    net::steady_timer keepAlive;  // the keep-alive task's tick
    std::function<void()> closeStream;
    std::optional<Error> closeReason;  // why the link closed it itself
    bool dialing = true;
    bool connected = false;
    bool ended = false;
    std::optional<Served> result;
    std::jthread card;

    explicit Conn(net::io_context& ctx) : io(ctx), wake(ctx), keepAlive(ctx) {
      box = std::make_shared<Outbox>(io, [this] { wake.cancel(); });
    }
    // Ends the dial or the connection; the first reason given is kept.
    void close(Error why) {
      if (!closeReason) closeReason = std::move(why);
      if (closeStream) closeStream();
    }
  };

  Served serve(std::stop_token stop);
  template <class Ws>
  void run(Conn& c, Ws& ws, const Endpoint& ep, const std::optional<RelayProxy>& proxy,
           const RelayTarget& target, const std::string& url, std::stop_token stop);
  template <class Ws>
  awaitable<void> connection(Conn& c, Ws& ws, const Endpoint& ep,
                             const std::optional<RelayProxy>& proxy, const RelayTarget& target,
                             const std::string& url);
  template <class Ws>
  awaitable<std::optional<Error>> dial(Conn& c, Ws& ws, tcp::resolver& resolver, const Endpoint& ep,
                                       const std::optional<RelayProxy>& proxy,
                                       const RelayTarget& target);
  awaitable<std::optional<Error>> openTunnel(beast::tcp_stream& stream, const RelayProxy& proxy,
                                             const Endpoint& ep);
  template <class Ws>
  awaitable<void> readLoop(Conn& c, Ws& ws, const RelaySender& writer, Error& failure);
  template <class Ws>
  awaitable<void> writeLoop(Conn& c, Ws& ws);
  awaitable<void> keepAliveLoop(Conn& c);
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
    if (served.connected) counter = 0;
    if (stop.stop_requested()) return;
    Duration delay = im.opt.retryDelays[std::min(counter, im.opt.retryDelays.size() - 1)];
    const std::string& why = served.error.message();
    im.host.setRelayStatus("offline (" + why + "), retrying");
    im.host.relayLog("Relay connection lost: " + why + "; retrying in " + durationText(delay));
    if (im.opt.retryWait) {
      im.opt.retryWait(delay, stop);
    } else {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, stop, delay, [] { return false; });
    }
    counter = std::min(counter + 1, im.opt.retryDelays.size());
  }
}

Relay::Served Relay::serveRelay(std::stop_token stop) { return impl_->serve(stop); }

Relay::Served Relay::Impl::serve(std::stop_token stop) {
  RelayTarget target = host.relayTarget();
  std::string url = agentURL(target.baseURL, target.machineId);
  Result<Endpoint> ep = parseAgentURL(url);
  if (!ep) return {false, ep.error()};
  Result<std::optional<RelayProxy>> proxy = relayProxyFor(ep->secure, ep->host, ep->port, opt.env);
  if (!proxy) return {false, proxy.error()};

  net::io_context io(1);
  Conn c(io);
  if (ep->secure) {
    Result<SslCtxPtr> ctx = relayTlsContext(opt.caFile);
    if (!ctx) return {false, ctx.error()};
    net::ssl::context tls(ctx->release());
    TlsWs ws(io, tls);
    run(c, ws, *ep, *proxy, target, url, stop);
  } else {
    PlainWs ws(io);
    run(c, ws, *ep, *proxy, target, url, stop);
  }
  // The card task may still be sending; the closed outbox fails it at once.
  c.box->close();
  if (c.card.joinable()) {
    c.card.request_stop();
    c.card.join();
  }
  if (!c.result) return {c.connected, Error::make("relay link ended without a result")};
  return *c.result;
}

template <class Ws>
void Relay::Impl::run(Conn& c, Ws& ws, const Endpoint& ep, const std::optional<RelayProxy>& proxy,
                      const RelayTarget& target, const std::string& url, std::stop_token stop) {
  net::co_spawn(c.io, connection(c, ws, ep, proxy, target, url), [&c](std::exception_ptr e) {
    if (e && !c.result) {
      std::string what = "unknown error";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      c.result = Served{c.connected, Error::make("relay link failed: " + what)};
    }
  });
  {
    std::stop_callback onStop(stop,
                              [&c] { net::post(c.io, [&c] { c.close(Error::make("stopped")); }); });
    c.io.run();
  }
  c.closeStream = nullptr;
}

template <class Ws>
awaitable<void> Relay::Impl::connection(Conn& c, Ws& ws, const Endpoint& ep,
                                        const std::optional<RelayProxy>& proxy,
                                        const RelayTarget& target, const std::string& url) {
  using namespace net::experimental::awaitable_operators;
  tcp::resolver resolver(c.io);
  c.closeStream = [&ws, &resolver] {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  };
  // The closer names this frame's resolver: forget it with the frame.
  struct ForgetCloser {
    std::function<void()>& closer;
    ~ForgetCloser() { closer = nullptr; }
  } forgetCloser{c.closeStream};
  if (c.closeReason) {  // stopped before the dial began
    c.result = Served{false, *c.closeReason};
    co_return;
  }

  net::steady_timer deadline(c.io);
  deadline.expires_after(opt.handshakeTimeout);
  deadline.async_wait([&c, timeout = opt.handshakeTimeout](error_code ec) {
    if (!ec && c.dialing)
      c.close(Error::make("handshake timed out after " + durationText(timeout)));
  });
  std::optional<Error> dialError = co_await dial(c, ws, resolver, ep, proxy, target);
  c.dialing = false;
  deadline.cancel();
  if (dialError || c.closeReason) {
    c.result = Served{false, c.closeReason ? *c.closeReason : *dialError};
    co_return;
  }

  c.connected = true;
  ws.read_message_max(opt.maxMessage);
  ws.text(true);
  host.setRelayStatus("connected");
  host.relayLog("Connected to " + url);
  RelaySender writer = makeSender(c.box, std::this_thread::get_id());
  host.setRelaySender(writer);
  c.card = std::jthread([this, writer](std::stop_token end) { host.runRelayCard(end, writer); });

  Error failure = Error::make("connection ended");
  co_await (readLoop(c, ws, writer, failure) && writeLoop(c, ws) && keepAliveLoop(c));
  c.result = Served{true, c.closeReason ? *c.closeReason : failure};
}

template <class Ws>
awaitable<std::optional<Error>> Relay::Impl::dial(Conn& c, Ws& ws, tcp::resolver& resolver,
                                                  const Endpoint& ep,
                                                  const std::optional<RelayProxy>& proxy,
                                                  const RelayTarget& target) {
  beast::tcp_stream& stream = beast::get_lowest_layer(ws);
  const std::string& peerHost = proxy ? proxy->host : ep.host;
  const std::string& peerPort = proxy ? proxy->port : ep.port;
  auto [resolveError, addresses] = co_await resolver.async_resolve(peerHost, peerPort, use);
  if (c.closeReason) co_return c.closeReason;
  if (resolveError) {
    co_return Error::make("couldn't resolve " + peerHost + ": " + resolveError.message());
  }
  auto [connectError, endpoint] = co_await stream.async_connect(addresses, use);
  if (c.closeReason) co_return c.closeReason;
  if (connectError) {
    co_return Error::make("couldn't connect to " + authority(peerHost, peerPort) + ": " +
                          connectError.message());
  }
  if (proxy) {
    std::optional<Error> tunnelError = co_await openTunnel(stream, *proxy, ep);
    if (c.closeReason) co_return c.closeReason;
    if (tunnelError) co_return tunnelError;
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (Status s = relayTlsExpectHost(ws.next_layer().native_handle(), ep.host); !s) {
      co_return s.error();
    }
    auto [tlsError] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, use);
    if (c.closeReason) co_return c.closeReason;
    if (tlsError)
      co_return Error::make("TLS handshake with " + ep.host + ": " + tlsError.message());
  }

  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  auto bearer = std::make_shared<SecretString>("Bearer " + target.agentSecret.str());
  ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
    req.set(http::field::authorization, bearer->str());
    req.set(http::field::user_agent, "quillmoor-agent");
  }));
  websocket::response_type answer;
  auto [upgradeError] = co_await ws.async_handshake(answer, ep.hostHeader, ep.target, use);
  if (c.closeReason) co_return c.closeReason;
  if (upgradeError == websocket::error::upgrade_declined) {
    int status = answer.result_int();
    std::string_view body = answer.body();
    Result<ErrorResponse> refusal = ErrorResponse::fromJSON(body.substr(0, 1024));
    if (refusal && !refusal->error.empty()) {
      co_return Error::make(refusal->error + " (HTTP " + std::to_string(status) + ")");
    }
    co_return Error::make("HTTP " + std::to_string(status));
  }
  if (upgradeError) co_return Error::make("WebSocket upgrade failed: " + upgradeError.message());
  co_return std::nullopt;
}

awaitable<std::optional<Error>> Relay::Impl::openTunnel(beast::tcp_stream& stream,
                                                        const RelayProxy& proxy,
                                                        const Endpoint& ep) {
  std::string where = authority(ep.host, ep.port);
  http::request<http::empty_body> req{http::verb::connect, where, 11};
  req.set(http::field::host, where);
  if (!proxy.authorization.empty()) {
    req.set(http::field::proxy_authorization, proxy.authorization.str());
  }
  auto [writeError, written] = co_await http::async_write(stream, req, use);
  if (writeError) co_return Error::make("couldn't talk to the proxy: " + writeError.message());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  auto [readError, headerSize] = co_await http::async_read_header(stream, buffer, parser, use);
  if (readError) co_return Error::make("no answer from the proxy: " + readError.message());
  int status = parser.get().result_int();
  if (status < 200 || status > 299) {
    co_return Error::make("the proxy refused the tunnel to " + where + " (HTTP " +
                          std::to_string(status) + ")");
  }
  // Both TLS and the WebSocket upgrade begin with the client speaking.
  if (buffer.size() != 0) co_return Error::make("the proxy sent data before the tunnel opened");
  co_return std::nullopt;
}

template <class Ws>
awaitable<void> Relay::Impl::readLoop(Conn& c, Ws& ws, const RelaySender& writer, Error& failure) {
  for (;;) {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws).expires_after(opt.readDeadline);
    auto [readError, size] = co_await ws.async_read(buffer, use);
    if (readError) {
      if (readError == beast::error::timeout) {
        failure = Error::make("nothing heard from the relay for " + durationText(opt.readDeadline));
      } else if (readError == websocket::error::message_too_big) {
        failure = Error::make("relay sent a message larger than " + std::to_string(opt.maxMessage) +
                              " bytes");
      } else {
        failure = Error::make("read: " + readError.message());
      }
      break;
    }
    if (!ws.got_text()) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    if (text == "pong") continue;
    Result<RelayRequest> request = RelayRequest::fromJSON(text);
    if (!request) continue;
    if (takeSlot()) {
      startRequest(std::move(*request), writer);
      continue;
    }
    RelayResponse busy{request->id, 503, std::string(kRelayBusyBody)};
    c.box->enqueue(busy.toJSON(), [this](Status s) {
      if (!s) host.relayLog("Couldn't answer the relay: " + s.error().message());
    });
  }
  // Ends the writer and keep-alive tasks too.
  c.ended = true;
  host.setRelaySender(nullptr);
  c.box->close();
  c.wake.cancel();
  c.keepAlive.cancel();
  if (c.closeStream) c.closeStream();
}

void Relay::Impl::startRequest(RelayRequest request, const RelaySender& writer) {
  net::post(workers, [this, request = std::move(request), writer] {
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

template <class Ws>
awaitable<void> Relay::Impl::writeLoop(Conn& c, Ws& ws) {
  for (;;) {
    std::optional<Outbox::Job> job = c.box->pop();
    if (!job) {
      if (c.ended) co_return;
      c.wake.expires_at(net::steady_timer::time_point::max());
      co_await c.wake.async_wait(use);
      continue;
    }
    beast::get_lowest_layer(ws).expires_after(opt.writeDeadline);
    auto [writeError, written] = co_await ws.async_write(net::buffer(job->text), use);
    if (writeError == beast::error::timeout) {
      job->done(Error::make("write timed out after " + durationText(opt.writeDeadline)));
    } else if (writeError) {
      job->done(Error::make("write: " + writeError.message()));
    } else {
      job->done(ok());
    }
  }
}

awaitable<void> Relay::Impl::keepAliveLoop(Conn& c) {
  Time lastTick = wall.now();
  auto lastPing = std::chrono::steady_clock::now();
  while (!c.ended) {
    c.keepAlive.expires_after(opt.keepAliveTick);
    co_await c.keepAlive.async_wait(use);
    if (c.ended) break;
    // The wall clock, because a monotonic clock may stand still while the
    // computer sleeps, and a sleep leaves the connection dead without a word.
    Time now = wall.now();
    if (now - lastTick > opt.sleepGap) {
      host.relayLog("Woke from sleep; reconnecting");
      c.close(Error::make("woke from sleep"));
      break;
    }
    lastTick = now;
    if (auto t = std::chrono::steady_clock::now(); t - lastPing >= opt.pingInterval) {
      lastPing = t;
      c.box->enqueue("ping", [&c](Status s) {
        if (!s && !c.ended) c.close(Error::wrap("ping", s.error()));
      });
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
