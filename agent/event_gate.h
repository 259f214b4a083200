// Admission of discovery events. While the start's clean-up of stale managed systems
// runs, arriving events wait at the gate, so the clean-up can neither remove what an
// event has just made nor be undone by it. Closing the gate (the connection is about
// to close, or the process stops) refuses new events, sends the waiting ones away and
// waits, within a bound, for the events inside to leave: the repository handle they
// use stays valid until then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zep::agent {

class EventGate {
 public:
  // One event's passage; admitted() tells whether it may go on. Leaves on destruction.
  class Pass {
   public:
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->Leave();
    }
    bool admitted() const { return gate_ != nullptr; }

   private:
    friend class EventGate;
    explicit Pass(EventGate* gate) : gate_(gate) {}
    EventGate* gate_;
  };

  EventGate() = default;
  EventGate(const EventGate&) = delete;
  EventGate& operator=(const EventGate&) = delete;

  // Waits while the gate is held; refused once it is closed. An event delivered on the
  // holding thread itself (inside one of its calls to the agent manager) cannot wait
  // for that thread and goes on.
  Pass Enter();
  // Events arriving from now on wait until Release (or Close).
  void Hold();
  void Release();
  // Refuses new events, sends the waiting ones away and waits up to `bound` for the
  // admitted ones to leave. True when none is left inside.
  bool Close(std::chrono::milliseconds bound);
  bool closed() const;
  // Events admitted and not yet left, and events waiting while the gate is held.
  int inside() const;
  int waiting() const;

 private:
  void Leave();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::thread::id holder_;
  bool closed_ = false;
  int inside_ = 0;
  int waiting_ = 0;
};

}  // namespace zep::agent
