// Wall-clock time as the protocol stores it, and the clock behind an
// interface so that tests can move time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qm {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// An instant with the zone offset it is shown in. The default value is the
// zero time, 0001-01-01T00:00:00Z. Comparison looks at the instant only.
class Time {
 public:
  Time() = default;
  // From seconds and nanoseconds since the Unix epoch.
  static Time fromUnix(int64_t seconds, int32_t nanos = 0, int32_t offsetSeconds = 0);

  bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offset() const { return offset_; }
  Time inOffset(int32_t offsetSeconds) const;

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  Duration operator-(const Time& o) const;
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  // True when both name the same instant in the same offset.
  bool identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

  // RFC 3339 with the offset ("Z" for zero) and the fraction trimmed of
  // trailing zeros, none at all when it is zero.
  std::string format() const;
  // Parses RFC 3339 with an optional fraction of 1 to 9 digits.
  static Result<Time> parse(std::string_view text);

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time, in the local zone's offset.
  virtual Time now() const = 0;
  // Blocks the calling thread for `d`.
  virtual void sleep(Duration d) const = 0;
  // Waits on `cv`, whose mutex `lock` holds, until `ready()` holds or the
  // time `deadline` has come, and returns ready(). `ready` is called with
  // the lock held and only reads; whoever makes it true does so under that
  // mutex and then notifies `cv`. The lock may be released meanwhile and is
  // held again on return.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Time deadline, const std::function<bool()>& ready) const = 0;
};

// The system's real-time clock.
class SystemClock : public Clock {
 public:
  Time now() const override;
  void sleep(Duration d) const override;
  // The deadline is turned into a span once, at the call, and the span is
  // measured on the monotonic clock: setting the wall clock back or forth
  // during the wait neither stretches nor cuts it.
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& ready) const override;
  static SystemClock& instance();
};

// A clock that setting the wall clock never moves: the time since a fixed
// instant (the machine's start), for spans such as how long a connection
// has been silent. Its times are no dates; they only compare and subtract.
class MonotonicClock : public Clock {
 public:
  Time now() const override;
  void sleep(Duration d) const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& ready) const override;
  static MonotonicClock& instance();
};

// A clock that moves only when told to, or by the time a caller sleeps:
// Sleep returns at once after moving the clock on, so waits of minutes take
// no time in tests. A waitUntil returns once the clock has been moved to its
// deadline (or its `ready` holds), and awaitWaiters lets a test see that a
// task has done what was due and is waiting again. Safe for concurrent use.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::fromUnix(1767225600)) : now_(start) {}  // 2026-01-01
  Time now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void sleep(Duration d) const override { moveTo(now() + d); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                 const std::function<bool()>& ready) const override;
  void advance(Duration d) { moveTo(now() + d); }
  void set(Time t) { moveTo(t); }

  // Blocks until at least `n` callers of waitUntil are waiting with
  // nothing to wake them: their `ready` is false and their deadline lies
  // ahead. False when that has not happened within `limit` of real time.
  bool awaitWaiters(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    Time deadline;
    const std::function<bool()>* ready;
  };
  // Sets the time and wakes every waiter to look at it.
  void moveTo(Time t) const;
  // REQUIRES: waitersMu_ held.
  size_t idleWaitersLocked() const;

  // Lock order: waitersMu_, then a waiter's mutex, then mu_.
  mutable std::mutex mu_;
  mutable Time now_;  // GUARDED_BY(mu_)
  mutable std::mutex waitersMu_;
  mutable std::condition_variable waitersChanged_;
  mutable std::vector<Waiter*> waiters_;  // GUARDED_BY(waitersMu_)
};

}  // namespace qm
