// The module lock the sink holds while it exists. The service host provides it
// (LockModule / UnlockModule); the agent only sees this seam.
#pragma once

#include <cstdint>

namespace zep::agent {

class ModuleLock {
 public:
  virtual ~ModuleLock() = default;
  virtual std::int32_t Lock() = 0;    // answers the new count
  virtual std::int32_t Unlock() = 0;  // answers the new count
};

// Installed by the host before the agent is created; null means no lock is kept.
void SetModuleLock(ModuleLock* lock);
ModuleLock* CurrentModuleLock();

}  // namespace zep::agent
