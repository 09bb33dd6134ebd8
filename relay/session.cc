#include "relay/session.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "relay/frames.h"
#include "relay/texts.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTlsHandshakeTimeout = 15s;
constexpr auto kFirstRequestTimeout = 15s;
constexpr auto kKeepAliveTimeout = 60s;
constexpr auto kBodyTimeout = 15s;
constexpr auto kWriteTimeout = 10s;
constexpr auto kCloseTimeout = 5s;
constexpr auto kLingerTimeout = 2s;
constexpr size_t kMaxLingerBytes = 256 * 1024;
// The agent pings every 20 s; a minute of silence means the link is dead.
constexpr auto kAgentIdleTimeout = 60s;
constexpr auto kAgentHandshakeTimeout = 15s;
constexpr int kMaxRequestsPerConnection = 1000;
constexpr size_t kMaxHeaderBytes = 8 * 1024;
// Messages queued for one computer; with at most maxPending requests plus
// one pong per ping, a longer queue means the computer stopped reading.
constexpr size_t kMaxQueuedMessages = 256;
// Agent secrets are 43 characters; anything much shorter is guessable.
constexpr size_t kMinSecret = 16;
constexpr size_t kMaxSecret = 512;
constexpr int kMaxLoggedIgnoredFrames = 10;
constexpr double kPingsPerSecond = 1;
constexpr double kPingBurst = 30;

using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// Keeps ServerContext::active and openPerAddress in step with the sessions
// that run. It moves with the connection from its HTTP coroutine to a
// computer's reader.
class ActiveGuard {
 public:
  ActiveGuard(ServerContext& ctx, std::string group) : ctx_(&ctx), group_(std::move(group)) {
    ++ctx_->active;
    if (!group_.empty()) ++ctx_->openPerAddress[group_];
  }
  ActiveGuard(ActiveGuard&& o) noexcept
      : ctx_(std::exchange(o.ctx_, nullptr)), group_(std::move(o.group_)) {}
  ~ActiveGuard() {
    if (ctx_ == nullptr) return;
    if (!group_.empty()) {
      auto it = ctx_->openPerAddress.find(group_);
      if (it != ctx_->openPerAddress.end() && --it->second == 0) ctx_->openPerAddress.erase(it);
    }
    if (--ctx_->active == 0 && ctx_->stopping && ctx_->onDrained) ctx_->onDrained();
  }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  ActiveGuard& operator=(ActiveGuard&&) = delete;

 private:
  ServerContext* ctx_;
  std::string group_;
};

// Registers a way to cut this connection while it waits for a request.
class IdleGuard {
 public:
  explicit IdleGuard(ServerContext& ctx) : ctx_(ctx), id_(ctx.nextConnection++) {}
  ~IdleGuard() { clear(); }
  IdleGuard(const IdleGuard&) = delete;
  IdleGuard& operator=(const IdleGuard&) = delete;
  void set(std::function<void()> cut) { ctx_.idle[id_] = std::move(cut); }
  void clear() { ctx_.idle.erase(id_); }

 private:
  ServerContext& ctx_;
  uint64_t id_;
};

Response makeResponse(http::status status, std::string body, unsigned version) {
  Response res{status, version};
  res.set(http::field::server, "quillmoor-relay");
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response errorReply(http::status status, std::string_view message, unsigned version) {
  return makeResponse(status, text::errorBody(message), version);
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

bool isJSONContentType(std::string_view value) {
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return beast::iequals(media, "application/json");
}

// The token of "Bearer <token>", or empty.
std::string_view bearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !beast::iequals(value.substr(0, kScheme.size()), kScheme))
    return {};
  std::string_view rest = value.substr(kScheme.size());
  if (rest.front() != ' ') return {};
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.find_first_of(" \t") != std::string_view::npos) return {};
  return rest;
}

