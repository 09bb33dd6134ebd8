#include "net/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "net/connect.h"
#include "net/tls.h"

namespace qm {

namespace {

using namespace netio;
namespace http = beast::http;
namespace websocket = beast::websocket;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<TlsStream>;

// How long close() waits for the peer to answer its close.
constexpr auto kCloseWait = std::chrono::seconds(2);

// One connection's stream and the operations on it. Used on the I/O thread
// only.
class Link {
 public:
  virtual ~Link() = default;
  virtual asio::awaitable<Status> dial(const Endpoint& ep, const std::optional<HttpProxy>& proxy,
                                       const WebSocketOptions& options,
                                       std::optional<UpgradeRefusal>& refusal) = 0;
  virtual asio::awaitable<Result<WebSocketMessage>> read(Duration timeout) = 0;
  virtual asio::awaitable<Status> write(const std::string& data, bool binary, Duration timeout) = 0;
  // Sends a "going away" close and waits for the answer, at most kCloseWait.
  virtual asio::awaitable<void> goAway() = 0;
  // Ends whatever is in progress now: the dial's resolver and the socket.
  virtual void cut(Error why) = 0;
  virtual bool writing() const = 0;
  virtual int peerCloseCode() const = 0;
  // Why the link was cut, if it was.
  virtual const std::optional<Error>& cutReason() const = 0;
};

template <class Ws>
class LinkOf : public Link {
 public:
  template <class... Args>
  explicit LinkOf(asio::io_context& io, Args&&... args)
      : io_(io), ws_(io, std::forward<Args>(args)...), resolver_(io) {
    cut_.stop = [this] {
      resolver_.cancel();
      watch_.cancel();
      beast::get_lowest_layer(ws_).close();
    };
  }

  asio::awaitable<Status> dial(const Endpoint& ep, const std::optional<HttpProxy>& proxy,
                               const WebSocketOptions& options,
                               std::optional<UpgradeRefusal>& refusal) override {
    beast::tcp_stream& stream = beast::get_lowest_layer(ws_);
    const std::string& peerHost = proxy ? proxy->host : ep.host;
    const std::string& peerPort = proxy ? proxy->port : ep.port;
    if (Status s = co_await connectTcp(stream, resolver_, peerHost, peerPort, cut_); !s) {
      co_return s;
    }
    if (proxy) {
      if (Status s = co_await openTunnel(stream, *proxy, ep, cut_); !s) co_return s;
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      if (Status s = co_await startTls(ws_.next_layer(), ep.host, cut_); !s) co_return s;
    }
    // The caller's time-outs are kept by the TCP stream's timers instead.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    auto bearer = std::make_shared<SecretString>(
        options.bearer.empty() ? "" : "Bearer " + options.bearer.str());
    ws_.set_option(websocket::stream_base::decorator(
        [bearer, agent = options.userAgent](websocket::request_type& req) {
          if (!bearer->empty()) req.set(http::field::authorization, bearer->str());
          if (!agent.empty()) req.set(http::field::user_agent, agent);
        }));
    websocket::response_type answer;
    auto [upgradeError] = co_await ws_.async_handshake(answer, ep.hostHeader, ep.target, kUse);
    if (cut_.reason) co_return *cut_.reason;
    if (upgradeError == websocket::error::upgrade_declined) {
      UpgradeRefusal r;
      r.status = answer.result_int();
      r.contentType = answer[http::field::content_type];
      r.body = answer.body().substr(0, kMaxRefusalBody);
      refusal = std::move(r);
      co_return Error::make("HTTP " + std::to_string(answer.result_int()));
    }
    if (upgradeError) {
      co_return Error::make("WebSocket upgrade failed: " + upgradeError.message());
    }
    ws_.read_message_max(options.maxMessage);
    co_return ok();
  }

  asio::awaitable<Result<WebSocketMessage>> read(Duration timeout) override {
    beast::flat_buffer buffer;
    keepDeadline(readBy_, timeout);
    auto [readError, size] = co_await ws_.async_read(buffer, kUse);
    readBy_ = kNever;
    if (!readError) {
      co_return WebSocketMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }
    co_return Error::wrap("read", failure(readError));
  }

