/*
 * Keeps one WebSocket to the relay open, answers the requests that arrive on it and reconnects
 * after failures. connect() builds the address, opens a task and starts a receive loop and a
 * heartbeat loop; a frame goes through onFrame to answer, which runs the handler and replies, and
 * a broken or silent connection ends in fail, which schedules connect() again. Each attempt has
 * its own generation number, and loops left over from an earlier one stop when it no longer
 * matches. alive_ does the same for work that outlasts the object, so it is tested first after a
 * wait.
 */
#include "Mac/App/relay_connection.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "core/protocol.h"

namespace qm::mac {

namespace {

// Text as UTF-8 with every bad byte replaced by U+FFFD.
std::string replacingInvalid(std::string_view s) {
  if (unicode::validUTF8(s)) return std::string(s);
  std::string out;
  for (size_t pos = 0; pos < s.size();) {
    unicode::Decoded d = unicode::decodeRune(s, pos);
    unicode::appendRune(out, d.rune);
    pos += d.width;
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works byte by byte: a slash, 0x2F, becomes %2F from its halves 2 and 15, so a machine id can't
// add path segments. Unsigned bytes keep both table indexes within 0 to 15.
std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string RelayState::describe() const {
  switch (kind_) {
    case Kind::kOffline:
      return "offline: " + reason_;
    case Kind::kConnecting:
      return "connecting";
    case Kind::kConnected:
      return "connected";
  }
  return {};
}

Result<std::string> agentSocketURL(std::string_view relay, std::string_view machineId) {
  auto refuse = [&](std::string_view why) {
    return Error::make("the relay address \"" + replacingInvalid(relay) +
                       "\" gives no WebSocket address: " + std::string(why));
  };
  for (unsigned char c : relay) {
    if (c <= 0x20 || c == 0x7F) return refuse("it contains a space or a control character");
  }
  std::string_view scheme;
  std::string_view rest = relay;
  if (size_t colon = relay.find("://"); colon != std::string_view::npos) {
    scheme = relay.substr(0, colon);
    rest = relay.substr(colon + 3);
  }
  // The query or fragment comes off before the search for a slash, so "host?a=/b" has the
  // authority "host" and no path. It goes back on after the machine id.
  size_t end = rest.find_first_of("?#");
  std::string_view suffix = end == std::string_view::npos ? "" : rest.substr(end);
  rest = rest.substr(0, std::min(end, rest.size()));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, std::min(slash, rest.size()));
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return refuse("it names no host");
  }
  // Plain ws only for a scheme spelled exactly http; any other, or none, gets wss.
  std::string url = scheme == "http" ? "ws://" : "wss://";
  url += authority;
  url += path;
  // Makes "host/base" and "host/base/" give the same address.
  if (url.back() != '/') url += '/';
  url += "v1/agent/" + percentEncoded(machineId);
  url += suffix;
  return url;
}

RelayConnection::RelayConnection(MainLoop& loop, WebSockets& sockets, std::string relay,
                                 std::string machineId, std::string secret, Handler handler)
    : loop_(loop),
      sockets_(sockets),
      relay_(std::move(relay)),
      machineId_(std::move(machineId)),
      secret_(std::move(secret)),
      handler_(std::move(handler)),
      lastHeardAt_(loop.now()) {}

RelayConnection::~RelayConnection() {
  // First, so that a completion set off by the cancel finds the object gone and touches no member.
  alive_.reset();
  if (task_) task_->cancelGoingAway();
}

void RelayConnection::setState(RelayState state) {
  if (state == state_) return;
  state_ = std::move(state);
  if (onStateChange) onStateChange(state_);
}

void RelayConnection::connect() {
  // Voids a pending retry: real generations come from ++generation_, so none is 0.
  retryGeneration_ = 0;
  if (task_) task_->cancelGoingAway();
  task_.reset();
  uint64_t generation = ++generation_;

  Result<std::string> url = agentSocketURL(relay_, machineId_);
  if (!url) {
    // Nothing to open: a failed attempt like any other, retried on the
    // same schedule so that a corrected setting is picked up.
    setState(RelayState::connecting());
    lastHeardAt_ = loop_.now();
    fail(url.error().message(), generation);
    return;
  }
  std::weak_ptr<int> alive = alive_;
  task_ = sockets_.makeTask(WebSocketRequest{*url, kRequestTimeout, secret_},
                            [this, alive, generation] {
                              if (alive.expired() || generation != generation_) return;
                              // Reset only once the upgrade succeeds; attempts that never open
                              // keep moving along the retry delays.
                              failures_ = 0;
                              setState(RelayState::connected());
                            });
  setState(RelayState::connecting());
  lastHeardAt_ = loop_.now();
  task_->resume();
  spawn(loop_, receiveLoop(task_, generation));
  spawn(loop_, heartbeatLoop(task_, generation));
}

Task<void> RelayConnection::heartbeatLoop(std::shared_ptr<WebSocketTask> task,
                                          uint64_t generation) {
  std::weak_ptr<int> alive = alive_;
  for (;;) {
    co_await loop_.sleep(kHeartbeat);
    if (alive.expired() || generation != generation_ || task != task_) co_return;
    if (!state_.isConnected()) continue;
    // Checked only at heartbeats, so silence can be noticed up to about one kHeartbeat after
    // kSilence has passed. The pongs to the pings below keep an idle connection from tripping it.
    if (loop_.now() - lastHeardAt_ > kSilence) {
      fail("The relay stopped answering", generation);
      co_return;
    }
    task->sendText(std::string(kPing), [](const Status&) {});
  }
}

Task<void> RelayConnection::receiveLoop(std::shared_ptr<WebSocketTask> task, uint64_t generation) {
  std::weak_ptr<int> alive = alive_;
  for (;;) {
    Result<WebSocketMessage> message = co_await awaitCallback<Result<WebSocketMessage>>(
        loop_, [&task](auto done) { task->receive(std::move(done)); });
    if (alive.expired() || generation != generation_) co_return;
    if (!message) {
      std::optional<int> status = task->httpStatus();
      // 101 is the successful upgrade. Any other status, such as 401, says more than the
      // transport's error text.
      if (status && *status != 101) {
        fail("The relay refused the connection (HTTP " + std::to_string(*status) + ")", generation);
      } else {
        fail(message.error().message(), generation);
      }
      co_return;
    }
    // Before the filter below: a pong or a binary message is proof of life too.
    lastHeardAt_ = loop_.now();
    if (!message->text || message->data == kPong) continue;
    onFrame(task, message->data);
  }
}

// Oversized or unparsable frames are dropped without a reply and the connection stays up. Each
// request gets its own coroutine, so a handler that waits doesn't hold up receiving, and replies
// may leave in another order than the requests came.
void RelayConnection::onFrame(const std::shared_ptr<WebSocketTask>& task, const std::string& text) {
  if (text.size() > kMaxFrame) return;
  Result<RelayRequest> request = RelayRequest::fromJSON(text);
  if (!request) return;
  spawn(loop_,
        answer(task, std::move(request->id), std::move(request->path), std::move(request->body)));
}

Task<void> RelayConnection::answer(std::shared_ptr<WebSocketTask> task, std::string id,
                                   std::string path, std::string body) {
  std::weak_ptr<int> alive = alive_;
  Answer a = co_await handler_(std::move(path), std::move(body));
  if (alive.expired()) co_return;
  RelayResponse response{std::move(id), a.status, replacingInvalid(a.body)};
  // On the task that brought the request: after a reconnect the answer is
  // lost with it, as the phone's request is.
  task->sendText(response.toJSON(), [](const Status&) {});
}

void RelayConnection::fail(const std::string& message, uint64_t generation) {
  // Cancelling the task below completes its pending receive with an error
  // of the same generation: one failure of a connection is counted once.
  if (generation != generation_ || failedGeneration_ == generation) return;
  failedGeneration_ = generation;
  if (task_) task_->cancelGoingAway();
  setState(RelayState::offline(message));
  // Entries 0 to 4 serve the first five failures in a row; from the sixth on, min() stays at entry
  // 4.
  Duration delay = kRetryDelays[std::min(failures_, 4)];
  ++failures_;
  retryGeneration_ = generation;
  // Parameters, not captures: the coroutine outlives the lambda object, and captures would go with
  // it. A connect() in the meantime changes retryGeneration_ and so cancels this retry.
  spawn(loop_,
        [](RelayConnection* self, std::weak_ptr<int> alive, Duration wait,
           uint64_t gen) -> Task<void> {
          co_await self->loop_.sleep(wait);
          if (alive.expired() || self->retryGeneration_ != gen) co_return;
          self->connect();
        }(this, alive_, delay, generation));
}

Task<bool> RelayConnection::send(std::string json) {
  if (!state_.isConnected() || !task_) co_return false;
  std::shared_ptr<WebSocketTask> task = task_;
  Status sent = co_await awaitCallback<Status>(
      loop_, [&](auto done) { task->sendText(replacingInvalid(json), std::move(done)); });
  // True says the send completed without an error, not that the other end has read it.
  co_return sent.has_value();
}

}  // namespace qm::mac
