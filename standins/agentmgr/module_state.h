// What decides whether the loaded module may be unloaded, and the module-wide count of
// sink hand-overs that the attach-failure knob goes by.
#pragma once

#include <atomic>
#include <cstdint>

namespace zep::agentmgr {

struct ModuleState {
  std::atomic<std::int32_t> objects{0};  // managers and server descriptions alive
  std::atomic<std::int32_t> locks{0};    // LockServer and class-factory references
  std::atomic<std::int32_t> threads{0};  // threads of ours still running
  std::atomic<std::int32_t> attach_calls{0};

  bool CanUnload() const {
    return objects.load(std::memory_order_acquire) == 0 &&
           locks.load(std::memory_order_acquire) == 0 &&
           threads.load(std::memory_order_acquire) == 0;
  }
};

}  // namespace zep::agentmgr
