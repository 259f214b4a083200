// The threads that deliver discovery events. Events of different servers overlap;
// events of one server are delivered one after the other in the order they arose, so a
// server that is found and then gone is never reported gone first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "standins/agentmgr/module_state.h"

namespace zep::agentmgr {

class EventPool {
 public:
  using Task = std::function<void()>;

  // Each task runs no earlier than `delay` after it was posted.
  EventPool(int workers, std::chrono::milliseconds delay, ModuleState* module);
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;
  ~EventPool();

  // Tasks with the same key run in posting order, never at the same time.
  void Post(const std::string& key, Task task);

  // Waits until every task posted so far has run (or the pool stopped).
  void WaitIdle();

  // Drops the tasks not yet started and waits for the running ones. Called from one of
  // the pool's own tasks, that thread is left to finish on its own (it touches nothing
  // but the shared state and the module's thread count afterwards).
  void Stop();

 private:
  struct State;
  static void Work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace zep::agentmgr
