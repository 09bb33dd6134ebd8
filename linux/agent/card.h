// The lock-screen card: phones that registered a card id show the
// computer's lock state and the approvals waiting for an answer. One card
// task per relay connection keeps it current (Agent::currentCard composes
// it).
#pragma once

#include <chrono>
#include <stop_token>

#include "base/clock.h"
#include "linux/agent/agent.h"

namespace qm {

inline constexpr Duration kCardTick = std::chrono::seconds(3);

// The card task of one relay connection: sends the card through `send`
// when it first exists and whenever it changes, looking again on every
// wake-up of agent.cardSignal() and every `tick` (positive) of the agent's
// clock, until `end` is requested. A failed send is logged ("Couldn't update
// the lock screen card: %v") and retried on the next pass. Start it on a
// thread of its own per connection; it starts with no card sent, so a new
// connection always sends the card.
void runCard(Agent& agent, const RelaySender& send, std::stop_token end, Duration tick = kCardTick);

}  // namespace qm
