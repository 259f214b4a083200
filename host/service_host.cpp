#include "host/service_host.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/discovery_agent.h"
#include "host/process_security.h"
#include "platform/env.h"

namespace zep::host {

using platform::Env;

ServiceHost theHost;

namespace {

class ModuleLockOfHost : public agent::ModuleLock {
 public:
  std::int32_t Lock() override { return LockModule(); }
  std::int32_t Unlock() override { return UnlockModule(); }
};

// Posts WM_QUIT to the run thread once its loop takes it; remembers it until then.
// The stop request ends the start's waits at once, so the loop is reached promptly.
void RequestQuit() {
  Env::Current().kernel->RequestStop();
  std::lock_guard<std::mutex> guard(theHost.quit_lock);
  if (!theHost.loop_taking_quit) {
    theHost.quit_pending = true;
    return;
  }
  // One quit message ends the loop; later requests would only be left in the queue.
  theHost.loop_taking_quit = false;
  Env::Current().windows->PostToThread(theHost.run_thread_id.load(), platform::kWmQuit, 0, 0);
}

// From here on quit requests go straight to the queue; one that came earlier is
// queued now, so the loop ends at its first wait.
void OpenLoopForQuit() {
  std::lock_guard<std::mutex> guard(theHost.quit_lock);
  if (theHost.quit_pending) {
    theHost.quit_pending = false;
    Env::Current().windows->PostToThread(theHost.run_thread_id.load(), platform::kWmQuit, 0, 0);
  } else {
    theHost.loop_taking_quit = true;
  }
}

void CloseLoopForQuit() {
  std::lock_guard<std::mutex> guard(theHost.quit_lock);
  theHost.loop_taking_quit = false;
}

// Whether the control manager may be shown `next` after `current`: a stop that has
// been reported pending is not followed by starting or running, and the final stopped
// by nothing.
bool Admits(std::uint32_t current, std::uint32_t next) {
  if (theHost.run_ended) return false;
  if (current == platform::kServiceStopPending)
    return next == platform::kServiceStopPending || next == platform::kServiceStopped;
  return true;
}

// Stores the state and reports it, or leaves the report to the thread that is
// reporting now. The control manager is called outside the lock: it may run the
// control handler (which reports too) before it returns.
void StoreAndReport(std::uint32_t state, bool final_report = false) {
  std::unique_lock<std::mutex> guard(theHost.status_lock);
  if (!Admits(theHost.status.current_state, state)) return;
  theHost.status.current_state = state;
  if (state == platform::kServiceStopPending) {
    ++theHost.status.check_point;
    theHost.status.wait_hint = kStopWaitHintMs;
  } else {
    theHost.status.check_point = 0;
    theHost.status.wait_hint = 0;
  }
  if (final_report) theHost.run_ended = true;
  theHost.report_pending = true;
  if (theHost.reporting) return;
  theHost.reporting = true;
  while (theHost.report_pending) {
    theHost.report_pending = false;
    const platform::ServiceStatus status = theHost.status;
    const platform::ServiceStatusHandle handle = theHost.status_handle;
    guard.unlock();
    Env::Current().scm->SetStatus(handle, status);
    guard.lock();
  }
  theHost.reporting = false;
}

// True when the agent runs. A start that failed leaves the reason in theHost.failure;
// one that a stop request cut short is no failure.
bool CreateAgent() {
  agent::StartReport report;
  // Two minutes of retries must not be silence on a console.
  if (!theHost.as_service)
    report.on_retry = [](int attempt, int attempts, std::int32_t result) {
      // A closed standard error leaves nobody to tell.
      (void)std::fprintf(stderr, "%s\n", RetryLine(attempt, attempts, result).c_str());
      (void)std::fflush(stderr);
    };
  const bool started =
      theHost.create_agent ? theHost.create_agent(&report) : agent::CreateDiscoveryAgent(&report);
  if (started || report.failure == agent::StartFailure::kStopped || theHost.stop_requested)
    return started;
  theHost.failure = DescribeStartFailure(report);
  return false;
}

// Writes a host message through the event log as a service, else to a standard stream.
void LogHost(std::uint16_t type, const char* text) {
  char message[kEventTextSize] = {};
  if (text != nullptr) {
    // Whole characters only, so a double-byte character is never split.
    const char* end = text;
    while (*end != '\0') {
      const char* next = platform::NextChar(end);
      if (next - text > kEventTextSize - 1) break;
      end = next;
    }
    std::memcpy(message, text, static_cast<std::size_t>(end - text));
  }
  if (theHost.as_service) {
    auto& log = *Env::Current().event_log;
    const platform::EventSource source = log.OpenSource(nullptr, theHost.service_name);
    if (source == 0) return;
    log.Report(source, type, 0, 0, message);
    log.CloseSource(source);
  } else if (type == platform::kEventlogErrorType) {
    // A reason is never cut: it names keys and paths.
    // A closed or full stream leaves nobody to tell.
    (void)std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
    (void)std::fflush(stderr);
  } else {
    (void)std::puts(message);
    (void)std::fflush(stdout);
  }
}

}  // namespace

agent::ModuleLock& HostModuleLock() {
  static ModuleLockOfHost lock;
  return lock;
}

void InitHost(platform::ModuleHandle instance, std::uint32_t string_id) {
  theHost.instance = instance;
  // The host offers no COM classes of its own; the sink is the one object that counts.
  agent::SetModuleLock(&HostModuleLock());
  theHost.as_service = true;
  if (Env::Current().resources->LoadText(instance, string_id, theHost.service_name,
                                         kServiceNameSize) <= 0)
    theHost.service_name[0] = '\0';
  theHost.service_name[kServiceNameSize - 1] = '\0';
  theHost.failure = RunFailure{};
  theHost.stop_requested = false;
  {
    std::lock_guard<std::mutex> guard(theHost.status_lock);
    theHost.status_handle = 0;
    theHost.status = platform::ServiceStatus{};
    theHost.status.service_type = platform::kServiceWin32OwnProcess;
    theHost.status.current_state = platform::kServiceStopped;
    theHost.status.controls_accepted = platform::kServiceAcceptStop;
    theHost.reporting = false;
    theHost.report_pending = false;
    theHost.run_ended = false;
  }
  theHost.run_thread_id = 0;
  Env::Current().kernel->ClearStopRequest();
  std::lock_guard<std::mutex> guard(theHost.quit_lock);
  theHost.quit_pending = false;
  theHost.loop_taking_quit = false;
}

void StartHost() {
  if (theHost.as_service && Env::Current().scm->RunDispatcher(
                                theHost.service_name, &ServiceEntry) != platform::kErrorSuccess)
    theHost.as_service = false;
  if (theHost.as_service) return;
  // Refused before it began (another agent runs): it never said it started.
  const bool refused = theHost.failure.exit_code != 0;
  RunHost();
  if (theHost.failure.exit_code != 0) LogHostError(theHost.failure.message.c_str());
  if (!refused) LogHostEvent("Service stopped");
}

void ServiceEntry(std::uint32_t /*argc*/, char** /*argv*/) {
  {
    std::lock_guard<std::mutex> guard(theHost.status_lock);
    theHost.status.current_state = platform::kServiceStartPending;
  }
  const platform::ServiceStatusHandle handle =
      Env::Current().scm->RegisterHandler(theHost.service_name, &ControlHandler);
  bool stop_unreported = false;
  {
    std::lock_guard<std::mutex> guard(theHost.status_lock);
    theHost.status_handle = handle;
    // A stop that came while the handler was being registered had no handle to report
    // stop pending with.
    stop_unreported = theHost.status.current_state == platform::kServiceStopPending;
  }
  if (handle == 0) {
    LogHostEvent("Handler not installed");
    return;
  }
  // Once stop pending is out, start pending would show the service starting again.
  ReportStatus(stop_unreported ? platform::kServiceStopPending : platform::kServiceStartPending);
  {
    std::lock_guard<std::mutex> guard(theHost.status_lock);
    theHost.status.win32_exit_code = 0;
  }
  RunHost();
  if (theHost.failure.exit_code != 0) {
    LogHostError(theHost.failure.message.c_str());
    std::lock_guard<std::mutex> guard(theHost.status_lock);
    theHost.status.win32_exit_code = platform::kErrorServiceSpecificError;
    theHost.status.service_specific_exit_code = theHost.failure.exit_code;
  }
  // Before the stopped report: from then on the dispatcher may return and the process
  // end, and the event would be lost.
  LogHostEvent("Service stopped");
  theHost.instance_claim.reset();
  StoreAndReport(platform::kServiceStopped, /*final_report=*/true);
}

void ControlHandler(std::uint32_t control) {
  switch (control) {
    case platform::kServiceControlStop:
      theHost.stop_requested = true;
      ReportStatus(platform::kServiceStopPending);
      RequestQuit();
      break;
    case platform::kServiceControlPause:
    case platform::kServiceControlContinue:
    case platform::kServiceControlInterrogate:
    case platform::kServiceControlShutdown:
      break;
    default:
      LogHostEvent("Bad service request");
      break;
  }
}

void ReportStatus(std::uint32_t state) { StoreAndReport(state); }

void RunHost() {
  Env& env = Env::Current();
  theHost.run_thread_id = env.kernel->CurrentThreadId();
  // Quit requests are posted to this thread from the moment its loop takes them, and
  // the agent's window, which would give the thread its queue, may never be made.
  env.windows->EnsureQueue();
  // Refused before it began: nothing of the run happens.
  if (theHost.failure.exit_code != 0) return;
  const bool com_ready = platform::Succeeded(env.com->Initialize(platform::kCoinitMultithreaded));
  {
    ProcessSecurityDescriptor descriptor;
    if (descriptor.get() == nullptr) {
      // COM given no descriptor would admit every caller: the run ends instead.
      LogHostError("COM security could not be set up");
      {
        std::lock_guard<std::mutex> guard(theHost.status_lock);
        theHost.status.win32_exit_code = platform::kErrorInvalidSecurityDescr;
      }
      if (com_ready) env.com->Uninitialize();
      return;
    }
    env.com->InitializeSecurity(descriptor.get(), kRpcCAuthnLevelPkt, kRpcCImpLevelImpersonate,
                                kEoacNone);
    LogHostEvent("Service started");
    if (theHost.as_service) ReportStatus(platform::kServiceRunning);
    // An agent that did not start cannot do the run's job: the run ends and says why.
    if (CreateAgent()) {
      OpenLoopForQuit();
      platform::Message message;
      // GetMessage answers -1 on failure; looping on it would spin for ever.
      while (env.windows->GetNext(&message) > 0) env.windows->Dispatch(message);
      CloseLoopForQuit();
    }
    // Events inside their step finish it (within a bound) before COM and the process end.
    agent::QuiesceDiscovery();

    // A failed initialisation (another apartment model on this thread) has nothing to
    // undo.
    if (com_ready) env.com->Uninitialize();
  }
}

void LogHostEvent(const char* text) { LogHost(platform::kEventlogInformationType, text); }

void LogHostError(const char* text) { LogHost(platform::kEventlogErrorType, text); }

std::int32_t LockModule() { return platform::AtomicIncrement(theHost.lock_count); }

std::int32_t UnlockModule() {
  const std::int32_t count = platform::AtomicDecrement(theHost.lock_count);
  if (count == 0 && !theHost.as_service) RequestQuit();
  return count;
}

void RequestHostStop() {
  theHost.stop_requested = true;
  bool under_scm = false;
  {
    std::lock_guard<std::mutex> guard(theHost.status_lock);
    under_scm = theHost.as_service && theHost.status_handle != 0;
  }
  if (under_scm)
    ControlHandler(platform::kServiceControlStop);
  else
    RequestQuit();
}

}  // namespace zep::host
