#include "relay/session.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "relay/frames.h"
#include "relay/texts.h"
#include "relay/websocket_codec.h"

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
// What a plain link reads at once, into the buffer all links share; and
// what a TLS link reads into, its own.
constexpr size_t kLinkInputSize = 32 * 1024;
constexpr size_t kTlsReadSize = 4 * 1024;
constexpr int kReadsPerWakeup = 4;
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

// How a computer's link holds its connection. Plain TCP gives up Beast's
// stream and its timers once the upgrade is answered; TLS keeps its stream,
// which holds OpenSSL's buffers per connection anyway.
template <class Stream>
using LinkSocket = std::conditional_t<kIsTls<Stream>, Stream, asio::ip::tcp::socket>;

template <class Stream>
LinkSocket<Stream> linkSocket(Stream& stream) {
  if constexpr (kIsTls<Stream>) {
    return std::move(stream);
  } else {
    return stream.release_socket();
  }
}

// The relay's end of one computer's WebSocket. Outgoing messages wait in a
// queue drained by one write at a time, so that they stay whole and in
// order. While idle the link holds no buffer, timer or coroutine: a plain
// TCP link waits for its socket to become readable and then reads into the
// buffer all links share; the sweep, not a timer, notices silence and
// stuck writes.
template <class Socket>
class ComputerLink final : public AgentLink,
                           public SweptLink,
                           public std::enable_shared_from_this<ComputerLink<Socket>> {
 public:
  static constexpr bool kPlain = std::is_same_v<Socket, asio::ip::tcp::socket>;

  ComputerLink(Socket socket, std::string machineId, ActiveGuard active, ServerContext& ctx)
      : socket_(std::move(socket)),
        ctx_(ctx),
        machineId_(std::move(machineId)),
        active_(std::move(active)),
        reader_(kMaxAgentMessage),
        pings_(kPingsPerSecond, kPingBurst, ctx.clock.now()),
        lastHeard_(ctx.linkClock.now()) {
    ctx_.links.push_back(*this);
    if constexpr (kPlain) {
      boost::system::error_code ignored;
      socket_.non_blocking(true, ignored);
    }
  }

  // Reads `early`, what came after the upgrade request in the same read,
  // then what the computer sends next. `attached`: the hub knows this link
  // and must forget it when it ends.
  void start(std::span<char> early, bool attached) {
    attached_ = attached;
    if (!early.empty() && !consume(early)) return;
    readMore();
  }

  bool send(std::string message) override {
    return enqueue(framing::Opcode::kText, std::move(message));
  }

  void close(std::string_view reason) override {
    startClose(ctx_.stopping ? framing::kCloseGoingAway : framing::kClosePolicy, reason);
  }

  void sweep(Time now) override {
    if (ended_) return;
    // The link may go with the hub's reference while it ends.
    auto self = this->shared_from_this();
    if (writing_ && now - writeSince_ > kWriteTimeout) {
      end("write timed out");
    } else if (closing_ && now - closeSince_ > kCloseTimeout) {
      end("close not answered");
    } else if (now - lastHeard_ > kAgentIdleTimeout) {
      end("silent for too long");
    }
  }

 private:
  struct Outgoing {
    framing::Opcode opcode;
    std::string payload;
  };

  bool enqueue(framing::Opcode opcode, std::string payload) {
    if (closing_ || ended_) return false;
    if (queue_.size() >= kMaxQueuedMessages) {
      close("not reading its messages");
      return false;
    }
    queue_.push_back(Outgoing{opcode, std::move(payload)});
    writeNext();
    return true;
  }

  // Queues the close frame after what is queued; nothing is sent after it.
  void startClose(uint16_t code, std::string_view reason) {
    if (closing_ || ended_) return;
    closing_ = true;
    closeSince_ = ctx_.linkClock.now();
    queue_.push_back(Outgoing{framing::Opcode::kClose, framing::closePayload(code, reason)});
    writeNext();
  }

  void writeNext() {
    if (writing_ || ended_ || queue_.empty()) return;
    writing_ = true;
    writeSince_ = ctx_.linkClock.now();
    const Outgoing& out = queue_.front();
    size_t n = framing::encodeHeader(header_, out.opcode, out.payload.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header_.data(), n),
                                              asio::buffer(out.payload)};
    asio::async_write(socket_, buffers,
                      [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
                        self->written(ec);
                      });
  }

  void written(boost::system::error_code ec) {
    writing_ = false;
    if (ended_) return;
    if (ec) return end(ec.message());
    bool wasClose = queue_.front().opcode == framing::Opcode::kClose;
    queue_.pop_front();
    if (!wasClose) return writeNext();
    closeSent_ = true;
    // Once both sides have closed, or the computer broke the framing and
    // is no longer read, the connection is over.
    if (!reading_) end(endReason_);
  }

  void readMore() {
    if (ended_ || !reading_) return;
    auto self = this->shared_from_this();
    if constexpr (kPlain) {
      socket_.async_wait(asio::ip::tcp::socket::wait_read,
                         [self](boost::system::error_code ec) { self->readable(ec); });
    } else {
      if (!tlsInput_) tlsInput_ = std::make_unique<char[]>(kTlsReadSize);
      socket_.async_read_some(asio::buffer(tlsInput_.get(), kTlsReadSize),
                              [self](boost::system::error_code ec, size_t n) {
                                if (self->ended_) return;
                                if (ec) return self->end(ec.message());
                                if (self->consume({self->tlsInput_.get(), n})) self->readMore();
                              });
    }
  }

  void readable(boost::system::error_code ec) {
    if (ended_) return;
    if (ec) return end(ec.message());
    std::vector<char>& input = ctx_.linkInput;
    if (input.size() < kLinkInputSize) input.resize(kLinkInputSize);
    // A few reads at most, so that one busy computer cannot keep the
    // others waiting.
    for (int i = 0; i < kReadsPerWakeup; ++i) {
      size_t n = socket_.read_some(asio::buffer(input), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return end(ec.message());
      if (!consume({input.data(), n})) return;
      if (n < input.size()) break;
    }
    readMore();
  }

  // Acts on what arrived; false once reading has stopped.
  bool consume(std::span<char> data) {
    lastHeard_ = ctx_.linkClock.now();
    while (auto event = reader_.feed(data)) {
      using Kind = framing::Event::Kind;
      switch (event->kind) {
        case Kind::kText:
          if (!closing_) received(event->payload);
          break;
        case Kind::kBinary:
          if (!closing_) ignore("not a text message");
          break;
        case Kind::kPing:
          enqueue(framing::Opcode::kPong, std::string(event->payload));
          break;
        case Kind::kPong:
          break;
        case Kind::kClose:
          reading_ = false;
          endReason_ = "closed by the computer";
          if (closing_) {
            if (closeSent_) end(endReason_);
          } else {
            startClose(event->code == framing::kCloseNoCode ? framing::kCloseNormal : event->code,
                       {});
          }
          return false;
        case Kind::kFailed:
          reading_ = false;
          endReason_ = event->payload;
          if (closing_) {
            end(endReason_);
          } else {
            startClose(event->code, event->payload);
          }
          return false;
      }
      if (ended_) return false;
    }
    return true;
  }

  void received(std::string_view message) {
    Result<AgentFrame> frame = parseAgentFrame(message);
    if (!frame) return ignore(frame.error().message());
    switch (frame->kind) {
      case AgentFrame::Kind::kPing:
        // The agent pings every 20 s; pings beyond a few a second get no pong.
        if (pings_.take(ctx_.clock.now())) send(std::string(kPong));
        break;
      case AgentFrame::Kind::kResponse:
        ctx_.hub.answer(machineId_, this, std::move(frame->response));
        break;
      case AgentFrame::Kind::kNotify:
        pushWithin(ctx_.limits.notifies, std::move(frame->notify), "too many notifications");
        break;
      case AgentFrame::Kind::kCard:
        pushWithin(ctx_.limits.cards, std::move(frame->card), "too many card updates");
        break;
    }
  }

  // Hands `content` on as a push when this computer's `limit` allows one.
  template <class Content>
  void pushWithin(RateLimiter& limit, Content content, std::string_view tooMany) {
    if (!limit.allow(machineId_)) {
      ctx_.log.log("push_refused", {{"machine", machineId_}, {"reason", std::string(tooMany)}});
      return;
    }
    deliverPush(Push{machineId_, std::move(content)}, ctx_);
  }

  void ignore(const std::string& reason) {
    if (++ignored_ <= kMaxLoggedIgnoredFrames) {
      ctx_.log.log("frame_ignored", {{"machine", machineId_}, {"reason", reason}});
    }
  }

  // Closes the connection and forgets the link; what is pending fails.
  void end(std::string_view reason) {
    if (ended_) return;
    ended_ = true;
    unlink();
    if constexpr (kPlain) {
      boost::system::error_code ignored;
      socket_.close(ignored);
    } else {
      beast::get_lowest_layer(socket_).close();
    }
    if (!attached_) return;
    ctx_.hub.detach(machineId_, this);
    std::string ignoredCount = std::to_string(ignored_);
    ctx_.log.log("agent_disconnected", {{"machine", machineId_},
                                        {"reason", std::string(reason)},
                                        {"ignored_frames", ignoredCount}});
  }

  Socket socket_;
  ServerContext& ctx_;
  const std::string machineId_;
  ActiveGuard active_;
  framing::FrameReader reader_;
  TokenBucket pings_;
  // TLS only: where the link reads into.
  std::unique_ptr<char[]> tlsInput_;
  std::list<Outgoing> queue_;
  // The header of the frame being written.
  std::array<uint8_t, framing::kMaxHeader> header_{};
  Time lastHeard_;
  Time writeSince_;
  Time closeSince_;
  // Why the connection ends once the close handshake is over; a literal.
  std::string_view endReason_;
  int ignored_ = 0;
  bool attached_ = false;
  bool reading_ = true;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool ended_ = false;
};

