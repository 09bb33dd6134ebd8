// Pushes a computer asks for (a notification or a lock-screen card), checked
// and handed to a sink: the part that talks to a push service.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/protocol.h"
#include "relay/log.h"
#include "relay/lru.h"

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

// The push tokens and card ids that phones presented for each computer in a
// hello the relay forwarded and the computer accepted. A computer may push
// only to these, so that the relay cannot be made to push to any phone a
// client names.
class PushTargets {
 public:
  // Keeps the phones of at most `maxMachines` computers, forgetting those
  // that have not heard a hello for the longest.
  explicit PushTargets(size_t maxMachines = 1'000'000) : machines_(maxMachines) {}

  // Records what a hello accepted by `machineId` said: an absent field
  // keeps the phone's value, an empty one clears it, a malformed one is
  // ignored (as the computer does).
  void remember(std::string_view machineId, const HelloRequest& hello);

  // Leaves in `push` only the tokens and card ids that phones presented for
  // its computer; false when none is left, and nothing should be pushed.
  bool restrict(Push& push);

 private:
  struct Phone {
    std::string deviceId;
    std::string pushToken;
    std::string cardId;
  };
  // Most recent hello first.
  LruMap<std::vector<Phone>> machines_;
};

// Bounds on what a computer may ask to be pushed; errors name the fault.
Status validateNotify(const Notify& n);
Status validateCard(const Card& c);

}  // namespace qm::relay
