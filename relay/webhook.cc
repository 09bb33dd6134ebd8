#include "relay/webhook.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <optional>

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTimeout = 10s;
constexpr size_t kMaxInFlight = 64;
constexpr size_t kMaxResponseBody = 16 * 1024;

std::string_view kindOf(const Push& push) {
  return std::holds_alternative<Notify>(push.content) ? "notify" : "card";
}

}  // namespace

struct WebhookSink::Impl {
  Impl(asio::any_io_executor e, const Logger& l)
      : ex(std::move(e)), log(l), tls(asio::ssl::context::tls_client) {}

  asio::any_io_executor ex;
  const Logger& log;
  asio::ssl::context tls;
  bool https = false;
  std::string host;
  std::string port;
  std::string target;
  size_t inFlight = 0;

  // One request and its answer over an established stream; the answer's
  // status, or an error text.
  template <class Stream>
  asio::awaitable<std::optional<int>> exchange(Stream& stream, const std::string& body,
                                               std::string& error) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::user_agent, "quillmoor-relay");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(false);
    req.body() = body;
    req.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kTimeout);
    if (auto [ec, n] = co_await http::async_write(stream, req, kUseTuple); ec) {
      error = ec.message();
      co_return std::nullopt;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxResponseBody);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple); ec) {
      error = ec.message();
      co_return std::nullopt;
    }
    co_return static_cast<int>(parser.get().result_int());
  }

  asio::awaitable<void> post(std::string machineId, std::string kind, std::string body) {
    std::string error;
    std::optional<int> status;
    {
      tcp::resolver resolver(ex);
      asio::steady_timer deadline(ex);
      deadline.expires_after(kTimeout);
      // The resolver has no time-out of its own.
      deadline.async_wait([&resolver](boost::system::error_code ec) {
        if (!ec) resolver.cancel();
      });
      auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, kUseTuple);
      deadline.cancel();
      if (resolveError) {
        error = "resolve: " + resolveError.message();
      } else if (https) {
        asio::ssl::stream<beast::tcp_stream> stream(ex, tls);
        beast::get_lowest_layer(stream).expires_after(kTimeout);
        if (auto [ec, ep] =
                co_await beast::get_lowest_layer(stream).async_connect(endpoints, kUseTuple);
            ec) {
          error = "connect: " + ec.message();
        } else if (SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
          error = "tls: can't set the server name";
        } else {
          stream.set_verify_mode(asio::ssl::verify_peer);
          stream.set_verify_callback(asio::ssl::host_name_verification(host));
          if (auto [handshakeError] =
                  co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
              handshakeError) {
            error = "tls: " + handshakeError.message();
          } else {
            status = co_await exchange(stream, body, error);
            beast::get_lowest_layer(stream).expires_after(kTimeout);
            co_await stream.async_shutdown(kUseTuple);
          }
        }
      } else {
        beast::tcp_stream stream(ex);
        stream.expires_after(kTimeout);
        if (auto [ec, ep] = co_await stream.async_connect(endpoints, kUseTuple); ec) {
          error = "connect: " + ec.message();
        } else {
          status = co_await exchange(stream, body, error);
        }
      }
    }
    --inFlight;
    if (status && *status >= 200 && *status < 300) {
      log.log("push_delivered",
              {{"machine", machineId}, {"kind", kind}, {"status", std::to_string(*status)}});
    } else if (status) {
      log.log("push_failed",
              {{"machine", machineId}, {"kind", kind}, {"status", std::to_string(*status)}});
    } else {
      log.log("push_failed", {{"machine", machineId}, {"kind", kind}, {"error", error}});
    }
  }
};

WebhookSink::WebhookSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebhookSink::~WebhookSink() = default;

Result<std::shared_ptr<WebhookSink>> WebhookSink::create(asio::any_io_executor ex,
                                                         const std::string& url, const Logger& log,
                                                         const std::string& caFile) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::make("the webhook URL \"" + url + "\" is not a valid URL");
  auto impl = std::make_unique<Impl>(std::move(ex), log);
  std::string scheme = std::string(parsed->scheme());
  if (scheme == "https") {
    impl->https = true;
  } else if (scheme != "http") {
    return Error::make("the webhook URL must start with http:// or https://");
  }
  impl->host = std::string(parsed->host_address());
  if (impl->host.empty()) return Error::make("the webhook URL \"" + url + "\" has no host");
  impl->port = parsed->has_port() ? std::string(parsed->port()) : (impl->https ? "443" : "80");
  impl->target = std::string(parsed->encoded_path());
  if (impl->target.empty()) impl->target = "/";
  if (parsed->has_query()) impl->target += "?" + std::string(parsed->encoded_query());
  if (impl->https) {
    boost::system::error_code ec;
    impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1,
                          ec);
    if (caFile.empty() ? impl->tls.set_default_verify_paths(ec)
                       : impl->tls.load_verify_file(caFile, ec)) {
      return Error::make("can't load the certificates to check the webhook with: " + ec.message());
    }
  }
  return std::shared_ptr<WebhookSink>(new WebhookSink(std::move(impl)));
}

void WebhookSink::deliver(const Push& push) {
  Impl& s = *impl_;
  if (s.inFlight >= kMaxInFlight) {
    s.log.log(
        "push_dropped",
        {{"machine", push.machineId}, {"kind", kindOf(push)}, {"reason", "too many in flight"}});
    return;
  }
  ++s.inFlight;
  asio::co_spawn(s.ex, s.post(push.machineId, std::string(kindOf(push)), push.toJSON()),
                 [self = shared_from_this()](std::exception_ptr e) {
                   if (e) {
                     --self->impl_->inFlight;
                     self->impl_->log.log("push_failed", {{"error", "internal"}});
                   }
                 });
}

}  // namespace qm::relay
