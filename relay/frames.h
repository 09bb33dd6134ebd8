// What a computer may send over its WebSocket, read and checked.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/protocol.h"

namespace qm::relay {

struct AgentFrame {
  enum class Kind { kPing, kResponse, kNotify, kCard };
  Kind kind = Kind::kPing;
  RelayResponse response;  // kResponse
  Notify notify;           // kNotify, validated
  Card card;               // kCard, validated
};

// Reads one text message: the bare text "ping", a RelayResponse (an `id` of
// 1 to 100 bytes and an HTTP status from 100 to 599), a RelayNotification or
// a RelayCard. Anything else is an error saying what was wrong.
Result<AgentFrame> parseAgentFrame(std::string_view text);

}  // namespace qm::relay
