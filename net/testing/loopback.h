// What both loopback test servers share: an acceptor on a free loopback
// port, the TLS context holding the test PKI's certificate for the names a
// server asks for, and the thread that runs them. Heavy: include it from the
// test servers' sources only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <thread>

namespace qm::nettest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every asynchronous operation answers with its error code instead of
// throwing.
inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

struct Loopback {
  // `tls`: load the certificate for `subjectAltNames` into ctx.
  Loopback(bool tls, const std::string& subjectAltNames);
  // Runs `accept` on the server's thread.
  void start(std::function<asio::awaitable<void>()> accept);
  // Stops the thread; the owner calls it before its own state goes. Calling
  // it again does nothing.
  void stop();
  ~Loopback() { stop(); }

  bool tls;
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  std::thread thread;
};

}  // namespace qm::nettest
