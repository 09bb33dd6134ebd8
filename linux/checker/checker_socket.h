// The checker's side of the control socket: which socket belongs to the PAM
// user, and one connection that carries the approval conversation as JSON
// values, each bounded by a deadline and abandoned when a stop signal fires.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/unix_socket.h"
#include "core/protocol.h"

namespace qm {

using Deadline = std::chrono::steady_clock::time_point;

// The longest JSON value accepted from the agent; a peer that sends more is
// cut off rather than buffered.
inline constexpr size_t kMaxCheckerMessage = 64 * 1024;

// Succeeds when `path` (not followed if it is a symbolic link) is a socket
// owned by `uid`. Errors: "Quillmoor isn't running: <lstat error>" and
// "<path> isn't the user's Quillmoor socket".
Status checkSocket(const std::string& path, uid_t uid);

// The socket of the user with `uid` and home folder `home` when the PAM line
// names none. On macOS the Mac app's: <home>/Library/Application
// Support/quillmoor/agent.sock. Elsewhere the agent's, where the agent puts
// it under a login session: <runtimeRoot>/<uid>/quillmoor-agent.sock when
// that runtime folder exists, else <home>/.config/quillmoor/agent.sock.
std::string defaultSocketPath(uid_t uid, const std::string& home,
                              const std::string& runtimeRoot = "/run/user");

// The conversation with the agent over its socket (UnixConnection): what the
// checker sends is one JSON value a line, and what it receives is read as
// CheckerMessage values one after another, whatever the line breaks. Receive
// and Send may run on different threads, but at most one of each at a time.
class AgentConnection {
 public:
  // Connects to the Unix socket at `path`, giving up after `timeout`. With
  // `peerUid`, the process serving the socket must run as that user.
  static Result<AgentConnection> connect(const std::string& path, std::chrono::milliseconds timeout,
                                         std::optional<uid_t> peerUid = std::nullopt);
  explicit AgentConnection(UniqueFd fd) : conn_(std::move(fd)) {}

  // Writes `json` and a newline, all of it before `deadline`.
  Status send(std::string_view json, Deadline deadline);
  // Reads the next CheckerMessage before `deadline`. When `stopFd` is given
  // and becomes readable, gives up with errStopped. Errors: errTimedOut,
  // errStopped, errEndOfStream, "message too long", a read error or the
  // message's parse error.
  Result<CheckerMessage> receive(Deadline deadline, int stopFd = -1);

  int fd() const { return conn_.fd(); }

 private:
  explicit AgentConnection(UnixConnection conn) : conn_(std::move(conn)) {}
  UnixConnection conn_;
};

}  // namespace qm