// The client's address for rate limits and logs. Behind a proxy every
// connection comes from the proxy, which names the client as the last entry
// of X-Forwarded-For; entries before it are the client's own claims.
std::string clientAddress(const Parser& parser, const std::string& peer, const ServerContext& ctx) {
  if (!ctx.settings.behindProxy) return peer;
  std::string_view forwarded = parser.get()["X-Forwarded-For"];
  std::string_view last = forwarded.substr(forwarded.rfind(',') + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(last, ec);
  return ec ? peer : parsed.to_string();
}

bool hasBody(const Parser& parser) {
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, Response& res) {
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> closeConnection(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (kIsTls<Stream>) {
    lowest.expires_after(kCloseTimeout);
    co_await stream.async_shutdown(kUseTuple);
  } else {
    boost::system::error_code ec;
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Closing with unread input makes the kernel send a reset, which can
    // destroy the answer before the client reads it (a 413 sent while the
    // body is still arriving). Read and drop what comes, within bounds.
    lowest.expires_after(kLingerTimeout);
    std::array<char, 4096> discard;
    for (size_t total = 0; total < kMaxLingerBytes;) {
      auto [readError, n] = co_await lowest.async_read_some(asio::buffer(discard), kUseTuple);
      if (readError) break;
      total += n;
    }
  }
  lowest.close();
}

// The relay's end of one computer's WebSocket: a queue of outgoing messages
// drained by one writer, so that messages stay whole and in order. The
// writer runs only while there is something to write: an idle computer
// costs no coroutine for it.
template <class Stream>
class WebSocketLink : public AgentLink, public std::enable_shared_from_this<WebSocketLink<Stream>> {
 public:
  WebSocketLink(Stream&& stream, ServerContext& ctx)
      : ws(std::move(stream)), ctx_(ctx), watchdog_(ws.get_executor()) {}

  bool send(std::string message) override {
    if (closing_ || readerDone_) return false;
    if (queued_ >= kMaxQueuedMessages) {
      close("not reading its messages");
      return false;
    }
    queue_.push_back(std::move(message));
    ++queued_;
    startWriter();
    return true;
  }

  void close(std::string_view reason) override {
    if (closing_) return;
    closing_ = true;
    closeReason_ = websocket::close_reason(
        ctx_.stopping ? websocket::close_code::going_away : websocket::close_code::policy_error,
        std::string(reason));
    startWriter();
  }

  // Called by the reader when the connection is over.
  void readerDone() { readerDone_ = true; }

  websocket::stream<Stream> ws;

 private:
  void startWriter() {
    if (writing_ || readerDone_) return;
    writing_ = true;
    asio::co_spawn(ws.get_executor(), writeLoop(), [](std::exception_ptr) {});
  }

  asio::awaitable<void> writeLoop() {
    auto self = this->shared_from_this();
    while (!readerDone_) {
      if (!queue_.empty()) {
        std::string message = std::move(queue_.front());
        queue_.pop_front();
        --queued_;
        ws.text(true);
        armWatchdog();
        auto [ec, n] = co_await ws.async_write(asio::buffer(message), kUseTuple);
        watchdog_.cancel();
        if (ec) {
          beast::get_lowest_layer(ws).close();
          break;
        }
        continue;
      }
      if (closing_) {
        // The WebSocket's handshake time-out bounds the close handshake.
        auto [ec] = co_await ws.async_close(closeReason_, kUseTuple);
        if (ec) beast::get_lowest_layer(ws).close();
      }
      break;
    }
    writing_ = false;
  }

  // A peer that stops reading must not hold a write forever; closing the
  // socket fails the write and, with it, the reader.
  void armWatchdog() {
    watchdog_.expires_after(kWriteTimeout);
    watchdog_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) beast::get_lowest_layer(self->ws).close();
    });
  }

  ServerContext& ctx_;
  asio::steady_timer watchdog_;
  // A list costs nothing while empty, unlike a deque.
  std::list<std::string> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool readerDone_ = false;
  websocket::close_reason closeReason_;
};

