/*
 * Runs posted tasks on a fixed set of threads, each task after a common delay and never two with
 * the same key at once. Post appends to one queue, and each worker takes the first item whose key
 * is not busy, runs it unlocked and then frees the key. Queue, busy keys and stop flag sit behind
 * one mutex in a state that the workers co-own, so a detached worker can still use it after the
 * pool is gone.
 */
#include "standins/agentmgr/event_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace zep::agentmgr {

struct EventPool::State {
  struct Item {
    std::string key;
    std::chrono::steady_clock::time_point due;
    Task task;
  };

  std::mutex mutex;
  // Workers and WaitIdle wait on this same condition for different reasons, so every signal has to
  // be notify_all.
  std::condition_variable changed;
  std::deque<Item> queue;
  std::set<std::string> busy;
  bool stopping = false;
  std::chrono::milliseconds delay{0};
  ModuleState* module = nullptr;
};

EventPool::EventPool(int workers, std::chrono::milliseconds delay, ModuleState* module)
    : state_(std::make_shared<State>()) {
  state_->delay = delay;
  state_->module = module;
  for (int i = 0; i < workers; ++i) {
    // Counted before the thread starts, so there is no moment when a running worker is missing
    // from the count; Work takes it back.
    module->threads.fetch_add(1, std::memory_order_acq_rel);
    threads_.emplace_back(&EventPool::Work, state_);
  }
}

EventPool::~EventPool() { Stop(); }

void EventPool::Post(const std::string& key, Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(
        {key, std::chrono::steady_clock::now() + state_->delay, std::move(task)});
  }
  state_->changed.notify_all();
}

void EventPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(
      lock, [this] { return state_->stopping || (state_->queue.empty() && state_->busy.empty()); });
}

void EventPool::Stop() {
  std::deque<State::Item> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  state_->changed.notify_all();
  // The dropped tasks release what they hold here, outside the lock.
  dropped.clear();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    // A thread cannot join itself, which would happen when a task drops the last reference to the
    // pool's owner.
    if (thread.get_id() == self)
      thread.detach();
    else
      thread.join();
  }
}

void EventPool::Work(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    if (state->stopping) break;
    // With A1, A2, B1 queued and A busy, this picks B1. The delay is the same for all items, so
    // the queue is also in order of due time and the first free item is the earliest one.
    auto next = state->queue.begin();
    while (next != state->queue.end() && state->busy.count(next->key) != 0) ++next;
    if (next == state->queue.end()) {
      state->changed.wait(lock);
      continue;
    }
    if (next->due > std::chrono::steady_clock::now()) {
      state->changed.wait_until(lock, next->due);
      continue;
    }
    State::Item item = std::move(*next);
    state->queue.erase(next);
    state->busy.insert(item.key);
    lock.unlock();
    item.task();
    item.task = nullptr;  // releases what the task held before the key is free again
    lock.lock();
    state->busy.erase(item.key);
    state->changed.notify_all();
  }
  // The pointer is copied out because the state may die with the reset; the count drops last,
  // after this thread has let go of the state.
  ModuleState* module = state->module;
  lock.unlock();
  state.reset();
  module->threads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace zep::agentmgr
