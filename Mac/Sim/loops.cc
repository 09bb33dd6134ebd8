/*
 * Runs coroutines on an Asio context, either on the steady clock or on a clock that moves only
 * when told to. On the virtual loop a sleep parks its handler in timers_, and advance() and
 * runUntil() fire the parked handlers earliest first. Both run ready work before looking at
 * timers_, as that work may add earlier sleeps.
 */
#include "Mac/Sim/loops.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::mac {

RealLoop::RealLoop() : work_(ctx_.get_executor()) {}

RealLoop::~RealLoop() { pool_.join(); }

void RealLoop::drain(Duration d) {
  ctx_.restart();
  ctx_.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Task<void> RealLoop::sleep(Duration d) {
  asio::steady_timer timer(ctx_,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

Task<void> RealLoop::runBlocking(std::function<void()> work) {
  co_await asio::post(pool_, asio::use_awaitable);
  work();
  co_await asio::post(ctx_, asio::use_awaitable);
}

VirtualLoop::VirtualLoop(Time start) : now_(start) {}

// Cleared while ctx_ still exists, because Asio unwinds a dropped coroutine through its executor.
VirtualLoop::~VirtualLoop() { timers_.clear(); }

Task<void> VirtualLoop::sleep(Duration d) {
  Time due = now_ + d;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, due](auto handler) {
        // The sequence number tells apart sleeps due at the same time and wakes them in the order
        // they began.
        timers_.emplace(std::make_pair(due, sequence_++),
                        asio::any_completion_handler<void()>(std::move(handler)));
      },
      asio::use_awaitable);
}

Task<void> VirtualLoop::runBlocking(std::function<void()> work) {
  work();
  co_await asio::post(ctx_, asio::use_awaitable);
}

void VirtualLoop::runUntilIdle() {
  // A poll that runs out of work leaves the context stopped; without the restart the next one
  // would return at once.
  ctx_.restart();
  ctx_.poll();
}

void VirtualLoop::fireNext() {
  auto it = timers_.begin();
  now_ = it->first.first;
  asio::any_completion_handler<void()> handler = std::move(it->second);
  // Erased before the handler runs, since the woken code may add timers. Callers make sure that
  // timers_ isn't empty.
  timers_.erase(it);
  asio::post(ctx_, std::move(handler));
  runUntilIdle();
}

void VirtualLoop::advance(Duration d) {
  Time target = now_ + d;
  runUntilIdle();
  while (!timers_.empty() && !(target < timers_.begin()->first.first)) fireNext();
  // The last timer may fall short of the target. Advancing 10 from 0 over a repeated sleep of 4
  // fires at 4 and 8, leaves 12 parked, and ends at 10.
  now_ = target;
  runUntilIdle();
}

bool VirtualLoop::runUntil(const std::function<bool()>& done, Duration limit) {
  Time end = now_ + limit;
  runUntilIdle();
  while (!done()) {
    // A timer due exactly at the limit still fires. On false the clock stays at the last timer
    // fired, not at the limit.
    if (timers_.empty() || end < timers_.begin()->first.first) return false;
    fireNext();
  }
  return true;
}

}  // namespace qm::mac
