#include "agent/discovery_sink.h"

#include <mutex>
#include <new>

#include "agent/discovery_agent.h"
#include "agent/module_lock.h"
#include "platform/com.h"
#include "repository/connection.h"

namespace zep::agent {

using platform::HResult;
using repository::theConnection;

platform::CriticalSection& theDiscoveryLock = *new platform::CriticalSection;

namespace {

// UpdateLaunchParameters takes the launch value from the event's server description.
class DescriptionLaunchValue : public repository::LaunchValueSource {
 public:
  explicit DescriptionLaunchValue(IServerDescription* server) : server_(server) {}
  HResult GetLaunchValue(std::int32_t* value) override { return server_->GetLaunchValue(value); }

 private:
  IServerDescription* server_;
};

}  // namespace

DiscoverySink* DiscoverySink::Create() { return new DiscoverySink; }

DiscoverySink::DiscoverySink() {
  if (ModuleLock* lock = CurrentModuleLock()) lock->Lock();
}

DiscoverySink::~DiscoverySink() {
  if (ModuleLock* lock = CurrentModuleLock()) lock->Unlock();
}

HResult DiscoverySink::QueryInterface(const platform::Guid& iid, void** out) {
  if (out == nullptr) return platform::kEPointer;
  if (iid == platform::kIidIUnknown || iid == kIidDiscoveryEvents) {
    *out = static_cast<IDiscoveryEvents*>(this);
    AddRef();
    return platform::kSOk;
  }
  *out = nullptr;
  return platform::kENoInterface;
}

platform::ComULong DiscoverySink::AddRef() {
  return static_cast<platform::ComULong>(platform::AtomicIncrement(references_));
}

platform::ComULong DiscoverySink::Release() {
  const std::int32_t left = platform::AtomicDecrement(references_);
  if (left == 0) delete this;
  return static_cast<platform::ComULong>(left);
}

HResult DiscoverySink::OnEvent(IServerDescription* server, std::int16_t code) {
  // Nothing may unwind into the agent manager's delivery thread.
  try {
    return HandleEvent(server, code);
  } catch (const std::bad_alloc&) {
    return platform::kEOutOfMemory;
  } catch (...) {
    return platform::kEFail;
  }
}

HResult DiscoverySink::HandleEvent(IServerDescription* server, std::int16_t code) {
  repository::ManagedObject host;
  repository::ManagedSystem system;
  if (server == nullptr) return platform::kEPointer;

  platform::BstrOwner address_text;
  HResult result = server->GetAddress(address_text.out());
  const std::string address = platform::BstrToAnsi(address_text.get());
  // Without an address there is nothing to match; an empty text would otherwise match
  // every host object that has no address.
  if (platform::Failed(result) || address.empty()) return platform::kSOk;
  if (!MatchHost(address, &host)) return platform::kSOk;

  // The existence test and what follows from it form one step per host, so that two
  // overlapping events for one server cannot both create its managed system.
  HostLocks::Hold host_lock = host_locks_.Acquire(address);
  wv::Handle repository = 0;
  bool exists = false;
  {
    std::lock_guard lock(theDiscoveryLock);
    // The session end may be closing the connection on the run thread.
    repository = theConnection.repository_handle;
    exists = host.FindManagedSystem(repository, &system);
  }

  DescriptionLaunchValue launch_value(server);
  switch (code) {
    case kStatusChanged: {
      std::int32_t status = 0;
      result = server->GetStatus(&status);
      if (exists) system.UpdateSeverity(repository, status);
      break;
    }
    case kServerFound:
      if (!exists) result = system.CreateForHost(repository, host) ? 1 : 0;
      if (!system.name.empty())
        result = system.UpdateLaunchParameters(repository, launch_value) ? 1 : 0;
      break;
    case kServerChanged:
      result = platform::kSOk;
      if (exists) {
        std::int32_t value = 0;
        result = server->GetLaunchValue(&value);
        if (result == platform::kSOk || value != 0)
          system.UpdateLaunchParameters(repository, launch_value);
        else
          system.Remove(repository);
      }
      break;
    default:
      break;
  }
  return result;
}

bool DiscoverySink::MatchHost(const std::string& address, repository::ManagedObject* host) {
  if (address.empty()) return false;
  std::lock_guard lock(theDiscoveryLock);
  const DiscoveryAgent* agent = theAgent;
  if (agent == nullptr) return false;

  const wv::Handle repository = theConnection.repository_handle;
  wv::CriteriaList criteria;
  criteria.Create(1);
  criteria.AddText("address", address);

  const std::size_t classes = agent->class_names.size();
  for (std::size_t i = 0; i < classes; ++i) {
    const std::string& class_name = agent->class_names[i];
    // Class names are limited to what fits the 256-byte buffers of the scope.
    if (class_name.size() > kMaxClassNameChars) continue;
    wv::ResultList result;
    std::int32_t count = 0;
    const wv::Result answer = repository::RetryWhileBusy([&] {
      return wv::WvQueryObjects(repository, class_name.c_str(), criteria.handle(), nullptr, 0,
                                result.address(), &count, 0, nullptr);
    });
    if (answer != wv::kOk || count <= 0) continue;
    wv::Handle object = 0;
    if (wv::WvNextObject(result.handle(), &object, nullptr) != wv::kOk) continue;
    host->Read(object);
    if (host->address == address) return true;
  }
  return false;
}

}  // namespace zep::agent
