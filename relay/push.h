// Pushes a computer asks for (a notification or a lock-screen card), checked
// and handed to a sink: the part that talks to a push service.
#pragma once

#include <string>
#include <variant>

#include "base/error.h"
#include "core/protocol.h"
#include "relay/log.h"

namespace qm::relay {

struct Push {
  std::string machineId;
  std::variant<Notify, Card> content;

  // {"machineId":"...","notify":{...}} or {"machineId":"...","card":{...}}.
  std::string toJSON() const;
};

// Receives every accepted push. Deliver is called on the relay's network
// thread and must not block it: a sink that does I/O starts it and returns.
class PushSink {
 public:
  virtual ~PushSink() = default;
  virtual void deliver(const Push& push) = 0;
};

// Logs one line per push, with push tokens and card ids shortened.
class LogPushSink : public PushSink {
 public:
  // REQUIRES: log outlives the sink.
  explicit LogPushSink(const Logger& log) : log_(log) {}
  void deliver(const Push& push) override;

 private:
  const Logger& log_;
};

// Bounds on what a computer may ask to be pushed; errors name the fault.
Status validateNotify(const Notify& n);
Status validateCard(const Card& c);

}  // namespace qm::relay
