#include "net/testing/loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/error.h"
#include "net/testing/pki.h"

namespace qm::nettest {

Loopback::Loopback(bool useTls, const std::string& subjectAltNames)
    : tls(useTls), acceptor(io, {asio::ip::address_v4::loopback(), 0}) {
  if (!tls) return;
  const ServerIdentity& id = TestPki::instance().server(subjectAltNames);
  boost::system::error_code ec;
  ctx.use_certificate_chain(asio::buffer(id.certPem), ec);
  if (ec) fatal("test server: certificate: " + ec.message());
  ctx.use_private_key(asio::buffer(id.keyPem), asio::ssl::context::pem, ec);
  if (ec) fatal("test server: key: " + ec.message());
}

void Loopback::start(std::function<asio::awaitable<void>()> accept) {
  asio::co_spawn(io, std::move(accept), asio::detached);
  thread = std::thread([this] { io.run(); });
}

void Loopback::stop() {
  io.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace qm::nettest
