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

void runCard(Agent& agent, const RelaySender& send, std::stop_token end, Duration tick) {
  // Wakes the wait below when the connection ends.
  std::stop_callback wake(end, [&agent] { agent.cardSignal().notify(); });
  std::optional<Card> last;
  auto nextTick = std::chrono::steady_clock::now() + tick;
  while (!end.stop_requested()) {
    if (std::optional<Card> card = agent.currentCard()) {
      if (!last || !card->sameAs(*last)) {
        if (Status s = send(RelayCard{*card}.toJSON()); !s) {
          agent.log("Couldn't update the lock screen card: " + s.error().message());
        } else {
          last = std::move(card);
        }
      }
    } else {
      // The first card after a phone registers again is always sent.
      last.reset();
    }
    for (;;) {
      if (end.stop_requested()) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) {
        // A ticker drops the ticks it could not deliver.
        while (nextTick <= now) nextTick += tick;
        break;
      }
      if (agent.cardSignal().waitFor(nextTick - now)) break;
    }
  }
}

}  // namespace qm
