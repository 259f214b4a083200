#include "agent/module_lock.h"

#include <atomic>

namespace zep::agent {
namespace {

// The sink may be created and destroyed on any thread, so the seam is atomic.
std::atomic<ModuleLock*>& InstalledLock() {
  static std::atomic<ModuleLock*> lock{nullptr};
  return lock;
}

}  // namespace

void SetModuleLock(ModuleLock* lock) { InstalledLock().store(lock, std::memory_order_release); }

ModuleLock* CurrentModuleLock() { return InstalledLock().load(std::memory_order_acquire); }

}  // namespace zep::agent
