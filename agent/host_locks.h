// One lock per host, so that the existence test of a managed system and its creation
// (or update or removal) for one host run as one step, while events for different hosts
// go on side by side. Entries exist only while someone holds or waits for them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zep::agent {

class HostLocks {
  struct Entry {
    std::mutex mutex;
    int users = 0;  // holders and waiters; guarded by the table mutex
  };

 public:
  // Holds the lock of one host until destroyed.
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class HostLocks;
    Hold(HostLocks* owner, std::string key, Entry* entry);
    HostLocks* owner_;
    std::string key_;
    Entry* entry_;
  };

  HostLocks() = default;
  HostLocks(const HostLocks&) = delete;
  HostLocks& operator=(const HostLocks&) = delete;

  // Blocks until no other holder of `key` is left.
  Hold Acquire(const std::string& key);
  // Number of hosts currently held or waited for.
  std::size_t size() const;

 private:
  void Release(const std::string& key, Entry* entry);

  mutable std::mutex table_mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace zep::agent