  asio::awaitable<Status> write(const std::string& data, bool binary, Duration timeout) override {
    writing_ = true;
    ws_.binary(binary);
    keepDeadline(writeBy_, timeout);
    auto [writeError, written] = co_await ws_.async_write(asio::buffer(data), kUse);
    writeBy_ = kNever;
    writing_ = false;
    if (!writeError) co_return ok();
    co_return Error::wrap("write", failure(writeError));
  }

  asio::awaitable<void> goAway() override {
    asio::steady_timer guard(io_);
    guard.expires_after(kCloseWait);
    guard.async_wait([this](boost::system::error_code ec) {
      if (!ec) cut(errClosed);
    });
    beast::get_lowest_layer(ws_).expires_after(kCloseWait);
    co_await ws_.async_close(websocket::close_code::going_away, kUse);
    guard.cancel();
    cut(errClosed);
  }

  void cut(Error why) override { cut_.now(std::move(why)); }
  bool writing() const override { return writing_; }
  int peerCloseCode() const override { return ws_.reason().code; }
  const std::optional<Error>& cutReason() const override { return cut_.reason; }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  static constexpr SteadyTime kNever = SteadyTime::max();

  // The read's and the write's deadlines share one timer, which is set
  // again only when it would go off too late: a message that renews its
  // deadline stores a time instead of resetting the system's timer, which
  // cost a busy link two calls into the kernel for every message. A timer
  // that goes off before a deadline that moved on sets itself for it.
  void keepDeadline(SteadyTime& deadline, Duration timeout) {
    deadline = std::chrono::steady_clock::now() + timerDuration(timeout);
    // A cut link's operations fail at once; a timer set now would only keep
    // the I/O thread waiting for it.
    if (deadline < watchAt_ && !cut_.reason) watchFor(deadline);
  }

  void watchFor(SteadyTime at) {
    watchAt_ = at;
    watch_.expires_at(at);
    watch_.async_wait([this](boost::system::error_code ec) {
      // Set again for an earlier deadline, or cut: this wait is over.
      if (ec) return;
      watchAt_ = kNever;
      const SteadyTime now = std::chrono::steady_clock::now();
      if (readBy_ <= now || writeBy_ <= now) {
        cut(errTimedOut);
        return;
      }
      if (SteadyTime next = std::min(readBy_, writeBy_); next != kNever) watchFor(next);
    });
  }

  Error failure(const boost::system::error_code& ec) {
    Error why = cut_.reason                               ? *cut_.reason
                : ec == beast::error::timeout             ? errTimedOut
                : ec == websocket::error::message_too_big ? errMessageTooBig
                : ec == websocket::error::closed          ? errClosed
                                                          : Error::make(ec.message());
    // Whatever failed, the connection is over.
    cut(why);
    return why;
  }

  asio::io_context& io_;
  Ws ws_;
  tcp::resolver resolver_;
  Cut cut_;
  bool writing_ = false;
  asio::steady_timer watch_{io_};
  SteadyTime watchAt_ = kNever;  // when watch_ goes off; kNever when it waits for nothing
  SteadyTime readBy_ = kNever;
  SteadyTime writeBy_ = kNever;
};

}  // namespace

struct WebSocket::Impl {
  explicit Impl(WebSocketOptions o) : options(std::move(o)) {
    if (!options.env) options.env = processEnv;
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    endNow(errClosed);
    work.reset();
    thread.join();
  }

  // Runs `op` on the I/O thread and waits for it; `stop` cuts the link.
  template <class R>
  R await(std::function<asio::awaitable<R>()> op, std::stop_token stop) {
    // Shared: the waiter may return while the I/O thread still holds it.
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    asio::co_spawn(
        io,
        [done, op = std::move(op)]() -> asio::awaitable<void> { done->set_value(co_await op()); },
        [done](std::exception_ptr e) {
          if (e) done->set_value(Error::make("network operation failed unexpectedly"));
        });
    std::stop_callback onStop(stop, [this] { endNow(errCancelled); });
    return result.get();
  }

