// The sink the agent hands to the agent manager: it maps each discovery event onto the
// repository. Events arrive on the agent manager's threads and may overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/agent_manager.h"
#include "agent/event_gate.h"
#include "agent/host_locks.h"
#include "platform/kernel.h"
#include "repository/records.h"

namespace zep::agent {

// Guards the host match as a whole, the existence test of a managed system and the
// discovery scope that the host match reads. Recursive; never destroyed.
extern platform::CriticalSection& theDiscoveryLock;

class DiscoverySink final : public IDiscoveryEvents {
 public:
  // A new sink with a reference count of 0; it holds the module lock until it is
  // destroyed by its last Release.
  static DiscoverySink* Create();

  platform::HResult ZEP_COMCALL QueryInterface(const platform::Guid& iid, void** out) override;
  platform::ComULong ZEP_COMCALL AddRef() override;
  platform::ComULong ZEP_COMCALL Release() override;

  // E_POINTER for no description; E_ABORT, with nothing done, once the gate is closed;
  // S_OK when the server has no address or no host object matches it; otherwise the
  // result for the event code. An exception of the handling (out of memory) ends it
  // with E_OUTOFMEMORY (else E_FAIL), locks released.
  platform::HResult ZEP_COMCALL OnEvent(IServerDescription* server, std::int16_t code) override;

  // Finds the host object whose "address" is exactly `address` among the classes of
  // the discovery scope, in list order, under theDiscoveryLock. An empty address
  // matches nothing.
  static bool MatchHost(const std::string& address, repository::ManagedObject* host);

  // Every event passes it for its whole handling (see EventGate).
  EventGate& gate() { return gate_; }

 private:
  DiscoverySink();
  ~DiscoverySink();
  platform::HResult HandleEvent(IServerDescription* server, std::int16_t code);

  std::atomic<std::int32_t> references_{0};
  EventGate gate_;
  // Keyed by the host's address: one host per address, since the match is exact.
  HostLocks host_locks_;
};

}  // namespace zep::agent
