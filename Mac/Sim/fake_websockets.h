// WebSocket tasks that a test drives by hand: it opens them, hands them
// messages, fails or refuses them, and reads what the core sent. Nothing
// happens on its own, so the relay connection's schedule can be checked to
// the second on virtual time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mac/App/platform.h"

namespace qm::mac {

class FakeWebSockets : public WebSockets {
 public:
  class Task : public WebSocketTask {
   public:
    Task(FakeWebSockets* owner, WebSocketRequest made, std::function<void()> opened)
        : request(std::move(made)), owner_(owner), opened_(std::move(opened)) {}
    ~Task() override;
    void resume() override { resumed = true; }
    void receive(std::function<void(Result<WebSocketMessage>)> done) override;
    void sendText(std::string text, std::function<void(Status)> done) override;
    void cancelGoingAway() override;
    std::optional<int> httpStatus() const override { return status; }

    // The test's side.
    void open();
    void deliver(std::string text, bool isText = true);
    // Ends the pending (or next) receive with an error of this text.
    void fail(std::string description);
    // The upgrade was refused with this HTTP status.
    void refuse(int httpStatus);

    WebSocketRequest request;
    bool resumed = false;
    bool cancelled = false;
    bool sendsFail = false;
    std::optional<int> status;
    std::vector<std::string> sent;

   private:
    friend class FakeWebSockets;
    void settle();
    FakeWebSockets* owner_;  // null once the maker is gone
    std::function<void()> opened_;
    std::function<void(Result<WebSocketMessage>)> waiting_;
    std::deque<Result<WebSocketMessage>> queued_;
  };

  FakeWebSockets() = default;
  // Tasks the core still holds (a suspended read keeps one) outlive it.
  ~FakeWebSockets() override;
  FakeWebSockets(const FakeWebSockets&) = delete;
  FakeWebSockets& operator=(const FakeWebSockets&) = delete;

  std::unique_ptr<WebSocketTask> makeTask(const WebSocketRequest& request,
                                          std::function<void()> opened) override;

  // Every task made so far, newest last. The fake keeps a view of each; the
  // core owns it.
  std::vector<Task*> tasks;
  Task& last() { return *tasks.back(); }
  // Tasks are gone from `tasks` once the core drops them.
  void forget(Task* task);
};

}  // namespace qm::mac