// Checks a computer's upgrade request and, once it is admitted, hands the
// connection to the computer's link. `buffer` holds what was read after the
// request.
template <class Stream>
asio::awaitable<void> serveAgent(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                 std::string machineId, const std::string& address,
                                 ActiveGuard& active, ServerContext& ctx) {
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

  // The library answers the upgrade, with its checks of the request's
  // headers; the link runs the connection from then on.
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kAgentHandshakeTimeout);
  {
    websocket::stream<Stream&> ws(stream);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quillmoor-relay"); }));
    auto [acceptError] = co_await ws.async_accept(req, kUseTuple);
    if (acceptError) {
      ctx.log.log("agent_handshake_failed",
                  {{"machine", machineId}, {"addr", address}, {"error", acceptError.message()}});
      co_return;
    }
  }
  lowest.expires_never();
  auto link = std::make_shared<ComputerLink<LinkSocket<Stream>>>(linkSocket(stream), machineId,
                                                                 std::move(active), ctx);
  std::span<char> early(static_cast<char*>(buffer.data().data()), buffer.size());
  if (ctx.stopping) {
    link->start(early, false);
    link->close("relay shutting down");
    co_return;
  }
  ctx.hub.attach(machineId, link);
  ctx.log.log("agent_connected",
              {{"machine", machineId},
               {"addr", address},
               {"registered", *admission == Admission::kRegistered ? "new" : "known"}});
  link->start(early, true);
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

void sweepLinks(ServerContext& ctx) {
  Time now = ctx.linkClock.now();
  // A link that ends leaves the list; step past it first.
  for (auto it = ctx.links.begin(); it != ctx.links.end();) (it++)->sweep(now);
}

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
      co_return co_await serveAgent(stream, buffer, parser,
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
