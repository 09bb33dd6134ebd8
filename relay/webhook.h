// A push sink that POSTs each push as JSON to a configured URL, for
// operators who deliver pushes with their own service.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "relay/log.h"
#include "relay/push.h"

namespace qm::relay {

class WebhookSink : public PushSink, public std::enable_shared_from_this<WebhookSink> {
 public:
  // `url`: http:// or https:// with a host, optional port, path and query.
  // HTTPS peers are checked under net/'s TLS policy: against the system's
  // trust store, or only against the PEM certificates in `caFile` when it is
  // given.
  // REQUIRES: log outlives the sink and every POST it starts.
  static Result<std::shared_ptr<WebhookSink>> create(boost::asio::any_io_executor ex,
                                                     const std::string& url, const Logger& log,
                                                     const std::string& caFile = "");
  ~WebhookSink() override;

  // Starts one POST and returns; at most a fixed number run at once, and
  // pushes beyond that are dropped with a log line.
  void deliver(const Push& push) override;

 private:
  struct Impl;
  explicit WebhookSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::relay
