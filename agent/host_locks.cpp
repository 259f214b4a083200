/*
 * Keeps one mutex per key in a map and counts its holders and waiters, so that the last one to
 * release it also erases the entry.
 */
#include "agent/host_locks.h"

#include <utility>

namespace zep::agent {

HostLocks::Hold::Hold(HostLocks* owner, std::string key, Entry* entry)
    : owner_(owner), key_(std::move(key)), entry_(entry) {}

HostLocks::Hold::Hold(Hold&& other) noexcept
    : owner_(other.owner_),
      key_(std::move(other.key_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

// A moved-from Hold has no entry, so the lock is released only once.
HostLocks::Hold::~Hold() {
  if (entry_ != nullptr) owner_->Release(key_, entry_);
}

HostLocks::Hold HostLocks::Acquire(const std::string& key) {
  Entry* entry = nullptr;
  {
    // The table is locked only for the lookup; waiting for a host under it would block every other
    // host and Release itself.
    std::lock_guard table(table_mutex_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
    ++entry->users;
  }
  // The entry cannot go away while it counts us as a user.
  entry->mutex.lock();
  return Hold(this, key, entry);
}

void HostLocks::Release(const std::string& key, Entry* entry) {
  // Unlocking comes first, since erasing the entry destroys its mutex.
  entry->mutex.unlock();
  std::lock_guard table(table_mutex_);
  if (--entry->users == 0) entries_.erase(key);
}

std::size_t HostLocks::size() const {
  std::lock_guard table(table_mutex_);
  return entries_.size();
}

}  // namespace zep::agent
