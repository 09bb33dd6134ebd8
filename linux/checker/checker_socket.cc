#include "linux/checker/checker_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/brand.h"
#include "base/fs.h"

namespace qm {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Milliseconds left until `deadline` for poll, at least 0, rounded up so a
// wait never ends just before its deadline.
int pollTimeout(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

Error sysError(std::string_view op, int err) {
  return Error::make(std::string(op) + ": " + std::strerror(err));
}

const Error errTimeout = Error::make("i/o timeout");

Status checkPeer(int fd, uid_t want) {
  uid_t uid;
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return sysError("getsockopt", errno);
  }
  uid = cred.uid;
#else
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return sysError("getpeereid", errno);
#endif
  if (uid != want) {
    return Error::make("the socket is served by uid " + std::to_string(uid) + ", not uid " +
                       std::to_string(want));
  }
  return ok();
}

}  // namespace

Status checkSocket(const std::string& path, uid_t uid) {
  struct stat st;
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
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return runtime + "/quillmoor-agent.sock";
  }
  return home + "/.config/quillmoor/agent.sock";
#endif
}

Result<AgentConnection> AgentConnection::connect(const std::string& path,
                                                 std::chrono::milliseconds timeout,
                                                 std::optional<uid_t> peerUid) {
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error::make("dial unix " + path + ": invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  for (;;) {
#if defined(SOCK_CLOEXEC)
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return sysError("socket", errno);
#else
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd) return sysError("socket", errno);
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
#endif
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    int rc = ::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      struct pollfd p {
        fd.get(), POLLOUT, 0
      };
      int n = ::poll(&p, 1, pollTimeout(deadline));
      if (n == 0) return Error::withCause("dial unix " + path + ": i/o timeout", errTimeout);
      if (n < 0) return sysError("poll", errno);
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == EAGAIN) {
      // A Unix socket whose listen queue is full refuses at once; try again
      // until the time-out.
      if (std::chrono::steady_clock::now() >= deadline) {
        return Error::withCause("dial unix " + path + ": i/o timeout", errTimeout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (err != 0) return Error::make("dial unix " + path + ": " + std::strerror(err));
    if (peerUid) {
      if (Status s = checkPeer(fd.get(), *peerUid); !s) return s.error();
    }
    return AgentConnection(std::move(fd));
  }
}

Status AgentConnection::send(std::string_view json, Deadline deadline) {
  std::string line(json);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), kSendFlags);
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
    struct pollfd p {
      fd_.get(), POLLOUT, 0
    };
    int ready = ::poll(&p, 1, pollTimeout(deadline));
    if (ready == 0) return errTimeout;
    if (ready < 0 && errno != EINTR) return sysError("poll", errno);
  }
  return ok();
}

Result<CheckerMessage> AgentConnection::receive(Deadline deadline, int stopFd) {
  boost::json::stream_parser parser;
  size_t used = 0;  // bytes of buffer_ the parser has taken
  for (;;) {
    if (used < buffer_.size()) {
      boost::system::error_code ec;
      used += parser.write_some(buffer_.data() + used, buffer_.size() - used, ec);
      if (ec) {
        buffer_.clear();
        return Error::make("invalid JSON: " + ec.message());
      }
      if (parser.done()) {
        std::string text = buffer_.substr(0, used);
        buffer_.erase(0, used);
        return CheckerMessage::fromJSON(text);
      }
    }
    if (buffer_.size() > kMaxCheckerMessage) {
      buffer_.clear();
      return Error::make("message too long");
    }

    struct pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    int ready = ::poll(p, stopFd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (stopFd >= 0 && p[1].revents != 0) return Error::make("stopped");
    if (ready == 0) return errTimeout;
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("read", errno);
    }
    if (n == 0) return Error::make("end of stream");
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace qm
