/*
 * Sends each HTTP or HTTPS request over a connection of its own and returns the whole answer or an
 * error. Both ways of sending run the same coroutine, exchange, which parses the URL, connects,
 * adds TLS if the scheme asks for it and hands the stream to talk. send blocks the calling thread
 * on a private io_context and can be stopped by a token; sendAsync runs on the caller's executor,
 * where only the time-out cuts a request short.
 */
#include "net/http.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>

#include "net/connect.h"
#include "net/tls.h"
#include "net/url.h"

namespace qm {

using namespace netio;
namespace http = beast::http;

// What a client's requests have in common. Running requests hold the pointer too, so this lives
// until the last of them ends, even if the client is gone by then.
struct HttpClient::Shared {
  explicit Shared(HttpClientOptions o) : options(std::move(o)) {}

  // The TLS context, made once.
  Result<std::shared_ptr<asio::ssl::context>> trust() {
    // Held while the context is built, so requests that start together make just one. A failure is
    // not remembered: `tls` stays null and the next call tries again.
    std::lock_guard<std::mutex> lock(mu);
    if (tls) return tls;
    Result<SslCtxPtr> ctx = tlsClientContext(options.caFile);
    if (!ctx) return ctx.error();
    // The Asio context takes over the released pointer and frees it.
    tls = std::make_shared<asio::ssl::context>(ctx->release());
    return tls;
  }

