// A queue that a test waits on, with a limit, for what another thread
// produces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace qm::nettest {

// How long a test waits for something that should happen at once before it
// fails instead of hanging.
inline constexpr auto kPatience = std::chrono::seconds(20);

template <typename T>
class Inbox {
 public:
  void push(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // The oldest item, or nullopt when none came within `limit`.
  std::optional<T> pop(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace qm::nettest
