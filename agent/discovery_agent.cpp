#include "agent/discovery_agent.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/discovery_sink.h"
#include "platform/env.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "support/trace.h"

namespace zep::agent {

using platform::Env;
using platform::HResult;
using repository::theBusinessView;
using repository::theConnection;

DiscoveryAgent* theAgent = nullptr;

namespace {

// The shifts fix the byte order whatever the machine's own is: 65335 (0xFF37) is stored as 37 FF
// 00 00.
void PutLittleEndian(PropertyDescriptor& d, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) d[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Text longer than width - 1 is cut so that the terminator stays inside the field: a width of 34
// keeps 33 characters.
void PutText(PropertyDescriptor& d, std::size_t offset, std::size_t width, const char* text) {
  const std::size_t n = strnlen(text, width - 1);
  std::memcpy(d.data() + offset, text, n);
  d[offset + n] = 0;
}

void PublishAgent(DiscoveryAgent* agent) {
  std::lock_guard lock(theDiscoveryLock);
  theAgent = agent;
}

void ReportConnectFailure(const repository::ConnectFailure& failure, wv::Result result,
                          const std::string& repository_name, StartReport* report) {
  switch (failure.step) {
    case repository::ConnectStep::kLibrary:
      if (result == wv::kEntryMissing)
        report->Fail(StartFailure::kClientOperation, failure.library.missing_ordinal);
      else
        report->Fail(StartFailure::kClientLibrary,
                     static_cast<std::int32_t>(failure.library.load_error));
      return;
    case repository::ConnectStep::kRegister:
      report->Fail(StartFailure::kApplication, result);
      return;
    case repository::ConnectStep::kDefaultRepository:
      report->Fail(StartFailure::kDefaultRepository, result);
      return;
    case repository::ConnectStep::kOpen:
    case repository::ConnectStep::kNone:
      report->Fail(StartFailure::kRepositoryOpen, result, repository_name);
      return;
  }
}

}  // namespace

PropertyDescriptor MakePropertyDescriptor(const char* name, std::uint32_t value) {
  PropertyDescriptor d{};
  d[0] = 1;
  PutText(d, 2, 34, name);
  PutLittleEndian(d, 36, wv::kTypeInteger);
  PutLittleEndian(d, 40, 4);
  PutLittleEndian(d, 44, 0);
  PutLittleEndian(d, 48, value);
  PutText(d, 316, 20, "Tavix");
  return d;
}

DiscoveryAgent::DiscoveryAgent() {
  // Our own object always answers the sink interface.
  events_ = DiscoverySink::Create();
  events_->QueryInterface(kIidDiscoveryEvents, reinterpret_cast<void**>(sink.out()));
  // A failed creation leaves the reference null; the connection to the agent manager
  // creates it again. The sink is kept either way, so a later creation can take it.
  creation_result = CreateAgentManager(agent_manager.out());
}

DiscoveryAgent::~DiscoveryAgent() {
  {
    std::lock_guard lock(theDiscoveryLock);
    if (theAgent == this) theAgent = nullptr;
    class_names.clear();
  }
  // The window's procedure is this object: no message may reach it after this.
  if (window_handle != 0) {
    Env::Current().windows->Destroy(window_handle);
    window_handle = 0;
  }
  // Events still waiting for the clean-up must not wait for an agent that is gone.
  events_->gate().Release();
  agent_manager.Reset();
  sink.Reset();
}

bool DiscoveryAgent::CreateAgentWindow() {
  window_handle = Env::Current().windows->CreateHiddenWindow(
      kWindowClass, kWindowTitle, platform::kWsCaption, 0, 0, 0, kWindowSize, kWindowSize, this);
  return window_handle != 0;
}

void DiscoveryAgent::RegisterLaunchMessage() {
  const std::uint32_t number = Env::Current().windows->RegisterMessageName(kLaunchMessageName);
  launch_message = number != 0 ? number : kFallbackLaunchMessage;
}

bool DiscoveryAgent::Start() {
  repository::ConnectFailure unconnected;
  if (const wv::Result result = theConnection.Connect(&unconnected); result != wv::kOk) {
    ReportConnectFailure(unconnected, result, theConnection.repository_name, &start_report);
    return false;
  }
  if (!SubscribeNotifications()) {
    start_report.Fail(StartFailure::kSubscription, last_result, theConnection.repository_name);
    ShutdownNotifications();
    return false;
  }
  if (!theBusinessView.EnsureBusinessView(theConnection.repository_handle)) {
    start_report.Fail(StartFailure::kBusinessView, 0, theConnection.repository_name);
    CloseConnection();
    return false;
  }
  // Events wait from the hand-over of the sink until the stale managed systems are
  // gone and the scope is loaded (InitialSweep lets them in then), so the clean-up can
  // neither remove what an event made nor be overtaken by it.
  events_->gate().Hold();
  const bool swept = ConnectAgentManager() && InitialSweep();
  events_->gate().Release();
  if (!swept) {
    ShutdownNotifications();
    return false;
  }
  if (const wv::Result result =
          wv::WvNotifyWindow(theConnection.repository_handle, window_handle, platform::kWmUser);
      result != wv::kOk) {
    start_report.Fail(StartFailure::kNotifyWindow, result, theConnection.repository_name);
    ShutdownNotifications();
    return false;
  }
  return true;
}

bool DiscoveryAgent::SubscribeNotifications() {
  const wv::Handle repository = theConnection.repository_handle;
  last_result = wv::WvSubscribe(repository, kNotifyNewObject);
  if (last_result == wv::kOk) last_result = wv::WvSubscribe(repository, kNotifyOther);
  return last_result == wv::kOk;
}

// This also runs after a half-done subscription, and the results of the calls are ignored. The
// connection is closed last because the calls before it need its handle.
void DiscoveryAgent::ShutdownNotifications() {
  const wv::Handle repository = theConnection.repository_handle;
  wv::WvUnsubscribe(repository, kNotifyNewObject);
  wv::WvUnsubscribe(repository, kNotifyOther);
  wv::WvStopNotify(repository);
  CloseConnection();
}

bool DiscoveryAgent::ConnectAgentManager() {
  for (int attempt = 0;;) {
    const bool had_manager = static_cast<bool>(agent_manager);
    HResult hr;
    try {
      hr = agent_manager->AttachSink(sink.get());
    } catch (const ComError& error) {
      hr = error.result();  // no agent manager at hand: a failed attempt
    }
    if (platform::Succeeded(hr)) break;

    char line[64];
    // Fits: the text and an int are under 64 characters.
    (void)std::snprintf(line, sizeof line, "Unable to connect to the AgentMgr, retry %d\n",
                        attempt);
    support::TraceLine(line);
    // Without an agent manager the attempt's own result says less than its creation's.
    if (start_report.on_retry)
      start_report.on_retry(attempt, kAgentManagerAttempts, had_manager ? hr : creation_result);
    // A stop ends the retries at once: the start fails and the run can end.
    if (!Env::Current().kernel->SleepUnlessStopped(kAgentManagerRetryMs)) {
      start_report.Fail(StartFailure::kStopped, hr);
      return false;
    }
    creation_result = CreateAgentManager(agent_manager.out());
    if (++attempt >= kAgentManagerAttempts) {
      if (had_manager)
        start_report.Fail(StartFailure::kAgentManagerAttach, hr);
      else
        start_report.Fail(StartFailure::kAgentManagerCreate, creation_result);
      return false;
    }
  }
  support::TraceLine("RVT successfully started\n");
  PublishClassProperties(theConnection.repository_handle, window_handle, launch_message);
  return true;
}

bool DiscoveryAgent::PublishClassProperties(wv::Handle repository, platform::WindowHandle window,
                                            std::uint32_t message) {
  wv::ClassPropsList list;
  if (list.Create(2) != wv::kOk) return false;
  // Window handles fit 32 bits on every Windows.
  PropertyDescriptor descriptor =
      MakePropertyDescriptor("hWnd", static_cast<std::uint32_t>(window));
  list.Add(descriptor.data());
  descriptor = MakePropertyDescriptor("Launch_MessageID", message);
  list.Add(descriptor.data());
  return wv::WvSetClassProperties(repository, repository::kClassManagedSystem, list.handle()) ==
         wv::kOk;
}

platform::LResult DiscoveryAgent::HandleMessage(platform::WindowHandle window,
                                                std::uint32_t message, platform::WParam wparam,
                                                platform::LParam lparam) {
  if (message == platform::kWmUser) return OnRepositoryNotification(wparam, lparam);
  if (launch_message != 0 && message == launch_message) return OnLaunchRequest(wparam, lparam);
  if (message == platform::kWmQueryEndSession) return OnQueryEndSession();
  if (message == platform::kWmEndSession) {
    OnEndSession();
    return 0;
  }
  return Env::Current().windows->DefaultProcedure(window, message, wparam, lparam);
}

platform::LResult DiscoveryAgent::OnQueryEndSession() {
  Env::Current().windows->PostQuit(0);
  return 1;  // 0 would ask the system to keep the session going
}

bool DiscoveryAgent::CloseConnection(std::chrono::milliseconds bound) {
  if (!events_->gate().Close(bound)) {
    // Closing under a running event would leave it a dead handle; staying open is safe.
    support::TraceLine("Discovery events still use the repository; the connection stays open\n");
    return false;
  }
  std::lock_guard lock(theDiscoveryLock);
  theConnection.Disconnect(true);
  return true;
}

void DiscoveryAgent::OnEndSession() { ShutdownNotifications(); }

bool QuiesceDiscovery(std::chrono::milliseconds bound) {
  Env::Current().kernel->RequestStop();
  DiscoveryAgent* agent = nullptr;
  {
    std::lock_guard lock(theDiscoveryLock);
    agent = theAgent;
  }
  // Only the run thread, which calls this, tears the agent down.
  if (agent == nullptr) return true;
  if (agent->events().gate().Close(bound)) return true;
  support::TraceLine("Discovery events were still running when the run ended\n");
  return false;
}

bool CreateDiscoveryAgent(StartReport* report) {
  StartReport ignored;
  StartReport& out = report != nullptr ? *report : ignored;
  auto* agent = new DiscoveryAgent;
  PublishAgent(agent);
  // Without a window the agent stays constructed and is never started.
  if (!agent->CreateAgentWindow()) {
    out.Fail(StartFailure::kWindow, 0);
    return false;
  }
  agent->RegisterLaunchMessage();
  agent->start_report.on_retry = out.on_retry;
  if (agent->Start()) return true;
  out.Fail(agent->start_report.failure, agent->start_report.code,
           std::move(agent->start_report.subject));
  delete agent;
  return false;
}

}  // namespace zep::agent