  const HttpClientOptions options;
  std::mutex mu;
  std::shared_ptr<asio::ssl::context> tls;  // guarded by mu
};

namespace {

// Writes the request and reads the answer over a connected stream.
template <class Stream>
asio::awaitable<Result<HttpAnswer>> talk(Stream& stream, const Endpoint& ep,
                                         const HttpRequest& request, const std::string& userAgent,
                                         const Cut& cut) {
  http::verb verb = http::string_to_verb(request.method);
  http::request<http::string_body> req{verb, ep.target, 11};
  req.set(http::field::host, ep.hostHeader);
  if (!request.contentType.empty()) req.set(http::field::content_type, request.contentType);
  if (!userAgent.empty()) req.set(http::field::user_agent, userAgent);
  req.keep_alive(false);
  // Set after the defaults, and set replaces a field of the same name, so a caller's header
  // overrides Host or User-Agent. Of a name given twice, the last value stays.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  // Comes after the body is in place, because it works out Content-Length from it.
  req.prepare_payload();
  auto [writeError, written] = co_await http::async_write(stream, req, kUse);
  if (cut.reason) co_return *cut.reason;
  if (writeError) co_return Error::make("couldn't send the request: " + writeError.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Counts the body only, and must be set before reading. A body of exactly maxAnswer bytes still
  // passes.
  parser.body_limit(request.maxAnswer);
  auto [readError, read] = co_await http::async_read(stream, buffer, parser, kUse);
  if (cut.reason) co_return *cut.reason;
  if (readError == http::error::body_limit) {
    co_return Error::make("the answer is larger than " + std::to_string(request.maxAnswer) +
                          " bytes");
  }
  if (readError) co_return Error::make("no answer: " + readError.message());
  http::response<http::string_body> res = parser.release();
  HttpAnswer answer;
  answer.status = static_cast<int>(res.result_int());
  // A field the server sent twice stays two entries, of which HttpAnswer::header finds the first.
  for (const auto& field : res) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = std::move(res.body());
  co_return answer;
}

// One request from start to answer on the current executor. `cut` lets the
// caller end it early; its deadline is the request's time-out.
asio::awaitable<Result<HttpAnswer>> exchange(std::shared_ptr<HttpClient::Shared> shared,
                                             HttpRequest request, Cut& cut) {
  Result<Endpoint> ep = parseEndpoint(request.url, "http", "https");
  if (!ep) co_return ep.error();
  // Checked before connecting, as talk converts the method again without a test. The match heeds
  // case: "get" is unknown.
  if (http::string_to_verb(request.method) == http::verb::unknown) {
    co_return Error::make("unknown HTTP method \"" + request.method + "\"");
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (ep->secure) {
    Result<std::shared_ptr<asio::ssl::context>> trust = shared->trust();
    if (!trust) co_return trust.error();
    tls = *trust;
  }

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // Just one of the two is filled. `lowest` names the TCP stream in either, so connecting and
  // closing need no second version.
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> secure;
  if (tls) {
    secure.emplace(ex, *tls);
  } else {
    plain.emplace(ex);
  }
  beast::tcp_stream& lowest = tls ? beast::get_lowest_layer(*secure) : *plain;
  // The request waits either on the resolver or on the stream, so both are ended; closing the
  // stream breaks off a connect, handshake, write or read.
  cut.stop = [&resolver, &lowest] {
    resolver.cancel();
    lowest.close();
  };
  // Forget the stop with this frame, whose resolver and stream it names.
  struct Forget {
    Cut& cut;
    ~Forget() { cut.stop = nullptr; }
  } forget{cut};
  // A cut made before `stop` was set had nothing to close, so its reason has to be noticed here.
  if (cut.reason) co_return *cut.reason;

  asio::steady_timer deadline(ex);
  // Started once, so look-up, connect, handshake and answer share a single allowance.
  deadline.expires_after(timerDuration(request.timeout));
  // Cancelling the timer can't recall a handler already queued with success. That handler may run
  // after `cut` is gone, so it asks this flag first, which it co-owns.
  auto running = std::make_shared<bool>(true);
  deadline.async_wait([&cut, running](boost::system::error_code ec) {
    if (!ec && *running) cut.now(errTimedOut);
  });
  // Runs on each later way out. Declared after the stream, the timer and `forget`, it is destroyed
  // before them.
  struct Stop {
    asio::steady_timer& timer;
    std::shared_ptr<bool> running;
    ~Stop() {
      *running = false;
      timer.cancel();
    }
  } stopDeadline{deadline, running};

  if (Status s = co_await connectTcp(lowest, resolver, ep->host, ep->port, cut); !s) {
    co_return s.error();
  }
  if (secure) {
    if (Status s = co_await startTls(*secure, ep->host, cut); !s) co_return s.error();
    co_return co_await talk(*secure, *ep, request, shared->options.userAgent, cut);
  }
  co_return co_await talk(*plain, *ep, request, shared->options.userAgent, cut);
}

}  // namespace

// Gives the first match. An absent field and one with an empty value look the same to the caller.
std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return "";
}

HttpClient::HttpClient(HttpClientOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

// Makes the TLS context ahead of the first request, so that a failure shows early; a success is
// kept for later requests.
Status HttpClient::loadTrust() const {
  Result<std::shared_ptr<asio::ssl::context>> trust = shared_->trust();
  if (!trust) return trust.error();
  return ok();
}

Result<HttpAnswer> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  // The whole request runs on the calling thread inside io.run(), which returns when no work is
  // left, so the lambdas may refer to these locals.
  asio::io_context io(1);
  Cut cut;
  std::optional<Result<HttpAnswer>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await exchange(shared_, request, cut); },
      [&](std::exception_ptr e) {
        if (e && !result) result = Error::make("HTTP request failed unexpectedly");
      });
  {
    // The stop may be requested on another thread, while a Cut belongs to the I/O thread, hence
    // the post. If it was requested already, the callback runs right here and its post waits for
    // io.run().
    std::stop_callback onStop(stop, [&] { asio::post(io, [&] { cut.now(errCancelled); }); });
    io.run();
  }
  if (!result) return Error::make("HTTP request ended without an answer");
  return std::move(*result);
}

void HttpClient::sendAsync(const asio::any_io_executor& executor, HttpRequest request,
                           std::function<void(Result<HttpAnswer>)> done) const {
  // Shared by the coroutine and its completion handler, since either may be the one to report.
  auto finish = std::make_shared<std::function<void(Result<HttpAnswer>)>>(std::move(done));
  asio::co_spawn(
      executor,
      [shared = shared_, request = std::move(request), finish]() -> asio::awaitable<void> {
        Cut cut;
        Result<HttpAnswer> r = co_await exchange(shared, request, cut);
        // Taken out of `finish` before the call, so that an exception thrown by `done` itself is
        // not answered with a second call.
        auto call = std::move(*finish);
        call(std::move(r));
      },
      [finish](std::exception_ptr e) {
        if (e && *finish) (*finish)(Error::make("HTTP request failed unexpectedly"));
      });
}

}  // namespace qm
