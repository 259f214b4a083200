#include "agent/discovery_sink.h"

#include <mutex>
#include <new>

#include "agent/discovery_agent.h"
#include "agent/module_lock.h"
#include "platform/com.h"
#include "repository/connection.h"
#include "repository/trace_failure.h"

namespace zep::agent {

using platform::HResult;
using repository::theConnection;

platform::CriticalSection& theDiscoveryLock = *new platform::CriticalSection;

namespace {

// The launch value, asked of the server description once per event before any lock
// is taken: an agent manager that answers only after its other deliveries for the
// server have returned must never find one of them waiting for our lock.
class AskedLaunchValue : public repository::LaunchValueSource {
 public:
  void Ask(IServerDescription* server) { result_ = server->GetLaunchValue(&value_); }
  HResult result() const { return result_; }
  std::int32_t value() const { return value_; }
  HResult GetLaunchValue(std::int32_t* value) override {
    *value = value_;
    return result_;
  }

 private:
  HResult result_ = platform::kEFail;
  std::int32_t value_ = 0;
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
  // Held to the end: the connection is not closed while this event uses it.
  const EventGate::Pass pass = gate_.Enter();
  if (!pass.admitted()) return platform::kEAbort;

  platform::BstrOwner address_text;
  HResult result = server->GetAddress(address_text.out());
  const std::string address = platform::BstrToAnsi(address_text.get());
  // Without an address there is nothing to match; an empty text would otherwise match
  // every host object that has no address.
  if (platform::Failed(result) || address.empty()) return platform::kSOk;
  if (!MatchHost(address, &host)) return platform::kSOk;

  std::int32_t status = 0;
  HResult status_result = platform::kSOk;
  AskedLaunchValue launch_value;
  if (code == kStatusChanged) status_result = server->GetStatus(&status);
  if (code == kServerFound || code == kServerChanged) launch_value.Ask(server);

  // The existence test and what follows from it form one step per host, so that two
  // overlapping events for one server cannot both create its managed system.
  HostLocks::Hold host_lock = host_locks_.Acquire(address);
  const wv::Handle repository = theConnection.repository_handle;
  repository::Presence presence;
  {
    std::lock_guard lock(theDiscoveryLock);
    presence = host.ManagedSystemPresence(repository, &system);
  }
  const bool exists = presence == repository::Presence::kPresent;

  switch (code) {
    case kStatusChanged:
      result = status_result;
      // A status that could not be asked for is no status: the severity stays.
      if (exists && platform::Succeeded(status_result)) system.UpdateSeverity(repository, status);
      break;
    case kServerFound: {
      bool created = false;
      if (presence == repository::Presence::kAbsent) {
        created = system.CreateForHost(repository, host);
        result = created ? 1 : 0;
      } else if (presence == repository::Presence::kUnknown) {
        result = 0;  // traced by the test; the next event or start decides
      }
      if (!system.name.empty()) {
        const bool written = system.UpdateLaunchParameters(repository, launch_value);
        result = written ? 1 : 0;
        // A new managed system without its launch parameters is not complete.
        if (!written && created) {
          repository::TraceFailure(
              "The launch parameters of the new managed system could not be "
              "written; it is removed again",
              system.last_result, system.address.c_str());
          system.Remove(repository);
        }
      }
      break;
    }
    case kServerChanged:
      result = platform::kSOk;
      if (exists) {
        result = launch_value.result();
        if (result == platform::kSOk || launch_value.value() != 0)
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
