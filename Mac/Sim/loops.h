// Two main threads for the core: a real one (an io_context run by the
// program's thread, with a small pool for blocking work) and a virtual-time
// one for tests, whose clock moves only when the test says, so that the
// core's seconds are exact and take no time.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "Mac/App/loop.h"
#include "base/clock.h"

namespace qm::mac {

class RealLoop : public MainLoop {
 public:
  RealLoop();
  ~RealLoop() override;

  asio::any_io_executor executor() override { return ctx_.get_executor(); }
  Time now() const override { return SystemClock::instance().now(); }
  Task<void> sleep(Duration d) override;
  Task<void> runBlocking(std::function<void()> work) override;

  // Runs the loop on the calling thread until stop().
  void run() { ctx_.run(); }
  // From any thread.
  void stop() { ctx_.stop(); }
  // After stop(): runs what other threads still hand over for `d`, so that
  // tasks waiting on a closed connection hear of it and end.
  void drain(Duration d);
  asio::io_context& context() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
};

class VirtualLoop : public MainLoop {
 public:
  explicit VirtualLoop(Time start = Time::fromUnix(1767225600));  // 2026-01-01
  ~VirtualLoop() override;

  asio::any_io_executor executor() override { return ctx_.get_executor(); }
  Time now() const override { return now_; }
  Task<void> sleep(Duration d) override;
  // Runs `work` on the loop's own thread: nothing blocks here.
  Task<void> runBlocking(std::function<void()> work) override;

  // Runs every task that can run now, without moving time.
  void runUntilIdle();
  // Moves time forward by `d`, waking the sleepers in deadline order and
  // running what they start before moving on.
  void advance(Duration d);
  // Moves time from sleeper to sleeper until `done` holds; false when it
  // still does not after `limit`.
  bool runUntil(const std::function<bool()>& done, Duration limit = std::chrono::minutes(10));
  // The number of sleepers.
  size_t sleepers() const { return timers_.size(); }

 private:
  void fireNext();
  asio::io_context ctx_;
  Time now_;
  uint64_t sequence_ = 0;
  // Destroyed before ctx_, whose tasks the handlers resume.
  std::map<std::pair<Time, uint64_t>, asio::any_completion_handler<void()>> timers_;
};

}  // namespace qm::mac
