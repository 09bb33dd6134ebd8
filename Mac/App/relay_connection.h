// The Mac app's one WebSocket to the relay: opened with the computer's
// bearer secret at "<relay>/v1/agent/<machineId>", kept alive with a text
// heartbeat, given up after silence or a refusal, and opened again after 1,
// 2, 5, 10 and then every 30 s. Each relayed request goes to the handler and
// its answer back on the task that brought it; the model sends push and
// card records through send().
//
// Everything runs on the main thread. Each connect() starts a new
// generation; every heartbeat, read and retry carries the generation it
// belongs to and does nothing once that is no longer current, which is what
// keeps a late completion of an old task from touching the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Mac/App/loop.h"
#include "Mac/App/platform.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm::mac {

class RelayState {
 public:
  enum class Kind { kOffline, kConnecting, kConnected };
  static RelayState offline(std::string reason) { return {Kind::kOffline, std::move(reason)}; }
  static RelayState connecting() { return {Kind::kConnecting, {}}; }
  static RelayState connected() { return {Kind::kConnected, {}}; }

  Kind kind() const { return kind_; }
  bool isConnected() const { return kind_ == Kind::kConnected; }
  // The offline reason; empty otherwise.
  const std::string& reason() const { return reason_; }
  // "offline: <reason>", "connecting" or "connected".
  std::string describe() const;
  friend bool operator==(const RelayState&, const RelayState&) = default;

 private:
  RelayState(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

// "ws" for a relay whose scheme is exactly "http", else "wss", with the path
// component "v1/agent/<machineId>" appended to the relay's path. An error
// for a relay URL from which no such URL can be made (no host, spaces,
// control characters).
Result<std::string> agentSocketURL(std::string_view relay, std::string_view machineId);

class RelayConnection {
 public:
  static constexpr Duration kRequestTimeout = std::chrono::seconds(15);
  static constexpr Duration kHeartbeat = std::chrono::seconds(20);
  static constexpr Duration kSilence = std::chrono::seconds(50);
  static constexpr Duration kRetryDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                              std::chrono::seconds(5), std::chrono::seconds(10),
                                              std::chrono::seconds(30)};
  // The largest relayed request or answer body handled; the relay bounds
  // its frames well below this.
  static constexpr size_t kMaxFrame = 256 * 1024;

  struct Answer {
    int status = 0;
    std::string body;
  };
  using Handler = std::function<Task<Answer>(std::string path, std::string body)>;

  // `loop` and `sockets` must outlive the connection.
  RelayConnection(MainLoop& loop, WebSockets& sockets, std::string relay, std::string machineId,
                  std::string secret, Handler handler);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Told of every change of state.
  std::function<void(const RelayState&)> onStateChange;

  const RelayState& state() const { return state_; }
  uint64_t generation() const { return generation_; }
  int failures() const { return failures_; }

  // (Re)connects now, replacing the current task whatever the state, and
  // cancels a pending retry.
  void connect();
  // Sends one record's JSON as a text message on the current task; false
  // when not connected or when the send fails.
  Task<bool> send(std::string json);

 private:
  struct Live;  // what the tasks of one connection share with it
  Task<void> receiveLoop(std::shared_ptr<WebSocketTask> task, uint64_t generation);
  Task<void> heartbeatLoop(std::shared_ptr<WebSocketTask> task, uint64_t generation);
  Task<void> answer(std::shared_ptr<WebSocketTask> task, std::string id, std::string path,
                    std::string body);
  void opened(const std::shared_ptr<WebSocketTask>& task);
  void fail(const std::string& message, uint64_t generation);
  void setState(RelayState state);
  void onFrame(const std::shared_ptr<WebSocketTask>& task, const std::string& text);

  MainLoop& loop_;
  WebSockets& sockets_;
  std::string relay_;
  std::string machineId_;
  std::string secret_;
  Handler handler_;

  std::shared_ptr<WebSocketTask> task_;
  uint64_t generation_ = 0;
  uint64_t failedGeneration_ = 0;  // the last generation that failed
  uint64_t retryGeneration_ = 0;   // the generation a pending retry belongs to, 0 for none
  int failures_ = 0;
  Time lastHeardAt_;
  RelayState state_ = RelayState::offline("Not started");
  // Reset when the connection goes: tasks still suspended find it expired.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qm::mac
