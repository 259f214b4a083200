/*
 * One mutex guards the flags and both counts, and one condition variable serves the events waiting
 * in Enter as well as Close. An admitted Enter adds one to the inside count, and the Leave of its
 * Pass takes it off again; Close waits for that count to reach zero.
 */
#include "agent/event_gate.h"

namespace zep::agent {

EventGate::Pass EventGate::Enter() {
  std::unique_lock lock(mutex_);
  if (held_ && !closed_ && holder_ != std::this_thread::get_id()) {
    ++waiting_;
    changed_.notify_all();  // whoever watches the clean-up sees the waiter
    changed_.wait(lock, [this] { return !held_ || closed_; });
    --waiting_;
  }
  // Tested after the wait because Close ends it too; a closed gate refuses even the holding
  // thread.
  if (closed_) return Pass(nullptr);
  ++inside_;
  return Pass(this);
}

void EventGate::Hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
  holder_ = std::this_thread::get_id();
}

void EventGate::Release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool EventGate::Close(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  return changed_.wait_for(lock, bound, [this] { return inside_ == 0; });
}

bool EventGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int EventGate::inside() const {
  std::lock_guard lock(mutex_);
  return inside_;
}

int EventGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void EventGate::Leave() {
  {
    std::lock_guard lock(mutex_);
    --inside_;
  }
  changed_.notify_all();
}

}  // namespace zep::agent