  // A blocking operation called from a callback on the connection's own
  // thread would wait for that thread for ever; it fails instead.
  std::optional<Error> blockingOnOwnThread() {
    if (!io.get_executor().running_in_this_thread()) return std::nullopt;
    return Error::make("a blocking WebSocket operation was called on the connection's own thread");
  }

  // Cuts the link from any thread.
  void endNow(Error why) {
    open = false;
    asio::post(io, [this, why] {
      if (link) link->cut(why);
    });
  }

  WebSocketOptions options;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  std::unique_ptr<asio::ssl::context> tls;  // for wss://
  std::unique_ptr<Link> link;               // on the I/O thread only
  std::optional<UpgradeRefusal> refusal;    // written by the dial, read after it
  std::atomic<bool> connecting{false};
  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};
  std::atomic<int> closeCode{0};
  std::mutex readMu;

  // One message waiting to be written, and who learns how it went.
  struct Send {
    std::string data;
    bool binary = false;
    Duration timeout{};
    std::function<void(Status)> done;
  };
  // Written one at a time, in order, by drainSends; on the I/O thread only.
  std::deque<Send> sends;
  bool sending = false;

  asio::awaitable<void> drainSends() {
    while (!sends.empty()) {
      Send& next = sends.front();
      Status s = Error::wrap("write", errClosed);
      try {
        if (open && !link->cutReason()) {
          s = co_await link->write(next.data, next.binary, next.timeout);
        }
      } catch (const std::exception&) {
        // Only an allocation failure gets here; the connection is over.
        s = Error::make("network operation failed unexpectedly");
        link->cut(s.error());
      }
      if (!s) open = false;
      Send sent = std::move(next);
      sends.pop_front();
      sent.done(std::move(s));
    }
    sending = false;
  }
};

