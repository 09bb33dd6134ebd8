/*
 * Pairs each receive with an outcome the test queues, whichever comes first: both sides end in
 * settle(), which hands one queued result to one waiting callback. Messages and errors share the
 * queue, so a failure arrives after the messages delivered before it. Task and maker each unhook
 * themselves from the other when destroyed, so either may go first.
 */
#include "Mac/Sim/fake_websockets.h"

#include <algorithm>
#include <utility>

namespace qm::mac {

FakeWebSockets::Task::~Task() {
  if (owner_ != nullptr) owner_->forget(this);
}

FakeWebSockets::~FakeWebSockets() {
  for (Task* task : tasks) task->owner_ = nullptr;
}

void FakeWebSockets::Task::receive(std::function<void(Result<WebSocketMessage>)> done) {
  waiting_ = std::move(done);
  settle();
}

void FakeWebSockets::Task::settle() {
  if (!waiting_ || queued_.empty()) return;
  // The callback may call receive() again at once, so waiting_ is emptied and the result popped
  // before it runs; clearing waiting_ afterwards would lose the new callback.
  auto done = std::exchange(waiting_, nullptr);
  Result<WebSocketMessage> next = std::move(queued_.front());
  queued_.pop_front();
  done(std::move(next));
}

void FakeWebSockets::Task::sendText(std::string text, std::function<void(Status)> done) {
  if (cancelled || sendsFail) {
    done(Error::make("The operation couldn't be completed. Socket is not connected"));
    return;
  }
  sent.push_back(std::move(text));
  done(ok());
}

void FakeWebSockets::Task::cancelGoingAway() {
  // A second cancel must not queue a second error.
  if (cancelled) return;
  cancelled = true;
  fail("cancelled");
}

void FakeWebSockets::Task::open() {
  status = 101;
  if (opened_) opened_();
}

void FakeWebSockets::Task::deliver(std::string text, bool isText) {
  queued_.push_back(WebSocketMessage{isText, std::move(text)});
  settle();
}

void FakeWebSockets::Task::fail(std::string description) {
  queued_.push_back(Error::make(std::move(description)));
  settle();
}

void FakeWebSockets::Task::refuse(int httpStatus) {
  status = httpStatus;
  fail("bad server response");
}

std::unique_ptr<WebSocketTask> FakeWebSockets::makeTask(const WebSocketRequest& request,
                                                        std::function<void()> opened) {
  auto task = std::make_unique<Task>(this, request, std::move(opened));
  tasks.push_back(task.get());
  return task;
}

void FakeWebSockets::forget(Task* task) {
  tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
}

}  // namespace qm::mac
