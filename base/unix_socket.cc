/*
 * Carries JSON values over a non-blocking Unix socket, with the waiting done in poll. readValue
 * scans what is buffered, hands out a complete value, and otherwise waits in await, receives a
 * chunk and scans on; writeLine alternates await and send in the same way. Deadlines and the stop
 * signal sit in Shared, where other threads can reach them. buffer_ and scan_ belong together:
 * scan_ holds offsets into the buffer, so it is reset whenever bytes are taken from the front.
 */
#include "base/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/stop_signal.h"

namespace qm {

const Error errEndOfStream = Error::make("end of stream");
const Error errStopped = Error::make("stopped");

namespace {

// Where a send may not raise SIGPIPE per call, the socket itself is told not
// to (SO_NOSIGPIPE, set in makeNonBlocking).
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// How long a connect waits before trying a socket with a full queue again.
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

Error sysError(std::string_view op, int err) {
  return Error::make(std::string(op) + ": " + std::strerror(err));
}

// Milliseconds left until `deadline` for poll, at least 0, rounded up so
// that a wait never ends just before its deadline.
int pollTimeout(UnixConnection::SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // With 0.2 ms left this gives 1; rounding down would give 0 and make poll return at once, over
  // and over, until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the cast to int in range. await goes round again when a capped wait ends before
  // its deadline.
  return static_cast<int>(std::min<int64_t>(ms, 1'000'000));
}

Status makeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return sysError("fcntl", errno);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return ok();
}

Result<UniqueFd> newSocket() {
#if defined(__linux__)
  // Setting both flags in the one call leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("socket", errno);
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return sysError("socket", errno);
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if (Status s = makeNonBlocking(fd.get()); !s) return s.error();
#endif
  return fd;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<uid_t> peerUid(int fd) {
#if defined(__linux__)
  // The kernel records these credentials when the connection is set up, so they do not follow a
  // later change of user by the peer.
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return sysError("getsockopt", errno);
  }
  return cred.uid;
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return sysError("getpeereid", errno);
  return uid;
#endif
}

// What the reading and the writing thread share.
struct UnixConnection::Shared {
  // Guards the two deadlines only; stop is used without it. Shared lives on the heap because a
  // mutex cannot be moved while a connection can.
  std::mutex mu;
  std::optional<SteadyTime> readDeadline;   // GUARDED_BY(mu)
  std::optional<SteadyTime> writeDeadline;  // GUARDED_BY(mu)
  StopSignal stop;
};

Result<UnixConnection> UnixConnection::connect(const std::string& path, Duration timeout,
                                               std::optional<uid_t> servedBy) {
  // Taken once, before the loop, so that all the tries share one time-out.
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too: the zeroed array must keep one byte as the
  // terminating NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error::make("connect " + path + ": not a usable socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const Error timedOut = Error::withCause("connect " + path + ": timed out", errTimedOut);

  for (;;) {
    auto fd = newSocket();
    if (!fd) return fd.error();
    int err = 0;
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno;
    }
    // After EINTR the connect goes on in the background, as after EINPROGRESS, so it is waited for
    // and not called again. SO_ERROR then replaces err with the outcome, 0 for success.
    if (err == EINPROGRESS || err == EINTR) {
      pollfd p{fd->get(), POLLOUT, 0};
      int n;
      while ((n = ::poll(&p, 1, pollTimeout(deadline))) < 0 && errno == EINTR) {
      }
      if (n == 0) return timedOut;
      if (n < 0) return sysError("poll", errno);
      socklen_t len = sizeof err;
      if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == EAGAIN) {
      // A Unix socket whose listen queue is full refuses at once; there is
      // nothing to poll for, so try again until the time-out.
      if (std::chrono::steady_clock::now() >= deadline) return timedOut;
      std::this_thread::sleep_for(kConnectRetry);
      continue;
    }
    if (err != 0) return pathError("connect", path, err);
    // The check comes before the connection is handed out, so that a caller cannot send anything
    // to a server run by the wrong user.
    if (servedBy) {
      auto uid = peerUid(fd->get());
      if (!uid) return uid.error();
      if (*uid != *servedBy) {
        return Error::make("the socket is served by uid " + std::to_string(*uid) + ", not uid " +
                           std::to_string(*servedBy));
      }
    }
    return UnixConnection(std::move(*fd));
  }
}

UnixConnection::UnixConnection(UniqueFd fd)
    : fd_(std::move(fd)), shared_(std::make_unique<Shared>()) {
  // Without it a write could block past its deadline; a descriptor that
  // will not take the flag fails its first read or write instead.
  if (fd_) (void)makeNonBlocking(fd_.get());
}

UnixConnection::UnixConnection(UnixConnection&&) noexcept = default;

UnixConnection& UnixConnection::operator=(UnixConnection&& other) noexcept {
  if (this != &other) {
    // The old bytes are cleared first, because the move below would release or overwrite their
    // storage without wiping it. A moved-from connection has no Shared left and may only be
    // assigned to or destroyed.
    secureClear(buffer_);
    fd_ = std::move(other.fd_);
    shared_ = std::move(other.shared_);
    buffer_ = std::move(other.buffer_);
    scan_ = other.scan_;
  }
  return *this;
}

UnixConnection::~UnixConnection() { secureClear(buffer_); }

void UnixConnection::setDeadline(Duration limit) {
  const SteadyTime at = std::chrono::steady_clock::now() + limit;
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->readDeadline = shared_->writeDeadline = at;
}

