// A small blocking client for Redis, for threads of the relay's own that
// may wait: the relay's network thread never calls it. Commands are sent as
// argument vectors, so keys and values may hold any bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

struct redisContext;

namespace qm::relay {

// Where Redis listens: "redis://[:password@]host[:port][/db]" or
// "unix:///path/to/socket[?db=N]" (a password there as
// "unix://:password@/path").
struct RedisAddress {
  std::string host;  // empty for a Unix socket
  uint16_t port = 6379;
  std::string socketPath;
  SecretString password;
  int database = 0;

  static Result<RedisAddress> parse(std::string_view url);
  // host:port or the socket's path, without the password: for log lines.
  std::string describe() const;
};

struct RedisReply {
  enum class Kind { kNil, kString, kInteger, kArray, kStatus };
  Kind kind = Kind::kNil;
  std::string str;
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool isNil() const { return kind == Kind::kNil; }
};

// Tags the errors of a connection that could not reach Redis or lost it, as
// distinct from a command Redis refused.
extern const ErrorType redisUnavailable;

// One connection. Not safe for use from two threads at once.
class RedisConnection {
 public:
  // `timeout` bounds connecting and every command.
  RedisConnection(RedisAddress address, std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Runs one command, connecting first when there is no connection. A
  // connection that fails is dropped, and the command is tried once more on
  // a fresh one when the old one had already been in use (Redis may have
  // restarted since). Errors are tagged redisUnavailable unless Redis
  // answered with an error.
  Result<RedisReply> command(const std::vector<std::string>& args);
  // Several commands in one round trip; the replies in order. A command
  // that Redis refused shows as an error for the whole batch.
  Result<std::vector<RedisReply>> pipeline(const std::vector<std::vector<std::string>>& commands);

  // Connects (and authenticates) when not connected. After a failed
  // attempt, fails at once until the time-out has passed: a Redis that is
  // away costs each command nothing, not a time-out each.
  Status connect();
  void disconnect();
  bool connected() const { return ctx_ != nullptr; }
  // The descriptor of the connection, for a reader that polls it; -1 when
  // not connected.
  int fd() const;
  // For a subscriber: sends a command without reading its reply.
  Status send(const std::vector<std::string>& args);
  // Reads one reply that is complete in the buffer or can be read without
  // waiting longer than `wait`; nullopt when none arrived in time.
  Result<std::optional<RedisReply>> receive(std::chrono::milliseconds wait);

 private:
  Result<std::vector<RedisReply>> runOnce(const std::vector<std::vector<std::string>>& commands);

  RedisAddress address_;
  std::chrono::milliseconds timeout_;
  redisContext* ctx_ = nullptr;
  std::chrono::steady_clock::time_point retryAt_{};
  std::string lastFailure_;
};

// Whether Redis answered lately, shared by the relay's connections so that
// an outage is logged once when it starts and once when it ends, however
// many connections see it. Thread-safe.
class RedisHealth {
 public:
  // `onChange(true)` when Redis answers again after a failure,
  // `onChange(false)` when it first fails; called on the reporting thread.
  explicit RedisHealth(std::function<void(bool up, const std::string& why)> onChange)
      : onChange_(std::move(onChange)) {}
  // Reports one outcome: an error tagged redisUnavailable means down, any
  // other outcome (success, or an error Redis itself gave) means up.
  void report(const Status& outcome);
  template <class T>
  void report(const Result<T>& outcome) {
    report(outcome ? Status() : Status(outcome.error()));
  }
  bool up() const;

 private:
  mutable std::mutex mu_;
  bool up_ = true;
  std::function<void(bool, const std::string&)> onChange_;
};

}  // namespace qm::relay
