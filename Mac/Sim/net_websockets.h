// The simulator's real WebSocket tasks: net/'s WebSocket dial and
// connection on a thread of each task's own, with every completion handed
// to the main thread, as the URL session's delegate queue does.
#pragma once

#include <memory>

#include "Mac/App/platform.h"
#include "Mac/Sim/loops.h"

namespace qm::mac {

class NetWebSockets : public WebSockets {
 public:
  // `loop` must outlive every task.
  explicit NetWebSockets(RealLoop& loop) : loop_(loop) {}
  std::unique_ptr<WebSocketTask> makeTask(const WebSocketRequest& request,
                                          std::function<void()> opened) override;

 private:
  RealLoop& loop_;
};

}  // namespace qm::mac
