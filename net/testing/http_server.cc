#include "net/testing/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "net/testing/loopback.h"

namespace qm::nettest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
  Impl(bool useTls, const std::string& san)
      : loop(useTls, san), tls(loop.tls), io(loop.io), ctx(loop.ctx), acceptor(loop.acceptor) {
    loop.start([this] { return acceptLoop(); });
  }
  ~Impl() { loop.stop(); }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(io, serveTls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serveTls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [readError, n] = co_await http::async_read(stream, buffer, req, kUse);
    if (readError) co_return;
    http::response<http::string_body> res;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back({std::string(req.method_string()), std::string(req.target()),
                      std::string(req[http::field::content_type]), req.body()});
      if (quiet) {
        held.push_back(std::make_shared<Stream>(std::move(stream)));
        co_return;
      }
      res.result(status);
      res.body() = body;
    }
    res.version(11);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, kUse);
    beast::get_lowest_layer(stream).close();
  }

  Loopback loop;
  bool tls;
  asio::io_context& io;
  asio::ssl::context& ctx;
  tcp::acceptor& acceptor;
  mutable std::mutex mu;
  int status = 200;                         // guarded by mu
  std::string body;                         // guarded by mu
  bool quiet = false;                       // guarded by mu
  std::vector<Seen> seen;                   // guarded by mu
  std::vector<std::shared_ptr<void>> held;  // unanswered connections, on the server's thread
};

TestHttpServer::TestHttpServer(bool tls, const std::string& subjectAltNames)
    : impl_(std::make_unique<Impl>(tls, subjectAltNames)) {}

TestHttpServer::~TestHttpServer() = default;

int TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestHttpServer::url(const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

void TestHttpServer::answer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

void TestHttpServer::silent(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->quiet = on;
}

std::vector<TestHttpServer::Seen> TestHttpServer::seen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

}  // namespace qm::nettest
