// An HTTP/1.1 client for one request per connection: plain TCP for http://
// and TLS under the policy of net/tls.h for https://, a time-out on the whole
// exchange, and a limit on the answer's size.
//
// This header keeps Asio and Beast out of its includers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/errors.h"

namespace boost::asio {
class any_io_executor;
}

namespace qm {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;                               // absolute, http:// or https://
  std::string contentType = "application/json";  // none when empty
  std::string body;
  // Sent as given, after Host, Content-Type and Content-Length.
  HttpHeaders headers;
  // For everything: resolving, connecting, TLS, sending and the answer.
  Duration timeout = 30s;
  // The largest answer body accepted; a larger one is an error.
  size_t maxAnswer = 1 << 20;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  HttpHeaders headers;

  // The value of the first header called `name` (in any case), or "".
  std::string header(std::string_view name) const;
};

struct HttpClientOptions {
  // PEM file of the certificates trusted for https://; empty means the
  // system's trust store.
  std::string caFile;
  // The User-Agent of every request; none when empty.
  std::string userAgent;
};

// Copies share one TLS context, made on the first https:// request (or by
// loadTrust). Safe for concurrent use.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Loads the trusted certificates now, so that a bad CA file shows at
  // start-up rather than at the first request.
  Status loadTrust() const;

  // Sends `request` and waits for the answer on the calling thread. An
  // answer of any status is a value; no answer at all (resolution,
  // connection, TLS, time-out, cancellation, an answer over the limit) is an
  // error. A time-out's error is errTimedOut and a cancellation's
  // errCancelled, wrapped.
  Result<HttpAnswer> send(const HttpRequest& request, std::stop_token stop = {}) const;

  // Sends `request` on `executor` without blocking it, and calls `done` there
  // with the outcome, as send() would return it.
  void sendAsync(const boost::asio::any_io_executor& executor, HttpRequest request,
                 std::function<void(Result<HttpAnswer>)> done) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qm
