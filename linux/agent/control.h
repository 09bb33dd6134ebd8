// The control socket: a Unix-domain stream socket that only the agent's
// user (and root, for the checker) can use, carrying JSON values one a
// line. The command-line client commands ask the running agent through it
// (callAgent), and the checker hands it approvals.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/unix_socket.h"
#include "core/protocol.h"
#include "linux/agent/agent.h"

namespace qm {

// $XDG_RUNTIME_DIR/quillmoor-agent.sock when QUILLMOOR_CONFIG_DIR is empty
// or unset and XDG_RUNTIME_DIR is set and non-empty; otherwise agent.sock in
// the configuration directory. Computed afresh on each call.
std::string controlSocketPath();

// What callAgent returns when nothing accepts on the socket.
extern const Error errAgentNotRunning;

// One connection of the control socket (UnixConnection): JSON values read
// one after another from the stream and written one a line, each operation
// bounded by the connection's deadlines and by interrupt(), each value read
// at most kMaxValue bytes.
//
// One thread may read while another writes; deadlines and interrupt() may
// be set from any thread.
class ControlConnection : public UnixConnection {
 public:
  // Largest value read; a peer sending more is cut off.
  static constexpr size_t kMaxValue = 1 << 20;

  using UnixConnection::UnixConnection;
  explicit ControlConnection(UnixConnection conn) : UnixConnection(std::move(conn)) {}

  using UnixConnection::setWriteDeadline;
  // Writes after `limit` from now fail with errTimedOut.
  void setWriteDeadline(Duration limit) {
    UnixConnection::setWriteDeadline(std::chrono::steady_clock::now() + limit);
  }

  // The text of the next JSON value (UnixConnection::readValue with
  // kMaxValue).
  Result<std::string> readValue() { return UnixConnection::readValue(kMaxValue); }
  // readValue parsed as record T; the text is cleared once parsed.
  template <typename T>
  Result<T> read() {
    auto text = readValue();
    if (!text) return text.error();
    auto record = T::fromJSON(*text);
    secureClear(*text);
    return record;
  }
};

// Connections served at once; each holds a thread. Beyond it, new ones are
// closed at once until one ends.
inline constexpr size_t kMaxControlConnections = 32;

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
