#include "Mac/Sim/net_websockets.h"

#include <boost/asio/post.hpp>
#include <deque>
#include <stop_token>
#include <thread>
#include <utility>

#include "net/websocket.h"

namespace qm::mac {

namespace {

// A relayed request or a card is far smaller; the relay bounds its frames.
constexpr size_t kMaxMessage = 256 * 1024;
constexpr Duration kSendTimeout = std::chrono::seconds(10);

// What the task's thread hands to the main thread. Touched on the main
// thread only, through closures posted there; the task's destructor marks
// it gone so that late closures do nothing.
struct Shared {
  bool gone = false;
  std::function<void()> opened;
  std::optional<int> status;
  std::deque<Result<WebSocketMessage>> inbox;
  std::function<void(Result<WebSocketMessage>)> waiting;

  void settle() {
    if (gone || !waiting || inbox.empty()) return;
    auto done = std::exchange(waiting, nullptr);
    Result<WebSocketMessage> next = std::move(inbox.front());
    inbox.pop_front();
    done(std::move(next));
  }
};

class NetTask : public WebSocketTask {
 public:
  NetTask(RealLoop& loop, WebSocketRequest request, std::function<void()> opened)
      : loop_(loop), request_(std::move(request)), shared_(std::make_shared<Shared>()) {
    shared_->opened = std::move(opened);
    WebSocketOptions options;
    options.bearer = SecretString(request_.bearer);
    options.userAgent = "Quillmoor-Mac-Sim";
    options.maxMessage = kMaxMessage;
    socket_ = std::make_shared<WebSocket>(std::move(options));
  }

  ~NetTask() override {
    shared_->gone = true;
    cancelGoingAway();
    if (thread_.joinable()) thread_.join();
  }

  void resume() override {
    if (thread_.joinable()) return;
    thread_ = std::jthread([socket = socket_, shared = shared_, url = request_.url,
                            timeout = request_.timeout,
                            executor = loop_.executor()](std::stop_token stop) {
      Status connected = socket->connect(url, timeout, stop);
      if (!connected) {
        std::optional<int> status;
        if (socket->refusal()) status = socket->refusal()->status;
        asio::post(executor, [shared, status, error = connected.error()] {
          shared->status = status;
          shared->inbox.push_back(error);
          shared->settle();
        });
        return;
      }
      asio::post(executor, [shared] {
        shared->status = 101;
        if (!shared->gone && shared->opened) shared->opened();
      });
      for (;;) {
        Result<qm::WebSocketMessage> m = socket->receive(std::chrono::hours(24 * 365), stop);
        bool end = !m;
        asio::post(executor, [shared, m = std::move(m)]() mutable {
          if (m) {
            shared->inbox.push_back(WebSocketMessage{m->text, std::move(m->data)});
          } else {
            shared->inbox.push_back(m.error());
          }
          shared->settle();
        });
        if (end) return;
      }
    });
  }

  void receive(std::function<void(Result<WebSocketMessage>)> done) override {
    shared_->waiting = std::move(done);
    shared_->settle();
  }

  // Blocks the main thread for the send; the relay is near and messages are
  // small, which the simulator accepts in place of a send queue.
  void sendText(std::string text, std::function<void(Status)> done) override {
    done(socket_->sendText(text, kSendTimeout));
  }

  void cancelGoingAway() override {
    thread_.request_stop();
    socket_->close();
  }

  std::optional<int> httpStatus() const override { return shared_->status; }

 private:
  RealLoop& loop_;
  WebSocketRequest request_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WebSocket> socket_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<WebSocketTask> NetWebSockets::makeTask(const WebSocketRequest& request,
                                                       std::function<void()> opened) {
  return std::make_unique<NetTask>(loop_, request, std::move(opened));
}

}  // namespace qm::mac
