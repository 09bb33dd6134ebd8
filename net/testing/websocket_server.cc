/*
 * Coroutines on the server's thread meet each connection, while the test blocks or polls on its
 * own. acceptLoop takes one behaviour for each TCP connection; serve, after the TLS handshake if
 * there is one, reads the upgrade request and acts on that behaviour. Results reach the test
 * through inboxes: connections, upgrades, peers and each peer's messages. The other way, a Peer
 * posts its work to the server's thread, so the streams need no lock; the script and the fallback
 * are shared under a mutex.
 */
#include "net/testing/websocket_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "net/testing/loopback.h"

namespace qm::nettest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The peer's side on the server's thread.
struct Peer::Io {
  asio::io_context* io = nullptr;
  bool closed = false;  // on the server's thread
  // Set by serve before the peer is handed out; the last argument is called once the write has
  // ended.
  std::function<void(const std::string&, bool, std::function<void()>)> write;
  std::function<void()> close;
};

void Peer::send(const std::string& text, bool binary) {
  std::promise<void> done;
  // Capturing by reference works because send blocks until the promise is set. For the same reason
  // send must not run on the server's thread, which would then wait for itself.
  asio::post(*io_->io, [&] {
    if (io_->closed || !io_->write) {
      done.set_value();
      return;
    }
    io_->write(text, binary, [&] { done.set_value(); });
  });
  done.get_future().wait();
}

std::optional<std::string> Peer::recv() {
  for (;;) {
    std::optional<std::optional<std::string>> m = messages_.pop();
    // An empty outer optional means that pop gave nothing; an empty inner one is the end marker
    // serve pushes. Both come back as nullopt.
    if (!m || !*m) return std::nullopt;
    if (**m != "ping") return *m;
    pings_++;
  }
}

std::optional<std::string> Peer::recvAny() {
  std::optional<std::optional<std::string>> m = messages_.pop();
  return m ? *m : std::nullopt;
}

void Peer::close() {
  // The closure holds its own reference to the Io, so the Peer may be gone by the time it runs.
  asio::post(*io_->io, [io = io_] {
    if (!io->closed && io->close) io->close();
  });
}

struct TestWebSocketServer::Impl {
  Impl(bool useTls, const std::string& san)
      : loop(useTls, san), tls(loop.tls), io(loop.io), ctx(loop.ctx), acceptor(loop.acceptor) {
    // Started in the body, once every member is built, because acceptLoop uses the inboxes and the
    // script.
    loop.start([this] { return acceptLoop(); });
  }
  // Stops the loop before the members its coroutines use are destroyed.
  ~Impl() { loop.stop(); }

