// Stream: values handed from one task of the main thread to another, in
// order, with an unbounded buffer (AsyncStream with its continuation). One
// task reads it at a time; values may be added before anyone waits.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <deque>
#include <optional>
#include <utility>

#include "Mac/App/loop.h"

namespace qm::mac {

template <typename T>
class Stream {
 public:
  explicit Stream(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Adds a value; ignored once the stream is finished.
  void post(T value) {
    if (finished_) return;
    items_.push_back(std::move(value));
    wake();
  }
  // Ends the stream: the reader gets what is buffered, then nothing.
  void finish() {
    finished_ = true;
    wake();
  }
  bool finished() const { return finished_; }

  // The next value, or nothing once the stream is finished and drained.
  // REQUIRES: no other task is waiting; the stream outlives the wait.
  Task<std::optional<T>> next() {
    if (items_.empty() && !finished_) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
    if (items_.empty()) co_return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    co_return value;
  }

  // Drops a waiting reader without resuming it: its task is destroyed. For
  // an owner going away while a task still waits on it.
  void abandon() {
    finished_ = true;
    std::optional<asio::any_completion_handler<void()>> dropped = std::move(waiter_);
    waiter_.reset();
  }

 private:
  void wake() {
    if (!waiter_) return;
    auto handler = std::move(*waiter_);
    waiter_.reset();
    asio::post(executor_, [h = std::move(handler)]() mutable { std::move(h)(); });
  }

  asio::any_io_executor executor_;
  std::deque<T> items_;
  bool finished_ = false;
  std::optional<asio::any_completion_handler<void()>> waiter_;
};

}  // namespace qm::mac
