// The discovery agent: the one object that ties the repository, the agent manager and
// the hidden window together. The service host calls CreateDiscoveryAgent once on its
// run thread, after COM is initialised and before it enters its message loop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent_manager.h"
#include "agent/com_ptr.h"
#include "agent/start_report.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "repository/wv_library.h"

namespace zep::agent {

inline constexpr const char* kWindowClass = "ZepTngDiscoveryAgent";
inline constexpr const char* kWindowTitle = "ZEP-Tng Discovery";
inline constexpr int kWindowSize = 100;
inline constexpr const char* kLaunchMessageName = "Korvane";
// Used when the launch message cannot be registered.
inline constexpr std::uint32_t kFallbackLaunchMessage = 65335;

inline constexpr int kAgentManagerAttempts = 24;
inline constexpr std::uint32_t kAgentManagerRetryMs = 5000;
// How long the connection's closing and the end of a run wait for the discovery events
// already inside their handling. A repository that does not answer within it keeps
// the connection open rather than closing it under them, and never holds up a stop.
inline constexpr std::chrono::milliseconds kEventDrainBound{5000};

// Notification kinds the agent subscribes to; kind 2 names a new object.
inline constexpr std::int32_t kNotifyNewObject = 2;
inline constexpr std::int32_t kNotifyOther = 0;

// Discovery settings under HKEY_LOCAL_MACHINE.
inline constexpr const char* kScopeKey = "SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng";
inline constexpr const char* kDiscoverAllValue = "DiscoverAll";
inline constexpr const char* kFullScopeKey = "FullDiscovery";
inline constexpr const char* kPartialScopeKey = "PartialDiscovery";
// Registry enumeration buffers: value names of 256 characters, data of 256 bytes.
inline constexpr std::uint32_t kScopeNameChars = 256;
inline constexpr std::uint32_t kScopeDataBytes = 256;
// Class names are copied into 256-byte buffers, so they have at most 255 characters.
inline constexpr std::size_t kMaxClassNameChars = 255;

// The record in which the client library receives one class-level property.
using PropertyDescriptor = std::array<std::uint8_t, wv::kPropertyDescriptorSize>;
// Zero-filled; 1 at offset 0, the name at 2 (at most 33 characters), type 1 at 36,
// size 4 at 40, the value at 48, the owner "Tavix" at 316. Little-endian.
PropertyDescriptor MakePropertyDescriptor(const char* name, std::uint32_t value);

class DiscoverySink;

class DiscoveryAgent : public platform::WindowProcedure {
 public:
  // Creates the sink and the agent manager; never fails (missing references stay null).
  DiscoveryAgent();
  // Teardown: clears theAgent, destroys the window (so no message reaches a freed
  // agent), then releases the scope, the agent manager and the sink.
  ~DiscoveryAgent() override;
  DiscoveryAgent(const DiscoveryAgent&) = delete;
  DiscoveryAgent& operator=(const DiscoveryAgent&) = delete;

  // The hidden window "ZEP-Tng Discovery", owned by the calling thread.
  bool CreateAgentWindow();
  // Registers "Korvane" (65335 when registration answers 0).
  void RegisterLaunchMessage();

  bool Start();
  bool SubscribeNotifications();
  void ShutdownNotifications();
  bool ConnectAgentManager();
  static bool PublishClassProperties(wv::Handle repository, platform::WindowHandle window,
                                     std::uint32_t message);

  // Discovery scope and initial sweep.
  bool InitialSweep();
  void RemoveStaleSystems();
  bool LoadDiscoveryScope();
  static bool ReadDiscoverAll(platform::RegKey key);
  // Appends the data of every value of the sub-key to *names, stopping at the first
  // value that cannot be read; true when it stopped because there were no more.
  // `stop`, when given, learns the registry's error of a failed open or enumeration.
  static bool ReadClassNames(platform::RegKey key, const char* subkey,
                             std::vector<std::string>* names, platform::Win32Error* stop = nullptr);
  void SweepClass(const char* class_name);
  bool IsDiscoveryClass(const char* name) const;

  // Window messages.
  platform::LResult HandleMessage(platform::WindowHandle window, std::uint32_t message,
                                  platform::WParam wparam, platform::LParam lparam) override;
  platform::LResult OnRepositoryNotification(platform::WParam kind, platform::LParam notification);
  bool ForwardNotifiedObject(platform::LParam notification);
  platform::HResult OnLaunchRequest(platform::WParam address, platform::LParam unused);
  // Answers TRUE: the session may end (the run's loop ends all the same).
  platform::LResult OnQueryEndSession();
  void OnEndSession();

  // Closes the sink's gate (no new events; waits up to `bound` for those inside) and,
  // when none is left inside, the repository connection. True when it was closed.
  bool CloseConnection(std::chrono::milliseconds bound = kEventDrainBound);
  // The sink behind `sink`, for its event gate.
  DiscoverySink& events() { return *events_; }

  platform::WindowHandle window_handle = 0;
  ComPtr<IDiscoveryEvents> sink;
  ComPtr<IAgentManager> agent_manager;
  wv::Result last_result = 0;
  // The discovery scope. Discovery events read it under theDiscoveryLock, so it is
  // only changed under that lock, and a new scope replaces the old one whole.
  std::vector<std::string> class_names;
  std::uint32_t launch_message = 0;
  // The result of the last creation of the agent manager.
  platform::HResult creation_result = 0;
  // Why the start failed; its retry observer is called on the run thread.
  StartReport start_report;

 private:
  DiscoverySink* events_ = nullptr;  // kept alive by `sink`
};

// The one agent. Set when the agent is constructed by CreateDiscoveryAgent; cleared
// when it is torn down. Written and read under theDiscoveryLock.
extern DiscoveryAgent* theAgent;

// Constructs the agent, creates its window, registers the launch message and starts
// it. A failed start tears the agent down; `report`, when given, learns why, and its
// retry observer hears of each failed attempt to reach the agent manager.
bool CreateDiscoveryAgent(StartReport* report = nullptr);

// The end of a run: requests the stop (so no wait of an event outlasts it), accepts no
// new discovery event and waits up to `bound` for the events inside their handling to
// finish it. True when none is left; also true without an agent. The connection stays
// open; the process may end once this has returned.
bool QuiesceDiscovery(std::chrono::milliseconds bound = kEventDrainBound);

}  // namespace zep::agent