// Checks a computer's secret on the store's thread; the network thread
// serves others meanwhile.
asio::awaitable<Result<Admission>> admitOnStore(ServerContext& ctx, std::string machineId,
                                                SecretString secret, bool mayRegister,
                                                const std::string& address) {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<Result<Admission>> result;
  };
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  waiter->timer.expires_at(asio::steady_timer::time_point::max());
  // Only this coroutine holds the waiter, so that it always goes on the
  // network thread; the store's thread sees it through a weak pointer.
  std::weak_ptr<Waiter> weak = waiter;
  auto shared = std::make_shared<const SecretString>(std::move(secret));
  Time now = ctx.clock.now();
  std::string group = addressGroup(address);
  ctx.store.post([weak, ex, shared, machineId, mayRegister, now, group](RegistrationStore& store) {
    Result<Admission> result = store.admit(machineId, shared->str(), now, mayRegister, group);
    return StoreThread::Done([weak, ex, result] {
      asio::post(ex, [weak, result] {
        if (auto w = weak.lock()) {
          w->result = result;
          w->timer.cancel();
        }
      });
    });
  });
  co_await waiter->timer.async_wait(kUseTuple);
  if (!waiter->result) co_return Error::make("relay store: no answer");
  co_return std::move(*waiter->result);
}

// Hands a push on to the sink with only the phones that presented
// themselves for its computer.
void deliverPush(Push push, ServerContext& ctx) {
  if (!ctx.pushTargets.restrict(push)) {
    ctx.log.log("push_refused",
                {{"machine", push.machineId}, {"reason", "no phone presented these targets"}});
    return;
  }
  ctx.sink.deliver(push);
}

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, http::status status, std::string_view message,
                             unsigned version, http::field extra = http::field::unknown,
                             std::string_view extraValue = {}) {
  Response res = errorReply(status, message, version);
  if (extra != http::field::unknown) res.set(extra, extraValue);
  res.keep_alive(false);
  if (co_await writeResponse(stream, res)) co_await closeConnection(stream);
}

// Checks a computer's upgrade request and, once it is admitted, runs its
// WebSocket until it ends.
template <class Stream>
asio::awaitable<void> readAgent(std::shared_ptr<WebSocketLink<Stream>> link, std::string machineId,
                                ActiveGuard active, ServerContext& ctx);

template <class Stream>
asio::awaitable<void> serveAgent(Stream& stream, Parser& parser, std::string machineId,
                                 const std::string& address, ActiveGuard& active,
                                 ServerContext& ctx) {
  auto& req = parser.get();
  unsigned version = req.version();
  if (!validMachineId(machineId)) {
    co_return co_await refuse(stream, http::status::bad_request, text::kBadMachineId, version);
  }
  if (!websocket::is_upgrade(req)) {
    co_return co_await refuse(stream, http::status::upgrade_required, text::kNeedsWebSocket,
                              version, http::field::upgrade, "websocket");
  }
  SecretString secret(std::string(bearerToken(req[http::field::authorization])));
  // The header's copy is no longer needed; drop it before anything else
  // sees the request.
  req.erase(http::field::authorization);
  if (secret.empty() || secret.size() < kMinSecret || secret.size() > kMaxSecret) {
    ctx.log.log("agent_refused",
                {{"machine", machineId}, {"addr", address}, {"reason", "no usable secret"}});
    co_return co_await refuse(stream, http::status::unauthorized, text::kNoSecret, version,
                              http::field::www_authenticate, "Bearer");
  }
  const std::string group = addressGroup(address);
  // Registering takes a token only when it happens: computers that are
  // already known reconnect however often they need to.
  bool mayRegister = ctx.limits.registrations.available(group);
  Result<Admission> admission =
      co_await admitOnStore(ctx, machineId, std::move(secret), mayRegister, address);
  if (admission && *admission == Admission::kRegistered) ctx.limits.registrations.allow(group);
  if (admission && *admission == Admission::kNotRegistered) {
    ctx.log.log("agent_refused",
                {{"machine", machineId}, {"addr", address}, {"reason", "too many registrations"}});
    co_return co_await refuse(stream, http::status::too_many_requests, text::kTooManyRegistrations,
                              version);
  }
  if (ctx.stopping) {
    co_return co_await refuse(stream, http::status::service_unavailable, text::kShuttingDown,
                              version);
  }
  if (!admission && admission.error().find(redisUnavailable)) {
    // The outage is logged once, where it is noticed; a line per computer
    // would repeat it thousands of times.
    co_return co_await refuse(stream, http::status::service_unavailable, text::kStoreUnavailable,
                              version, http::field::retry_after, "30");
  }
  if (!admission) {
    ctx.log.log("store_failed", {{"machine", machineId}, {"error", admission.error().message()}});
    co_return co_await refuse(stream, http::status::internal_server_error, text::kStoreFailed,
                              version);
  }
  if (*admission == Admission::kRejected) {
    ctx.log.log("agent_refused",
                {{"machine", machineId}, {"addr", address}, {"reason", "wrong secret"}});
    co_return co_await refuse(stream, http::status::unauthorized, text::kWrongSecret, version,
                              http::field::www_authenticate, "Bearer");
  }

  auto link = std::make_shared<WebSocketLink<Stream>>(std::move(stream), ctx);
  auto& ws = link->ws;
  // The WebSocket keeps its own time-outs; the TCP stream's would cut
  // the long-lived read.
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(kMaxAgentMessage);
  ws.set_option(websocket::stream_base::timeout{kAgentHandshakeTimeout, kAgentIdleTimeout, true});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "quillmoor-relay"); }));
  auto [acceptError] = co_await ws.async_accept(req, kUseTuple);
  if (acceptError) {
    ctx.log.log("agent_handshake_failed",
                {{"machine", machineId}, {"addr", address}, {"error", acceptError.message()}});
    co_return;
  }
  if (ctx.stopping) {
    link->close("relay shutting down");
    co_return;
  }

  ctx.hub.attach(machineId, link);
  ctx.log.log("agent_connected",
              {{"machine", machineId},
               {"addr", address},
               {"registered", *admission == Admission::kRegistered ? "new" : "known"}});
  // The reader carries on in a coroutine of its own, so that this one and
  // its callers end and free the HTTP request, its parser and buffer.
  asio::co_spawn(co_await asio::this_coro::executor,
                 readAgent(std::move(link), std::move(machineId), std::move(active), ctx),
                 [&ctx](std::exception_ptr e) {
                   if (e) ctx.log.log("session_failed", {{"what", "computer link"}});
                 });
}

