/*
 * Serves Unix-domain stream sockets with plain system calls, one accept thread for each listener
 * and one more thread for each body given to startThread. An accepted descriptor passes from the
 * poll loop to the callback on the accept thread; the open count rises there and in openSocket,
 * and falls in close. A stop travels as a byte through a pipe that the loop polls beside its
 * listener. The destructor ends the accept loops first, then joins the workers.
 */
#include "Mac/Sim/sim_sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fs.h"

namespace qm::mac {

void SimUnixSockets::stop(Acceptor& a) {
  // The byte makes the stop end readable, which wakes the endless poll in acceptEach. The pipe is
  // closed only after the join, because the thread polls its read end until then.
  char b = 0;
  (void)!::write(a.stopWrite, &b, 1);
  a.thread.join();
  ::close(a.stopRead);
  ::close(a.stopWrite);
}

void SimUnixSockets::stopAccepting(int listener) {
  auto it = acceptors_.find(listener);
  if (it == acceptors_.end()) return;
  stop(it->second);
  acceptors_.erase(it);
}

SimUnixSockets::~SimUnixSockets() {
  for (auto& [listener, a] : acceptors_) stop(a);
  // A thread being joined may start another (the accept loop starts
  // readers), so this goes on until none is left.
  for (;;) {
    // The list is moved out so that the joins run without mu_: a worker that calls startThread
    // needs that lock to finish.
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers = std::move(workers_);
      workers_.clear();
    }
    if (workers.empty()) break;
    for (Worker& w : workers) w.thread.join();
  }
}

Status SimUnixSockets::createDirectories(const std::string& path) {
  return RealFileSystem::instance().mkdirAll(path, 0700);
}

void SimUnixSockets::removeFile(const std::string& path) { ::unlink(path.c_str()); }

int SimUnixSockets::openSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ++open_;
  return fd;
}

int SimUnixSockets::bindAndListen(int fd, const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name needs room for its closing zero: with a 108-byte sun_path, 107 characters fit and 108
  // do not.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  // Clients cannot connect before listen, so the mode is already 0600 when the first one can.
  if (::chmod(path.c_str(), 0600) != 0) return errno;
  if (::listen(fd, backlog) != 0) return errno;
  return 0;
}

void SimUnixSockets::acceptEach(int listener, std::function<void(int)> accepted) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  Acceptor& a = acceptors_[listener];
  a.stopRead = p[0];
  a.stopWrite = p[1];
  a.thread = std::thread([this, listener, stopFd = p[0], accepted = std::move(accepted)] {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop is looked at before the listener, so a connection that arrives together with it
      // is not accepted.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++open_;
      timeval limit{kSendTimeoutSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      accepted(fd);
    }
  });
}

void SimUnixSockets::startThread(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Worker> finished;
  std::lock_guard<std::mutex> lock(mu_);
  // Workers whose body has returned are joined here, so finished threads do not pile up. Their
  // flag is set after the body, so these joins are short even under the lock.
  std::erase_if(workers_, [&](Worker& w) {
    if (!w.done->load()) return false;
    finished.push_back(std::move(w));
    return true;
  });
  for (Worker& w : finished) w.thread.join();
  workers_.push_back(Worker{std::thread([body = std::move(body), done] {
                              body();
                              done->store(true);
                            }),
                            done});
}

long SimUnixSockets::read(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long SimUnixSockets::write(int fd, const char* data, size_t size) {
  for (;;) {
    // The count can be smaller than size, for one when the send timeout strikes after part of the
    // data went out.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void SimUnixSockets::shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void SimUnixSockets::close(int fd) {
  ::close(fd);
  --open_;
}

std::string SimUnixSockets::describe(int error) const { return std::strerror(error); }

}  // namespace qm::mac
