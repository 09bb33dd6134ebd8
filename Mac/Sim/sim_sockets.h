// The control socket's system calls on this system: real Unix-domain
// sockets and threads, with a poll loop standing in for the dispatch
// source. Linux has no SO_NOSIGPIPE; writes use MSG_NOSIGNAL instead, which
// gives the same error in place of the signal.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Mac/App/platform.h"

namespace qm::mac {

class SimUnixSockets : public UnixSockets {
 public:
  // A write that cannot finish in this time fails: the main thread never
  // waits long on a client that stopped reading.
  static constexpr int kSendTimeoutSeconds = 5;

  SimUnixSockets() = default;
  // Stops accepting and joins every thread; the readers must have been
  // released (their connections shut down) first.
  ~SimUnixSockets() override;

  Status createDirectories(const std::string& path) override;
  void removeFile(const std::string& path) override;
  int openSocket() override;
  int bindAndListen(int fd, const std::string& path, int backlog) override;
  void acceptEach(int listener, std::function<void(int)> accepted) override;
  void stopAccepting(int listener) override;
  void startThread(std::function<void()> body) override;
  long read(int fd, char* buffer, size_t size) override;
  long write(int fd, const char* data, size_t size) override;
  void shutdownBoth(int fd) override;
  void close(int fd) override;
  std::string describe(int error) const override;

  // Descriptors made and not yet closed, for tests that look for leaks.
  int openDescriptors() const { return open_.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // One accept loop, stopped through its pipe.
  struct Acceptor {
    std::thread thread;
    int stopRead = -1;
    int stopWrite = -1;
  };
  void stop(Acceptor& a);
  std::mutex mu_;
  std::vector<Worker> workers_;        // guarded by mu_
  std::map<int, Acceptor> acceptors_;  // by listener; main thread only
  std::atomic<int> open_{0};
};

}  // namespace qm::mac