// Reads a computer's messages until its WebSocket ends; the connection
// counts as open while `active` lives.
template <class Stream>
asio::awaitable<void> readAgent(std::shared_ptr<WebSocketLink<Stream>> link, std::string machineId,
                                [[maybe_unused]] ActiveGuard active, ServerContext& ctx) {
  auto& ws = link->ws;
  beast::flat_buffer buffer;
  int ignored = 0;
  TokenBucket pings(kPingsPerSecond, kPingBurst, ctx.clock.now());
  boost::system::error_code readError;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kUseTuple);
    if (ec) {
      readError = ec;
      break;
    }
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    Result<AgentFrame> frame =
        ws.got_text() ? parseAgentFrame(message) : Error::make("not a text message");
    if (!frame) {
      if (++ignored <= kMaxLoggedIgnoredFrames) {
        ctx.log.log("frame_ignored", {{"machine", machineId}, {"reason", frame.error().message()}});
      }
      continue;
    }
    switch (frame->kind) {
      case AgentFrame::Kind::kPing:
        // The agent pings every 20 s; pings beyond a few a second get no pong.
        if (pings.take(ctx.clock.now())) link->send(std::string(kPong));
        break;
      case AgentFrame::Kind::kResponse:
        ctx.hub.answer(machineId, link.get(), std::move(frame->response));
        break;
      case AgentFrame::Kind::kNotify:
        if (ctx.limits.notifies.allow(machineId)) {
          deliverPush(Push{machineId, std::move(frame->notify)}, ctx);
        } else {
          ctx.log.log("push_refused",
                      {{"machine", machineId}, {"reason", "too many notifications"}});
        }
        break;
      case AgentFrame::Kind::kCard:
        if (ctx.limits.cards.allow(machineId)) {
          deliverPush(Push{machineId, std::move(frame->card)}, ctx);
        } else {
          ctx.log.log("push_refused",
                      {{"machine", machineId}, {"reason", "too many card updates"}});
        }
        break;
    }
  }
  link->readerDone();
  ctx.hub.detach(machineId, link.get());
  std::string ignoredCount = std::to_string(ignored);
  ctx.log.log(
      "agent_disconnected",
      {{"machine", machineId}, {"reason", readError.message()}, {"ignored_frames", ignoredCount}});
}

