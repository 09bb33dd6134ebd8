#include "relay/hub.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "base/random.h"
#include "core/json.h"
#include "relay/texts.h"

namespace qm::relay {

namespace asio = boost::asio;

// Lives in the frame of the Forward call that waits on it; the maps hold
// pointers to it only while that call is suspended.
struct Hub::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::optional<PhoneAnswer> answer;
};

std::string newRequestId() {
  // Ids come from the kernel's generator in batches: a call for each
  // request was a noticeable share of the relay's time per request.
  constexpr size_t kIdBytes = 16;
  constexpr size_t kBatch = 256;
  thread_local Bytes batch;
  thread_local size_t used = kBatch;
  if (used + kIdBytes > batch.size()) {
    batch = randomBytes(kBatch);
    used = 0;
  }
  Bytes id(batch.begin() + static_cast<ptrdiff_t>(used),
           batch.begin() + static_cast<ptrdiff_t>(used + kIdBytes));
  // An id handed out is not kept where a later one could be read from.
  std::fill_n(batch.begin() + static_cast<ptrdiff_t>(used), kIdBytes, 0);
  used += kIdBytes;
  return base64URLEncode(id);
}

Hub::Hub(asio::any_io_executor ex, Duration answerTimeout, size_t maxPending, const Logger& log)
    : ex_(std::move(ex)), answerTimeout_(answerTimeout), maxPending_(maxPending), log_(log) {}

// Waiting requests are not answered here: when the hub goes, so do the
// coroutines that wait, and the pointers to them may already be stale.
Hub::~Hub() = default;

void Hub::failAll(Machine& m, std::string_view message) {
  for (auto& [id, p] : m.pending) {
    p->answer = PhoneAnswer{503, text::errorBody(message)};
    p->timer.cancel();
  }
  m.pending.clear();
}

void Hub::attach(const std::string& machineId, std::shared_ptr<AgentLink> link) {
  auto it = machines_.find(machineId);
  if (it != machines_.end()) {
    log_.log("agent_replaced", {{"machine", machineId}});
    failAll(it->second, text::kDisconnected);
    it->second.link->close("replaced by a newer connection");
    it->second.link = std::move(link);
    if (observer_) observer_(machineId, true);
    return;
  }
  machines_[machineId].link = std::move(link);
  if (observer_) observer_(machineId, true);
}

void Hub::detach(const std::string& machineId, const AgentLink* link) {
  auto it = machines_.find(machineId);
  if (it == machines_.end() || it->second.link.get() != link) return;
  failAll(it->second, text::kDisconnected);
  machines_.erase(it);
  if (observer_) observer_(machineId, false);
}

void Hub::drop(const std::string& machineId, std::string_view reason) {
  auto it = machines_.find(machineId);
  if (it == machines_.end()) return;
  failAll(it->second, text::kDisconnected);
  it->second.link->close(reason);
  machines_.erase(it);
}

std::vector<std::string> Hub::machines() const {
  std::vector<std::string> out;
  out.reserve(machines_.size());
  for (const auto& [id, m] : machines_) out.push_back(id);
  return out;
}

void Hub::answer(const std::string& machineId, const AgentLink* link, RelayResponse response) {
  auto it = machines_.find(machineId);
  if (it == machines_.end() || it->second.link.get() != link) return;
  auto p = it->second.pending.find(response.id);
  if (p == it->second.pending.end()) {
    log_.log("answer_ignored", {{"machine", machineId}, {"reason", "unknown id"}});
    return;
  }
  Pending* pending = p->second;
  it->second.pending.erase(p);
  // The phone reads the body as JSON; an agent that sends anything else gets
  // a relay error in its place rather than passing garbage along.
  if (!json::parse(response.body)) {
    log_.log("answer_rejected", {{"machine", machineId}, {"reason", "body is not JSON"}});
    pending->answer = PhoneAnswer{502, text::errorBody(text::kBadAnswer)};
  } else {
    pending->answer = PhoneAnswer{static_cast<int>(response.status), std::move(response.body)};
  }
  pending->timer.cancel();
}

asio::awaitable<PhoneAnswer> Hub::forward(std::string machineId, std::string path,
                                          std::string body) {
  if (shuttingDown_) co_return PhoneAnswer{503, text::errorBody(text::kShuttingDown)};
  auto it = machines_.find(machineId);
  if (it == machines_.end()) co_return PhoneAnswer{503, text::errorBody(text::kNotConnected)};
  Machine& m = it->second;
  if (m.pending.size() >= maxPending_) {
    log_.log("request_refused", {{"machine", machineId}, {"reason", "too many pending"}});
    co_return PhoneAnswer{503, text::errorBody(text::kBusy)};
  }

  std::string id = newRequestId();
  Pending pending(ex_);
  pending.timer.expires_after(answerTimeout_);
  if (!m.link->send(RelayRequest{id, std::move(path), std::move(body)}.toJSON())) {
    co_return PhoneAnswer{503, text::errorBody(text::kNotConnected)};
  }
  m.pending.emplace(id, &pending);

  co_await pending.timer.async_wait(asio::as_tuple(asio::use_awaitable));

  // `m` may be gone by now (detached or replaced); look the id up afresh.
  if (auto again = machines_.find(machineId); again != machines_.end()) {
    auto p = again->second.pending.find(id);
    if (p != again->second.pending.end() && p->second == &pending) again->second.pending.erase(p);
  }
  if (pending.answer) co_return std::move(*pending.answer);
  log_.log("request_timeout", {{"machine", machineId}});
  co_return PhoneAnswer{504, text::errorBody(text::kNoAnswer)};
}

void Hub::shutdown() {
  shuttingDown_ = true;
  for (auto& [id, m] : machines_) {
    failAll(m, text::kShuttingDown);
    m.link->close("relay shutting down");
  }
}

size_t Hub::pendingCount(const std::string& machineId) const {
  auto it = machines_.find(machineId);
  return it == machines_.end() ? 0 : it->second.pending.size();
}

}  // namespace qm::relay