  Behavior take() {
    std::lock_guard<std::mutex> lock(mu);
    // The fallback is copied, not used up, so it serves any number of connections.
    if (script.empty()) return fallback;
    Behavior b = std::move(script.front());
    script.pop_front();
    return b;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      connections.push(true);
      // Taken before any handshake, so a connection that fails in TLS or never sends its request
      // still uses up a script entry.
      Behavior b = take();
      if (b.kind == Kind::hang) {
        // Keeping the socket holds the connection open and unanswered; dropping it here would
        // close it.
        hung.push_back(std::move(socket));
        continue;
      }
      if (tls) {
        asio::co_spawn(io, serveTls(std::move(socket), b), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket)), b), asio::detached);
      }
    }
  }

  asio::awaitable<void> serveTls(tcp::socket socket, Behavior b) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
    if (ec) co_return;
    co_await serve(std::move(stream), b);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream, Behavior b) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [readError, n] = co_await http::async_read(stream, buffer, req, kUse);
    if (readError) co_return;
    // Recorded before the behaviour is applied, so refused upgrades are seen too. A header the
    // client left out is recorded as an empty string.
    upgrades.push({std::string(req.target()), std::string(req[http::field::authorization]),
                   std::string(req[http::field::user_agent])});
    if (b.kind == Kind::refuse) {
      http::response<http::string_body> res{static_cast<http::status>(b.status), 11};
      if (!b.contentType.empty()) res.set(http::field::content_type, b.contentType);
      res.body() = b.body;
      res.keep_alive(false);
      // Sets Content-Length from the body, so it has to come after the body is set.
      res.prepare_payload();
      co_await http::async_write(stream, res, kUse);
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    // Shared with the peer, whose writes may outlive this frame.
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    // The request was already read from the stream above, so it is passed in instead of being read
    // again.
    auto [acceptError] = co_await ws->async_accept(req, kUse);
    if (acceptError) co_return;
    if (b.kind == Kind::acceptThenClose) {
      beast::get_lowest_layer(*ws).close();
      co_return;
    }
    auto peer = std::make_shared<Peer>();
    auto pio = std::make_shared<Peer::Io>();
    pio->io = &io;
    // The coroutine owns copies of the text and the stream, which async_write needs until it ends.
    // A WebSocket stream allows one write at a time; Peer::send keeps to that by waiting, as long
    // as one thread at a time sends on a peer.
    pio->write = [this, ws](const std::string& text, bool binary, std::function<void()> done) {
      asio::co_spawn(
          io,
          [ws, text, binary, done]() -> asio::awaitable<void> {
            ws->binary(binary);
            co_await ws->async_write(asio::buffer(text), kUse);
            // Runs after a failed write as well, so the waiting send is released either way.
            done();
          },
          asio::detached);
    };
    pio->close = [ws] { beast::get_lowest_layer(*ws).close(); };
    peer->io_ = pio;
    peers.push(peer);
    // The peer's writer keeps the stream alive.
    if (b.kind == Kind::deaf) co_return;
    for (;;) {
      // A fresh buffer for each message, since async_read appends to what the buffer already
      // holds.
      beast::flat_buffer in;
      auto [ec, size] = co_await ws->async_read(in, kUse);
      if (ec) {
        // The code is stored before the end marker is pushed, so a test that has received the
        // marker can read it.
        if (ec == websocket::error::closed) peer->closeCode_ = ws->reason().code;
        break;
      }
      peer->messages_.push(beast::buffers_to_string(in.data()));
    }
    pio->closed = true;
    peer->messages_.push(std::nullopt);
  }

  Loopback loop;
  bool tls;
  asio::io_context& io;
  asio::ssl::context& ctx;
  tcp::acceptor& acceptor;
  // Touched only by acceptLoop, on the server's thread, so it needs no lock.
  std::vector<tcp::socket> hung;
  std::mutex mu;
  std::deque<Behavior> script;  // guarded by mu
  Behavior fallback;            // guarded by mu
  Inbox<std::shared_ptr<Peer>> peers;
  Inbox<Upgrade> upgrades;
  Inbox<bool> connections;
};

TestWebSocketServer::TestWebSocketServer(bool tls, const std::string& subjectAltNames)
    : impl_(std::make_unique<Impl>(tls, subjectAltNames)) {}

TestWebSocketServer::~TestWebSocketServer() = default;

int TestWebSocketServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestWebSocketServer::base(const std::string& host) const {
  std::string h = !host.empty() ? host : (impl_->tls ? "localhost" : "127.0.0.1");
  return std::string(impl_->tls ? "https://" : "http://") + h + ":" + std::to_string(port());
}

std::string TestWebSocketServer::url(const std::string& path, const std::string& host) const {
  std::string h = !host.empty() ? host : (impl_->tls ? "localhost" : "127.0.0.1");
  return std::string(impl_->tls ? "wss://" : "ws://") + h + ":" + std::to_string(port()) + path;
}

void TestWebSocketServer::script(std::vector<Behavior> behaviors) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Appends to whatever is left of an earlier script.
  for (Behavior& b : behaviors) impl_->script.push_back(std::move(b));
}

void TestWebSocketServer::fallback(Behavior b) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(b);
}

// Only the accept and deaf behaviours produce a peer; after the others there is nothing here to
// wait for.
std::shared_ptr<Peer> TestWebSocketServer::nextPeer() {
  std::optional<std::shared_ptr<Peer>> p = impl_->peers.pop();
  return p ? *p : nullptr;
}

std::optional<Upgrade> TestWebSocketServer::nextUpgrade() { return impl_->upgrades.pop(); }

bool TestWebSocketServer::nextConnection() { return impl_->connections.pop().has_value(); }

}  // namespace qm::nettest