// A phone's request: checked, forwarded to its computer, and answered with
// what the computer said. Returns nullopt when the connection broke.
template <class Stream>
asio::awaitable<std::optional<Response>> servePhone(Stream& stream, beast::flat_buffer& buffer,
                                                    Parser& parser, std::string_view path,
                                                    const std::string& address, ServerContext& ctx,
                                                    bool& keepAlive) {
  auto& req = parser.get();
  unsigned version = req.version();
  // /v1/m/<machineId>/<what>
  std::string_view rest = path.substr(std::string_view("/v1/m/").size());
  size_t slash = rest.find('/');
  std::string_view what =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::string machineId(rest.substr(0, slash));
  if (what != "pair" && what != "hello" && what != "command") {
    keepAlive = keepAlive && !hasBody(parser);
    co_return errorReply(http::status::not_found, text::kNotFound, version);
  }
  if (!validMachineId(machineId)) {
    keepAlive = keepAlive && !hasBody(parser);
    co_return errorReply(http::status::not_found, text::kBadMachineId, version);
  }
  if (req.method() != http::verb::post) {
    keepAlive = keepAlive && !hasBody(parser);
    Response res = errorReply(http::status::method_not_allowed, text::kMethod, version);
    res.set(http::field::allow, "POST");
    co_return res;
  }
  if (!isJSONContentType(req[http::field::content_type])) {
    keepAlive = false;
    co_return errorReply(http::status::unsupported_media_type, text::kContentType, version);
  }
  if (!ctx.limits.requests.allow(addressGroup(address))) {
    keepAlive = false;
    ctx.log.log("rate_limited", {{"addr", address}, {"what", "request"}});
    co_return errorReply(http::status::too_many_requests, text::kRateLimited, version);
  }
  if (!ctx.limits.machineRequests.allow(machineId)) {
    keepAlive = false;
    ctx.log.log("rate_limited", {{"machine", machineId}, {"what", "requests to this computer"}});
    co_return errorReply(http::status::too_many_requests, text::kComputerRateLimited, version);
  }
  beast::get_lowest_layer(stream).expires_after(kBodyTimeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
  // A declared length over the limit was refused with the header; this
  // catches a chunked body that grows past it.
  if (ec == http::error::body_limit) {
    keepAlive = false;
    co_return errorReply(http::status::payload_too_large, text::kTooLarge, version);
  }
  if (ec) co_return std::nullopt;

  std::string relayPath = "/v1/" + std::string(what);
  // A computer held by another relay is reached through it; that relay
  // applies the computer's request limit for all relays together.
  // (Two statements, not a conditional expression: GCC 12 mishandles the
  // lifetimes of co_await results in one.)
  PhoneAnswer answer;
  if (ctx.cluster != nullptr && !ctx.hub.connected(machineId)) {
    answer = co_await ctx.cluster->forward(machineId, relayPath, std::move(req.body()));
  } else {
    answer = co_await forwardHeld(ctx, machineId, relayPath, std::move(req.body()));
  }
  std::string status = std::to_string(answer.status);
  ctx.log.log("phone_request",
              {{"machine", machineId}, {"path", relayPath}, {"status", status}, {"addr", address}});
  if (ctx.stopping) keepAlive = false;
  co_return makeResponse(static_cast<http::status>(answer.status), std::move(answer.body), version);
}

}  // namespace

asio::awaitable<PhoneAnswer> forwardHeld(ServerContext& ctx, std::string machineId,
                                         std::string path, std::string body) {
  // A hello the computer accepts names the push token and card id the
  // computer may push to from now on.
  std::optional<HelloRequest> hello;
  if (path == "/v1/hello") {
    if (auto parsed = HelloRequest::fromJSON(body)) hello = std::move(*parsed);
  }
  PhoneAnswer answer = co_await ctx.hub.forward(machineId, std::move(path), std::move(body));
  if (hello && answer.status >= 200 && answer.status < 300) {
    ctx.pushTargets.remember(machineId, *hello);
  }
  co_return answer;
}

