// The computers connected right now, and the phone requests waiting for
// their answers. Everything here runs on the relay's one network thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "core/protocol.h"
#include "relay/log.h"

namespace qm::relay {

// The relay's end of one computer's WebSocket.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // Queues one text message; false when the link is closing or its queue is
  // full, in which case nothing was queued.
  virtual bool send(std::string text) = 0;
  // Starts closing the WebSocket with a close frame; idempotent.
  virtual void close(std::string_view reason) = 0;
};

struct PhoneAnswer {
  int status = 0;
  std::string body;
};

class Hub {
 public:
  // `answerTimeout`: how long a forwarded request waits for its answer.
  // `maxPending`: requests waiting per computer before 503.
  Hub(boost::asio::any_io_executor ex, Duration answerTimeout, size_t maxPending,
      const Logger& log);
  ~Hub();

  // Makes `link` the machine's link. A previous link is closed and its
  // waiting requests are answered with 503.
  void attach(const std::string& machineId, std::shared_ptr<AgentLink> link);
  // Forgets `link` if it is still the machine's link, answering its waiting
  // requests with 503. A link that was replaced is left alone.
  void detach(const std::string& machineId, const AgentLink* link);
  // An answer from `link`; ignored when its id is unknown or the link is no
  // longer the machine's.
  void answer(const std::string& machineId, const AgentLink* link, RelayResponse response);

  // Sends the phone's request to the machine as a RelayRequest and waits for
  // the matching answer, the time-out, the link's loss or shutdown. Always
  // yields an answer for the phone, with an ErrorResponse body unless the
  // computer answered.
  boost::asio::awaitable<PhoneAnswer> forward(std::string machineId, std::string path,
                                              std::string body);

  // Closes every link and answers every waiting request with 503; later
  // Forward calls are answered 503 at once.
  void shutdown();

  // Closes the machine's link and forgets it, answering its waiting
  // requests with 503: another relay holds the machine now.
  void drop(const std::string& machineId, std::string_view reason);

  // Hears when a machine becomes held here (`held` true) and when it no
  // longer is; set before the first attach.
  void setObserver(std::function<void(const std::string& machineId, bool held)> observer) {
    observer_ = std::move(observer);
  }
  // The machines held here now.
  std::vector<std::string> machines() const;

  bool connected(const std::string& machineId) const { return machines_.contains(machineId); }
  size_t pendingCount(const std::string& machineId) const;

 private:
  struct Pending;
  struct Machine {
    std::shared_ptr<AgentLink> link;
    std::unordered_map<std::string, Pending*> pending;
  };
  static void failAll(Machine& m, std::string_view message);

  boost::asio::any_io_executor ex_;
  Duration answerTimeout_;
  size_t maxPending_;
  const Logger& log_;
  bool shuttingDown_ = false;
  std::unordered_map<std::string, Machine> machines_;
  std::function<void(const std::string&, bool)> observer_;
};

// A fresh request id: 16 random bytes in base64url.
std::string newRequestId();

}  // namespace qm::relay
