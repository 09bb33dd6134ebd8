// The Mac app's main thread: one single-threaded executor on which every
// field of the model is read and written, the time, and the waits. Waits
// are coroutines that resume on this executor, so the model needs no locks.
//
// On macOS this is the main dispatch queue and run loop (tasks started with
// Task { @MainActor ... }, Task.sleep, Date()); here it is an Asio
// io_context run by one thread, or a virtual-time loop in tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace qm::mac {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // The main thread's executor.
  virtual asio::any_io_executor executor() = 0;
  // The wall-clock time (Date()).
  virtual Time now() const = 0;
  // Resumes the calling task on the main thread after `d` (Task.sleep).
  virtual Task<void> sleep(Duration d) = 0;
  // Runs `work`, which may block, off the main thread and resumes the
  // calling task on the main thread with nothing once it has finished (a
  // detached task of user-initiated priority). `work` must not touch the
  // model.
  virtual Task<void> runBlocking(std::function<void()> work) = 0;
};

// Starts `task` on the main thread; it runs until it ends by itself (Task {
// @MainActor ... } whose handle nobody keeps).
inline void spawn(MainLoop& loop, Task<void> task) {
  asio::co_spawn(loop.executor(), std::move(task), asio::detached);
}

// Awaits a call that reports through a callback: `start(done)` begins it,
// and `done(T)` (called once, on the main thread or any other) resumes the
// caller on the main thread with the value. When `done` is dropped uncalled,
// the waiting task is destroyed with it.
template <typename T, typename Start>
Task<T> awaitCallback(MainLoop& loop, Start start) {
  std::optional<T> value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
          [executor = loop.executor(), &start](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start([shared, executor](T result) {
              asio::post(executor, [shared, result = std::move(result)]() mutable {
                std::move (*shared)(std::optional<T>(std::move(result)));
              });
            });
          },
          asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace qm::mac
