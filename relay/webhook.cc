/*
 * Sends each push as a JSON POST to one fixed URL and logs the outcome. WebhookSink::create checks
 * the URL and loads the certificates first, so a bad setting shows up before any push. deliver
 * counts the POST and starts it; the completion handler takes it off the count and logs the
 * result. Nothing is queued or retried here.
 */
#include "relay/webhook.h"

#include <boost/asio/any_io_executor.hpp>

#include "net/http.h"
#include "net/url.h"

namespace qm::relay {

using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 10s;
constexpr size_t kMaxInFlight = 64;
constexpr size_t kMaxResponseBody = 16 * 1024;

std::string_view kindOf(const Push& push) {
  return std::holds_alternative<Notify>(push.content) ? "notify" : "card";
}

}  // namespace

struct WebhookSink::Impl {
  Impl(boost::asio::any_io_executor e, const Logger& l, std::string u, const std::string& caFile)
      : ex(std::move(e)), log(l), url(std::move(u)), client({caFile, "quillmoor-relay"}) {}

  boost::asio::any_io_executor ex;
  const Logger& log;
  std::string url;
  HttpClient client;
  // Has no lock, so deliver and the completion handler must both run on that thread.
  size_t inFlight = 0;  // on the relay's thread
};

WebhookSink::WebhookSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebhookSink::~WebhookSink() = default;

Result<std::shared_ptr<WebhookSink>> WebhookSink::create(boost::asio::any_io_executor ex,
                                                         const std::string& url, const Logger& log,
                                                         const std::string& caFile) {
  Result<Endpoint> ep = parseEndpoint(url, "http", "https");
  if (!ep) return Error::wrap("the webhook URL", ep.error());
  auto impl = std::make_unique<Impl>(std::move(ex), log, url, caFile);
  if (ep->secure) {
    if (Status s = impl->client.loadTrust(); !s) {
      return Error::wrap("can't load the certificates to check the webhook with", s.error());
    }
  }
  // The constructor is private, which rules out std::make_shared.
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
  HttpRequest request;
  request.url = s.url;
  request.body = push.toJSON();
  request.timeout = kTimeout;
  request.maxAnswer = kMaxResponseBody;
  s.client.sendAsync(
      s.ex, std::move(request),
      [self = shared_from_this(), machineId = push.machineId,
       kind = std::string(kindOf(push))](Result<HttpAnswer> answer) {
        Impl& im = *self->impl_;
        // Comes before the early return so that failures free their slot too; otherwise 64
        // failures would stop all delivery.
        --im.inFlight;
        if (!answer) {
          im.log.log("push_failed",
                     {{"machine", machineId}, {"kind", kind}, {"error", answer.error().message()}});
          return;
        }
        std::string status = std::to_string(answer->status);
        // A 204 counts as delivered, a 302 or 500 as failed.
        bool delivered = answer->status >= 200 && answer->status < 300;
        im.log.log(delivered ? "push_delivered" : "push_failed",
                   {{"machine", machineId}, {"kind", kind}, {"status", status}});
      });
}

}  // namespace qm::relay
