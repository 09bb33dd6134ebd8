#include "linux/agent/card.h"

#include <algorithm>
#include <set>

namespace qm {

std::optional<Card> Agent::currentCard() {
  std::set<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const PairedDevice& d : state_.devices) {
      if (cardIdValid(d.cardId)) ids.insert(d.cardId);
    }
  }
  if (ids.empty()) return std::nullopt;

  Card card;
  card.cards.assign(ids.begin(), ids.end());  // std::set keeps byte order
  if (auto locked = screen_.isLocked()) card.locked = *locked;
  std::vector<Approval> waiting = waitingApprovals();
  std::sort(waiting.begin(), waiting.end(),
            [](const Approval& a, const Approval& b) { return a.id < b.id; });
  for (Approval& a : waiting) {
    card.approvals.push_back(
        CardWaiting{std::move(a.detail), a.expiresIn, std::move(a.id), std::move(a.title)});
  }
  return card;
}

namespace {

// One pass of the card task: sends the card when it exists and differs from
// `last` or nothing was sent yet, and keeps in `last` what the phones show.
void sendIfChanged(Agent& agent, const RelaySender& send, std::optional<Card>& last) {
  std::optional<Card> card = agent.currentCard();
  if (!card) {
    // The first card after a phone registers again is always sent.
    last.reset();
    return;
  }
  if (last && card->sameAs(*last)) return;
  if (Status s = send(RelayCard{*card}.toJSON()); !s) {
    agent.log("Couldn't update the lock screen card: " + s.error().message());
    return;
  }
  last = std::move(card);
}

}  // namespace

void runCard(Agent& agent, const RelaySender& send, std::stop_token end, Duration tick) {
  // Wakes the wait below when the connection ends.
  std::stop_callback wake(end, [&agent] { agent.cardSignal().notify(); });
  const Clock& clock = agent.clock();
  std::optional<Card> last;
  Time nextTick = clock.now() + tick;
  while (!end.stop_requested()) {
    sendIfChanged(agent, send, last);
    for (;;) {
      if (end.stop_requested()) return;
      const Time now = clock.now();
      if (now >= nextTick) {
        // A ticker drops the ticks it could not deliver.
        nextTick = nextTick + ((now - nextTick) / tick + 1) * tick;
        break;
      }
      // The clock was set back: tick from now on rather than wait out the
      // difference.
      if (nextTick - now > tick) nextTick = now + tick;
      if (agent.cardSignal().waitUntil(clock, nextTick)) break;
    }
  }
}

}  // namespace qm