namespace {

template <class Stream>
asio::awaitable<void> serve(Stream& stream, const std::string& address, bool overRate,
                            ActiveGuard& active, ServerContext& ctx) {
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (kIsTls<Stream>) {
    lowest.expires_after(kTlsHandshakeTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) {
      ctx.log.log("tls_failed", {{"addr", address}, {"error", ec.message()}});
      lowest.close();
      co_return;
    }
  }
  // A client over the connection rate is answered at once, before it is
  // read: waiting for its request would let it hold the connection.
  if (overRate) {
    ctx.log.log("rate_limited", {{"addr", address}, {"what", "connection"}});
    co_return co_await refuse(stream, http::status::too_many_requests, text::kRateLimited, 11);
  }
  beast::flat_buffer buffer;
  IdleGuard idle(ctx);
  for (int count = 0; count < kMaxRequestsPerConnection && !ctx.stopping; ++count) {
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxPhoneBody);
    lowest.expires_after(count == 0 ? kFirstRequestTimeout : kKeepAliveTimeout);
    idle.set([&lowest] { lowest.cancel(); });
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    idle.clear();
    // The parser refuses a Content-Length over the body limit as soon as
    // it reads the header.
    if (ec == http::error::body_limit) {
      co_return co_await refuse(stream, http::status::payload_too_large, text::kTooLarge, 11);
    }
    if (ec == http::error::header_limit) {
      co_return co_await refuse(stream, http::status::request_header_fields_too_large,
                                text::kTooLarge, 11);
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      break;
    }
    if (ec) co_return co_await refuse(stream, http::status::bad_request, text::kBadRequest, 11);

    auto& req = parser.get();
    unsigned version = req.version();
    std::string_view path = pathOf(req.target());
    const std::string client = clientAddress(parser, address, ctx);
    if (ctx.stopping) {
      co_return co_await refuse(stream, http::status::service_unavailable, text::kShuttingDown,
                                version);
    }
    if (path.starts_with("/v1/agent/")) {
      co_return co_await serveAgent(stream, parser,
                                    std::string(path.substr(std::string_view("/v1/agent/").size())),
                                    client, active, ctx);
    }

    bool keepAlive = req.keep_alive();
    std::optional<Response> res;
    if (path.starts_with("/v1/m/")) {
      res = co_await servePhone(stream, buffer, parser, path, client, ctx, keepAlive);
      if (!res) break;
    } else {
      // Other requests are answered from the header alone; a body would
      // be left unread, so the connection cannot carry on.
      keepAlive = keepAlive && !hasBody(parser);
      if (path == "/healthz") {
        if (req.method() == http::verb::get) {
          res = makeResponse(http::status::ok, R"({"status":"ok"})", version);
        } else {
          res = errorReply(http::status::method_not_allowed, text::kMethod, version);
          res->set(http::field::allow, "GET");
        }
      } else {
        res = errorReply(http::status::not_found, text::kNotFound, version);
      }
    }
    // The last answer a connection carries says so, so that the client
    // does not send its next request into a closing connection.
    keepAlive = keepAlive && !ctx.stopping && count + 1 < kMaxRequestsPerConnection;
    res->keep_alive(keepAlive);
    if (!co_await writeResponse(stream, *res)) co_return;
    if (!keepAlive) break;
  }
  co_await closeConnection(stream);
}

}  // namespace

template <class Stream>
asio::awaitable<void> serveConnection(Stream stream, std::string address, std::string group,
                                      bool overRate, ServerContext& ctx) {
  ActiveGuard active(ctx, std::move(group));
  try {
    co_await serve(stream, address, overRate, active, ctx);
  } catch (const std::exception& e) {
    // Only allocation failures and the like get here; the session ends and
    // the relay carries on.
    ctx.log.log("session_failed", {{"addr", address}, {"error", e.what()}});
  }
}

template asio::awaitable<void> serveConnection<beast::tcp_stream>(beast::tcp_stream, std::string,
                                                                  std::string, bool,
                                                                  ServerContext&);
template asio::awaitable<void> serveConnection<asio::ssl::stream<beast::tcp_stream>>(
    asio::ssl::stream<beast::tcp_stream>, std::string, std::string, bool, ServerContext&);

}  // namespace qm::relay
