// A private redis-server for tests: started in a temporary folder, on a
// Unix socket only, with its append-only file there so that a restart keeps
// what it held. For tests only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/process.h"
#include "relay/redis.h"

namespace qm::relay {

class TestRedisServer {
 public:
  // True when redis-server is installed; tests skip otherwise.
  static bool installed() { return ::access(program(), X_OK) == 0; }

  explicit TestRedisServer(std::string dir) : dir_(std::move(dir)) {}
  ~TestRedisServer() { stop(); }
  TestRedisServer(const TestRedisServer&) = delete;
  TestRedisServer& operator=(const TestRedisServer&) = delete;

  std::string socket() const { return dir_ + "/redis.sock"; }
  std::string url() const { return "unix://" + socket(); }

  // Starts the server and waits until it answers; false when it does not
  // within a few seconds.
  bool start() {
    auto pid = spawnProcess(
        program(), {"--port", "0", "--unixsocket", socket(), "--unixsocketperm", "700", "--dir",
                    dir_, "--save", "", "--appendonly", "yes", "--daemonize", "no"});
    if (!pid) return false;
    pid_ = *pid;
    RedisAddress address;
    address.socketPath = socket();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      RedisConnection probe(address, std::chrono::milliseconds(200));
      if (probe.command({"PING"})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Shuts the server down (SIGTERM: it writes its file first) and waits.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitForExit(pid_);
    pid_ = -1;
  }

  // A connection of the test's own.
  RedisConnection connect() const {
    RedisAddress address;
    address.socketPath = socket();
    return RedisConnection(address, std::chrono::milliseconds(1000));
  }

 private:
  static const char* program() { return "/usr/bin/redis-server"; }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace qm::relay
