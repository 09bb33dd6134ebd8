/*
 * Checks that a path is a socket the user owns, works out where that user's socket is by default,
 * and exchanges JSON values over a connection to it, with a fresh deadline set for each send and
 * receive.
 */
#include "linux/checker/checker_socket.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/brand.h"
#include "base/fs.h"

namespace qm {

Status checkSocket(const std::string& path, uid_t uid) {
  struct stat st;
  // lstat looks at the path itself, so a link that points at a proper socket fails the S_ISSOCK
  // test below.
  if (::lstat(path.c_str(), &st) != 0) {
    Error e = pathError("lstat", path, errno);
    return Error::withCause(std::string(Brand::name) + " isn't running: " + e.message(), e);
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != uid) {
    return Error::make(path + " isn't the user's " + std::string(Brand::name) + " socket");
  }
  return ok();
}

std::string defaultSocketPath(uid_t uid, const std::string& home,
                              [[maybe_unused]] const std::string& runtimeRoot) {
#if defined(__APPLE__)
  return home + "/Library/Application Support/quillmoor/agent.sock";
#else
  std::string runtime = runtimeRoot + "/" + std::to_string(uid);
  struct stat st;
  // The folder's existence decides, not the socket's: uid 1234 with /run/user/1234 present gives
  // /run/user/1234/quillmoor-agent.sock even when nothing listens there.
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return runtime + "/quillmoor-agent.sock";
  }
  return home + "/.config/quillmoor/agent.sock";
#endif
}

Result<AgentConnection> AgentConnection::connect(const std::string& path,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<uid_t> peerUid) {
  auto conn = UnixConnection::connect(path, timeout, peerUid);
  if (!conn) return conn.error();
  return AgentConnection(std::move(*conn));
}

Status AgentConnection::send(std::string_view json, Deadline deadline) {
  // The deadline is kept by the connection, so it has to be set before the write it is meant to
  // bound.
  conn_.setWriteDeadline(deadline);
  return conn_.writeLine(json);
}

Result<CheckerMessage> AgentConnection::receive(Deadline deadline, int stopFd) {
  conn_.setReadDeadline(deadline);
  auto text = conn_.readValue(kMaxCheckerMessage, stopFd);
  if (!text) return text.error();
  return CheckerMessage::fromJSON(*text);
}

}  // namespace qm
