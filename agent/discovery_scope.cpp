// The discovery scope from the registry and the initial sweep of the repository.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "agent/discovery_agent.h"
#include "agent/discovery_sink.h"
#include "platform/env.h"
#include "repository/connection.h"
#include "repository/records.h"

namespace zep::agent {

using platform::Env;
using platform::RegKey;
using repository::theConnection;

namespace {

// Closes an opened registry key on every path.
class OpenedKey {
 public:
  OpenedKey() = default;
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  ~OpenedKey() {
    if (key_ != 0) Env::Current().registry->CloseKey(key_);
  }
  RegKey* address() { return &key_; }
  RegKey get() const { return key_; }

 private:
  RegKey key_ = 0;
};

// Every object of `class_name`, waiting while the repository is busy; `visit` gets
// each object's handle. Any other failure of the query skips the class.
template <class Visit>
void ForEachObject(const char* class_name, Visit visit) {
  const wv::Handle repository = theConnection.repository_handle;
  wv::ResultList result;
  std::int32_t count = 0;
  const wv::Result answer = repository::RetryWhileBusy([&] {
    return wv::WvQueryObjects(repository, class_name, 0, nullptr, 0, result.address(), &count, 0,
                              nullptr);
  });
  if (answer != wv::kOk) return;
  const platform::Kernel& kernel = *Env::Current().kernel;
  for (std::int32_t i = 0; i < count; ++i) {
    // The next start does the rest; a stop does not wait for a long list.
    if (kernel.StopRequested()) return;
    wv::Handle object = 0;
    wv::WvNextObject(result.handle(), &object, nullptr);
    visit(object);
  }
}

}  // namespace

bool DiscoveryAgent::InitialSweep() {
  const platform::Kernel& kernel = *Env::Current().kernel;
  RemoveStaleSystems();
  const bool loaded = !kernel.StopRequested() && LoadDiscoveryScope();
  // Events held back by the start go on from here, alongside the sweep.
  events().gate().Release();
  if (!loaded) return false;
  // Only this thread changes the scope, so it can be walked without the lock.
  for (const std::string& class_name : class_names) {
    if (kernel.StopRequested()) return false;
    if (class_name.size() > kMaxClassNameChars) continue;
    SweepClass(class_name.c_str());
  }
  return true;
}

void DiscoveryAgent::RemoveStaleSystems() {
  ForEachObject(repository::kClassManagedSystem, [](wv::Handle object) {
    repository::ManagedSystem stale;
    if (stale.Read(object) == wv::kOk) stale.Remove(theConnection.repository_handle);
  });
}

bool DiscoveryAgent::LoadDiscoveryScope() {
  // The new scope is published whole, so an event never sees it half read; names read
  // before a failed enumeration are kept, as the list keeps them.
  std::vector<std::string> scope;
  bool loaded = false;
  OpenedKey key;
  std::string where = std::string("HKEY_LOCAL_MACHINE\\") + kScopeKey;
  platform::Win32Error error = Env::Current().registry->OpenKey(
      platform::kHkeyLocalMachine, kScopeKey, 0, platform::kKeyRead, key.address());
  if (error == platform::kErrorSuccess) {
    const char* subkey = ReadDiscoverAll(key.get()) ? kFullScopeKey : kPartialScopeKey;
    where = where + "\\" + subkey;
    loaded = ReadClassNames(key.get(), subkey, &scope, &error);
  }
  if (!loaded)
    start_report.Fail(error == platform::kErrorFileNotFound ? StartFailure::kScopeMissing
                                                            : StartFailure::kScopeUnreadable,
                      static_cast<std::int32_t>(error), where);
  std::lock_guard lock(theDiscoveryLock);
  class_names = std::move(scope);
  return loaded;
}

bool DiscoveryAgent::ReadDiscoverAll(RegKey key) {
  std::uint8_t buffer[4] = {0, 0, 0, 0};
  std::uint32_t size = sizeof buffer;
  // A value that cannot be read (missing, or larger than 4 bytes, whose buffer content
  // is then undefined) selects the partial scope.
  if (Env::Current().registry->QueryValue(key, kDiscoverAllValue, nullptr, buffer, &size) !=
      platform::kErrorSuccess)
    return false;
  std::uint32_t value = 0;
  std::memcpy(&value, buffer, sizeof value);
  return value != 0;
}

bool DiscoveryAgent::ReadClassNames(RegKey key, const char* subkey, std::vector<std::string>* names,
                                    platform::Win32Error* stop) {
  platform::Win32Error ignored = platform::kErrorSuccess;
  platform::Win32Error& stopped = stop != nullptr ? *stop : ignored;
  platform::Registry& registry = *Env::Current().registry;
  OpenedKey scope;
  stopped = registry.OpenKey(key, subkey, 0, platform::kKeyAllAccess, scope.address());
  if (stopped != platform::kErrorSuccess) return false;
  for (std::uint32_t index = 0;; ++index) {
    char name[kScopeNameChars];
    std::uint32_t name_chars = kScopeNameChars;
    std::uint8_t data[kScopeDataBytes];
    std::uint32_t data_size = kScopeDataBytes;
    std::uint32_t type = 0;
    const platform::Win32Error error =
        registry.EnumValue(scope.get(), index, name, &name_chars, &type, data, &data_size);
    if (error != platform::kErrorSuccess) {
      stopped = error;
      return error == platform::kErrorNoMoreItems;
    }
    const std::size_t length =
        strnlen(reinterpret_cast<const char*>(data), std::min(data_size, kScopeDataBytes));
    // 256 bytes without a terminator would not fit the 256-byte class-name buffers.
    if (length > kMaxClassNameChars) continue;
    names->emplace_back(reinterpret_cast<const char*>(data), length);
  }
}

void DiscoveryAgent::SweepClass(const char* class_name) {
  ForEachObject(class_name, [this](wv::Handle object) {
    repository::ManagedObject host;
    if (host.Read(object) != wv::kOk || !agent_manager) return;
    platform::BstrOwner address(host.NormalizedAddress());
    agent_manager->SubmitAddress(address.get(), 1);
  });
}

bool DiscoveryAgent::IsDiscoveryClass(const char* name) const {
  for (const std::string& class_name : class_names)
    if (platform::MultibyteCompareNoCase(class_name.c_str(), name) == 0) return true;
  return false;
}

}  // namespace zep::agent
