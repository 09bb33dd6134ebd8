/*
 * Brings up a client connection in steps, as coroutines on a stream the caller owns: TCP first,
 * then a tunnel if a proxy is used, then the TLS handshake. Each step looks at the Cut's reason as
 * soon as an awaited operation resumes, before that operation's own error code. Cutting closes
 * what is being waited on, so the error code would tell of the closing and not of the deadline or
 * stop behind it.
 */
#include "net/connect.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <optional>
#include <tuple>

#include "net/tls.h"

namespace qm::netio {

namespace http = beast::http;

std::chrono::steady_clock::duration timerDuration(Duration d) {
  // A year stands for "no limit" without overflowing now() + d.
  constexpr Duration kLongest = std::chrono::hours(24 * 365);
  // Clamping before the cast keeps the conversion itself in range. A negative duration becomes
  // zero, so its timer expires at once, and 400 days become 365.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::clamp(d, Duration::zero(), kLongest));
}

namespace {

// The address itself when `host` is written as one (and `port` as a number):
// such a host needs no look-up, and the resolver would hand it to a thread
// of its own and back.
std::optional<tcp::endpoint> numericEndpoint(const std::string& host, const std::string& port) {
  boost::system::error_code invalid;
  asio::ip::address address = asio::ip::make_address(host, invalid);
  uint16_t number = 0;
  const char* end = port.data() + port.size();
  auto [stop, failed] = std::from_chars(port.data(), end, number);
  // The port must be a number to its last character: "443x" leaves `stop` short of `end`, and
  // "70000" does not fit 16 bits. Such a port, or a host that is a name, goes to the resolver
  // instead.
  if (invalid || failed != std::errc() || stop != end) return std::nullopt;
  return tcp::endpoint(address, number);
}

}  // namespace

asio::awaitable<Status> connectTcp(beast::tcp_stream& stream, tcp::resolver& resolver,
                                   const std::string& host, const std::string& port,
                                   const Cut& cut) {
  boost::system::error_code connectError;
  if (std::optional<tcp::endpoint> direct = numericEndpoint(host, port)) {
    std::tie(connectError) = co_await stream.async_connect(*direct, kUse);
  } else {
    auto [resolveError, addresses] = co_await resolver.async_resolve(host, port, kUse);
    // Needed even when the look-up succeeded, as a cut may come just before this coroutine
    // resumes. Connecting would open the closed socket again, and Cut::now acts only once, so that
    // reason could not stop the new attempt.
    if (cut.reason) co_return *cut.reason;
    if (resolveError) {
      co_return Error::make("couldn't resolve " + host + ": " + resolveError.message());
    }
    // Tries the addresses in turn; which of them answered is not needed.
    std::tie(connectError, std::ignore) = co_await stream.async_connect(addresses, kUse);
  }
  if (cut.reason) co_return *cut.reason;
  if (connectError) {
    co_return Error::make("couldn't connect to " + authority(host, port) + ": " +
                          connectError.message());
  }
  co_return ok();
}

asio::awaitable<Status> openTunnel(beast::tcp_stream& stream, const HttpProxy& proxy,
                                   const Endpoint& to, const Cut& cut) {
  // CONNECT takes host and port as its target, not a path, and the Host field repeats them.
  std::string where = authority(to.host, to.port);
  http::request<http::empty_body> req{http::verb::connect, where, 11};
  req.set(http::field::host, where);
  if (!proxy.authorization.empty()) {
    req.set(http::field::proxy_authorization, proxy.authorization.str());
  }
  auto [writeError, written] = co_await http::async_write(stream, req, kUse);
  if (cut.reason) co_return *cut.reason;
  if (writeError) co_return Error::make("couldn't talk to the proxy: " + writeError.message());
  // A read may bring in bytes beyond the header. They would be lost with this buffer on return, so
  // leftovers are treated as an error below.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  auto [readError, headerSize] = co_await http::async_read_header(stream, buffer, parser, kUse);
  if (cut.reason) co_return *cut.reason;
  if (readError) co_return Error::make("no answer from the proxy: " + readError.message());
  int status = parser.get().result_int();
  // Any 2xx status opens the tunnel; a 407, for instance, is reported as "(HTTP 407)".
  if (status < 200 || status > 299) {
    co_return Error::make("the proxy refused the tunnel to " + where + " (HTTP " +
                          std::to_string(status) + ")");
  }
  // TLS, HTTP and the WebSocket upgrade all begin with the client speaking.
  if (buffer.size() != 0) co_return Error::make("the proxy sent data before the tunnel opened");
  co_return ok();
}

asio::awaitable<Status> startTls(TlsStream& stream, const std::string& host, const Cut& cut) {
  // Must come before the handshake, during which the peer's certificate is verified. A failure
  // here returns before the handshake begins.
  if (Status s = tlsExpectHost(stream.native_handle(), host); !s) co_return s;
  auto [tlsError] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUse);
  if (cut.reason) co_return *cut.reason;
  if (tlsError) co_return Error::make("TLS handshake with " + host + ": " + tlsError.message());
  co_return ok();
}

}  // namespace qm::netio