// A wait already in poll keeps the time-out it began with; the new deadline is read on await's
// next round.
void UnixConnection::setReadDeadline(SteadyTime deadline) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->readDeadline = deadline;
}

void UnixConnection::setWriteDeadline(SteadyTime deadline) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->writeDeadline = deadline;
}

void UnixConnection::clearDeadline() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->readDeadline.reset();
  shared_->writeDeadline.reset();
}

// Nothing here lowers the signal again, so an interrupted connection stays interrupted.
void UnixConnection::interrupt() { shared_->stop.raise(); }

Status UnixConnection::await(Direction direction, int stopFd) {
  for (;;) {
    std::optional<SteadyTime> deadline;
    {
      // Only the copy is made under the lock; holding it during poll would block the threads that
      // set deadlines.
      std::lock_guard<std::mutex> lock(shared_->mu);
      deadline = direction == Direction::read ? shared_->readDeadline : shared_->writeDeadline;
    }
    int timeout = -1;
    if (deadline) {
      // A deadline that has passed fails the wait even if the socket is ready.
      if (*deadline <= std::chrono::steady_clock::now()) return errTimedOut;
      timeout = pollTimeout(*deadline);
    }
    pollfd fds[3] = {
        {fd_.get(), static_cast<short>(direction == Direction::read ? POLLIN : POLLOUT), 0},
        {shared_->stop.fd(), POLLIN, 0},
        {stopFd, POLLIN, 0},
    };
    int n = ::poll(fds, stopFd >= 0 ? 3 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    // Looked at before the socket, so that a stop wins when both are ready.
    if (fds[1].revents != 0 || (stopFd >= 0 && fds[2].revents != 0)) return errStopped;
    // Hang-ups and errors are left for the read or write to report.
    if (fds[0].revents != 0) return ok();
    // A time-out: the deadline may have moved meanwhile; look again.
  }
}

// Goes on from s.next, so a value that arrives in many chunks is not scanned again from its start.
// Brackets inside strings are skipped: for {"a":"]"} after one space, start is 1, next ends at 10
// and the length is 9. The two kinds of bracket share one depth count, which leaves mismatched
// pairs to the caller's parser.
Result<size_t> UnixConnection::scanValue() {
  Scan& s = scan_;
  for (; s.next < buffer_.size(); ++s.next) {
    const char c = buffer_[s.next];
    if (!s.begun) {
      if (isSpace(c)) continue;
      if (c != '{' && c != '[') return Error::make("invalid JSON: expected an object or a list");
      s.begun = true;
      s.start = s.next;
      s.depth = 1;
      continue;
    }
    if (s.inString) {
      // An escaped character is passed over whatever it is: in "\\" the second backslash only
      // clears the flag, so the quote after it ends the string.
      if (s.escaped) {
        s.escaped = false;
      } else if (c == '\\') {
        s.escaped = true;
      } else if (c == '"') {
        s.inString = false;
      }
      continue;
    }
    if (c == '"') {
      s.inString = true;
    } else if (c == '{' || c == '[') {
      ++s.depth;
    } else if ((c == '}' || c == ']') && --s.depth == 0) {
      // The return skips the loop's own increment, so the closing bracket is counted here.
      ++s.next;
      return s.next - s.start;
    }
  }
  // Zero cannot be mistaken for a length, since the shortest value, {} or [], has two bytes.
  return size_t{0};
}

void UnixConnection::dropBuffer() {
  // Wiped before clear(), which only sets the length and would leave the bytes in memory.
  secureClear(buffer_);
  buffer_.clear();
  scan_ = Scan{};
}

Result<std::string> UnixConnection::readValue(size_t limit, int stopFd) {
  for (;;) {
    auto length = scanValue();
    if (!length) {
      dropBuffer();
      return length.error();
    }
    if (*length > 0) {
      // Bytes after the value stay: from {} followed by a line feed and [1], this call takes two
      // bytes and the next finds [1] without receiving anything.
      const size_t end = scan_.start + *length;
      std::string text = buffer_.substr(scan_.start, *length);
      secureClear(buffer_.data(), end);
      buffer_.erase(0, end);
      scan_ = Scan{};
      // Needed besides the check on unfinished values below, because one chunk can both complete a
      // value and take it over the limit.
      if (text.size() > limit) {
        secureClear(text);
        dropBuffer();
        return Error::make("message too long");
      }
      return text;
    }
    // White space before a value is dropped as it comes, so that only the
    // value itself counts against the limit.
    if (!scan_.begun) {
      dropBuffer();
    } else if (buffer_.size() - scan_.start > limit) {
      dropBuffer();
      return Error::make("message too long");
    }

    // A time-out leaves buffer_ and scan_ as they are, so a later call can go on with the same
    // half-read value.
    if (Status s = await(Direction::read, stopFd); !s) return s.error();
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("read", errno);
    }
    if (n == 0) return errEndOfStream;
    buffer_.append(chunk, static_cast<size_t>(n));
    secureClear(chunk, sizeof chunk);
  }
}

Status UnixConnection::writeLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  Status result;
  while (!rest.empty()) {
    if (Status s = await(Direction::write, -1); !s) {
      // Leaves the loop instead of returning, so that the copy of the text is wiped on failure
      // too. Part of the line may already have been sent by then.
      result = s;
      break;
    }
    ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      result = sysError("write", errno);
      break;
    }
    // send may take only part of the line; the rest goes out in further rounds under the same
    // deadline.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  secureClear(line);
  return result;
}

}  // namespace qm
