// The steps every client connection of net/ takes, written once over Asio
// and Beast: resolving and connecting, a proxy's tunnel, the TLS handshake,
// and cutting an operation short from outside. Heavy: include it only from
// net/'s own sources, never from a header others include.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "net/proxy.h"
#include "net/url.h"

namespace qm::netio {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Every asynchronous operation answers with its error code instead of
// throwing.
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Why an operation in progress was cut short from outside (its deadline,
// the caller's stop, a close), and how to cut it: `stop` closes whatever
// the operation waits on. The first reason given is kept. Used on the I/O
// thread only.
struct Cut {
  std::optional<Error> reason;
  std::function<void()> stop;

  void now(Error why) {
    if (reason) return;
    reason = std::move(why);
    if (stop) stop();
  }
};

// A steady_timer's duration for `d`, kept short of the clock's overflow.
std::chrono::steady_clock::duration timerDuration(Duration d);

// Resolves host:port and connects `stream` to the first address that
// answers. Errors name the host.
asio::awaitable<Status> connectTcp(beast::tcp_stream& stream, tcp::resolver& resolver,
                                   const std::string& host, const std::string& port,
                                   const Cut& cut);

// Asks the proxy that `stream` is connected to for a tunnel to `to`. A
// refusal names the proxy's status, never its credentials.
asio::awaitable<Status> openTunnel(beast::tcp_stream& stream, const HttpProxy& proxy,
                                   const Endpoint& to, const Cut& cut);

// The TLS client handshake for `host` under the policy of net/tls.h; the
// stream's context must come from tlsClientContext.
asio::awaitable<Status> startTls(TlsStream& stream, const std::string& host, const Cut& cut);

}  // namespace qm::netio