WebSocket::WebSocket(WebSocketOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

WebSocket::~WebSocket() { close(); }

Status WebSocket::connect(std::string_view url, Duration timeout, std::stop_token stop) {
  Impl& im = *impl_;
  if (im.connecting.exchange(true)) fatal("WebSocket::connect called twice");
  Result<Endpoint> ep = parseEndpoint(url, "ws", "wss");
  if (!ep) return ep.error();
  Result<std::optional<HttpProxy>> proxy = proxyFor(ep->secure, ep->host, ep->port, im.options.env);
  if (!proxy) return proxy.error();
  if (ep->secure) {
    Result<SslCtxPtr> ctx = tlsClientContext(im.options.caFile);
    if (!ctx) return ctx.error();
    im.tls = std::make_unique<asio::ssl::context>(ctx->release());
  }
  Status s = im.await<Status>(
      [&]() -> asio::awaitable<Status> {
        if (im.closed) co_return errClosed;
        if (im.tls) {
          im.link = std::make_unique<LinkOf<TlsWs>>(im.io, *im.tls);
        } else {
          im.link = std::make_unique<LinkOf<PlainWs>>(im.io);
        }
        asio::steady_timer deadline(im.io);
        deadline.expires_after(timerDuration(timeout));
        auto dialing = std::make_shared<bool>(true);
        deadline.async_wait([&im, dialing](boost::system::error_code ec) {
          if (!ec && *dialing) im.link->cut(errTimedOut);
        });
        Status dialed = co_await im.link->dial(*ep, *proxy, im.options, im.refusal);
        *dialing = false;
        deadline.cancel();
        co_return dialed;
      },
      stop);
  if (!s) {
    if (s.error().is(errTimedOut)) return Error::wrap("dial", errTimedOut);
    return s;
  }
  im.open = !im.closed;
  if (!im.open) return errClosed;
  return ok();
}

const std::optional<UpgradeRefusal>& WebSocket::refusal() const { return impl_->refusal; }

Result<WebSocketMessage> WebSocket::receive(Duration timeout, std::stop_token stop) {
  Impl& im = *impl_;
  if (std::optional<Error> e = im.blockingOnOwnThread()) return *e;
  std::lock_guard<std::mutex> lock(im.readMu);
  if (!im.open) return errClosed;
  Result<WebSocketMessage> r = im.await<Result<WebSocketMessage>>(
      [&]() -> asio::awaitable<Result<WebSocketMessage>> {
        Result<WebSocketMessage> m = co_await im.link->read(timeout);
        im.closeCode = im.link->peerCloseCode();
        co_return m;
      },
      stop);
  if (!r) im.open = false;
  return r;
}

void WebSocket::receiveEach(std::function<void(Result<WebSocketMessage>)> onMessage,
                            Duration timeout) {
  Impl& im = *impl_;
  asio::co_spawn(
      im.io,
      [&im, onMessage = std::move(onMessage), timeout]() -> asio::awaitable<void> {
        Error failure = errClosed;
        try {
          while (im.open) {
            Result<WebSocketMessage> m = co_await im.link->read(timeout);
            im.closeCode = im.link->peerCloseCode();
            if (!m) {
              failure = m.error();
              break;
            }
            onMessage(std::move(m));
          }
        } catch (const std::exception&) {
          // Only an allocation failure gets here; the connection cannot
          // carry on without its reader.
          failure = Error::make("network operation failed unexpectedly");
          im.link->cut(failure);
        }
        im.open = false;
        onMessage(std::move(failure));
      },
      asio::detached);
}

void WebSocket::enqueue(std::string data, bool binary, Duration timeout,
                        std::function<void(Status)> done) {
  Impl& im = *impl_;
  // Queued at once when called on the connection's own thread (an answer
  // from a callback), which spares the thread a round through its queue.
  asio::dispatch(
      im.io, [&im, send = Impl::Send{std::move(data), binary, timeout, std::move(done)}]() mutable {
        if (!im.open) {
          send.done(errClosed);
          return;
        }
        if (im.sends.size() >= im.options.maxQueuedSends) {
          Error why =
              Error::withCause("the peer stopped reading: " + std::to_string(im.sends.size()) +
                                   " messages were waiting to be sent",
                               errNotReading);
          im.link->cut(why);
          im.open = false;
          send.done(why);
          return;
        }
        im.sends.push_back(std::move(send));
        if (im.sending) return;
        im.sending = true;
        asio::co_spawn(im.io, im.drainSends(), asio::detached);
      });
}

Status WebSocket::send(std::string_view data, bool binary, Duration timeout, std::stop_token stop) {
  Impl& im = *impl_;
  if (std::optional<Error> e = im.blockingOnOwnThread()) return *e;
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  enqueue(std::string(data), binary, timeout, [done](Status s) { done->set_value(std::move(s)); });
  std::stop_callback onStop(stop, [&im] { im.endNow(errCancelled); });
  return result.get();
}

Status WebSocket::sendText(std::string_view text, Duration timeout, std::stop_token stop) {
  return send(text, false, timeout, stop);
}

Status WebSocket::sendBinary(std::string_view data, Duration timeout, std::stop_token stop) {
  return send(data, true, timeout, stop);
}

void WebSocket::sendTextLater(std::string text, Duration timeout,
                              std::function<void(Status)> done) {
  enqueue(std::move(text), false, timeout, std::move(done));
}

void WebSocket::close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return;
  bool wasOpen = im.open.exchange(false);
  if (im.io.get_executor().running_in_this_thread()) {
    // A callback on the connection's thread cannot wait for that thread:
    // cut at once instead of saying goodbye.
    if (im.link) im.link->cut(errClosed);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::co_spawn(
      im.io,
      [&im, wasOpen]() -> asio::awaitable<void> {
        if (!im.link || im.link->cutReason()) co_return;
        // A close frame cannot go out in the middle of another message.
        if (wasOpen && !im.link->writing()) {
          co_await im.link->goAway();
        } else {
          im.link->cut(errClosed);
        }
      },
      [done](std::exception_ptr) { done->set_value(); });
  finished.wait();
}

CloseCode WebSocket::closeCode() const { return static_cast<CloseCode>(impl_->closeCode.load()); }

}  // namespace qm
