// The control socket: a Unix-domain stream socket that only the agent's
// user (and root, for the checker) can use, carrying JSON values one a
// line. The command-line client commands ask the running agent through it
// (callAgent), and the checker hands it approvals.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "core/protocol.h"
#include "linux/agent/agent.h"

namespace qm {

// $XDG_RUNTIME_DIR/quillmoor-agent.sock when QUILLMOOR_CONFIG_DIR is empty
// or unset and XDG_RUNTIME_DIR is set and non-empty; otherwise agent.sock in
// the configuration directory. Computed afresh on each call.
std::string controlSocketPath();

// What callAgent returns when nothing accepts on the socket.
extern const Error errAgentNotRunning;
// The end of a connection's stream where a value could begin.
extern const Error errEndOfStream;
// A read or write that did not finish before the connection's deadline.
extern const Error errDeadline;

// One connection: JSON values read one after another from the stream
// (line breaks do not matter to the reader) and written one a line, each
// operation bounded by the connection's deadlines and by Interrupt.
//
// One thread may read while another writes; deadlines and Interrupt may be
// set from any thread.
class ControlConnection {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Largest value read; a peer sending more is cut off.
  static constexpr size_t kMaxValue = 1 << 20;

  explicit ControlConnection(UniqueFd fd);
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  // Clears what the buffer still holds.
  ~ControlConnection();

  int fd() const { return fd_.get(); }

  // Reads and writes after `limit` from now fail with errDeadline.
  void setDeadline(Duration limit);
  void setWriteDeadline(Duration limit);
  // No deadline for either direction.
  void clearDeadline();

  // The text of the next JSON value. errEndOfStream when the stream ends
  // before a value starts; other errors for bad JSON, a value over
  // kMaxValue, a time-out or an interrupt. The consumed bytes are cleared
  // from the buffer (a value may hold a password).
  Result<std::string> readValue();
  // ReadValue parsed as record T.
  template <typename T>
  Result<T> read() {
    auto text = readValue();
    if (!text) return text.error();
    auto record = T::fromJSON(*text);
    secureClear(*text);
    return record;
  }
  // Writes `json` and a line feed.
  Status writeLine(std::string_view json);

  // Makes every blocked and later read or write fail at once.
  void interrupt();

 private:
  enum class Direction { read, write };
  // Waits until the socket is ready for `direction`.
  Status await(Direction direction);

  UniqueFd fd_;
  UniqueFd wake_;       // eventfd; readable once interrupted
  std::string buffer_;  // bytes read but not yet consumed; reader only
  std::mutex mu_;
  std::optional<SteadyTime> readDeadline_;   // GUARDED_BY(mu_)
  std::optional<SteadyTime> writeDeadline_;  // GUARDED_BY(mu_)
};

// Serves the control socket until `stop` is requested (then returns
// success), or fails to start (returns the error). Creates the socket's
// directory (0700), replaces whatever file is at the path, and leaves the
// socket 0600. Only peers running as the agent's own user or as root are
// served; others are closed without an answer. When it stops, connections
// still open are interrupted and waited for.
Status serveControl(Agent& agent, std::stop_token stop);

// The answer to one single-answer command ("approval" is not one of them).
// The password of "set-password" is cleared from the request.
ControlResponse control(Agent& agent, ControlRequest& request);

// Sends one command to the running agent and reads its answer: a connect
// time-out of 3 s (any failure to connect gives errAgentNotRunning), then
// 20 s for the whole exchange. An answer with a non-empty `error` fails
// with exactly that text.
Result<ControlResponse> callAgent(std::string_view command, std::string_view argument = {},
                                  const std::optional<Approval>& approval = std::nullopt);
// callAgent for the agent whose socket is at `socketPath`.
Result<ControlResponse> callAgentAt(const std::string& socketPath, std::string_view command,
                                    std::string_view argument = {},
                                    const std::optional<Approval>& approval = std::nullopt);

}  // namespace qm
