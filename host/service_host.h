// The service runtime: the one ServiceHost, its connection to the service control
// manager, the run body with its message loop, the host's event output and the
// module lock that ends a plain-process run.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "agent/module_lock.h"
#include "agent/start_report.h"
#include "host/run_failure.h"
#include "platform/instance.h"
#include "platform/resources.h"
#include "platform/scm.h"

namespace zep::host {

inline constexpr std::uint32_t kServiceNameId = 100;
inline constexpr int kServiceNameSize = 256;  // 255 characters and the terminator
inline constexpr int kEventTextSize = 256;    // one host event, terminator included

// A stop in progress is reported with this wait hint and a checkpoint that rises with
// every stop-pending report, so the control manager sees a stop that is being carried
// out and not a hung service: the agent's start gives up within one of its waits, and
// the events still in flight are given a bounded time to finish.
inline constexpr std::uint32_t kStopWaitHintMs = 30000;

// COM process security.
inline constexpr std::int32_t kRpcCAuthnLevelPkt = 4;
inline constexpr std::int32_t kRpcCImpLevelImpersonate = 3;
inline constexpr std::uint32_t kEoacNone = 0;

// What RunHost calls to create and start the agent; empty means the agent's own. A
// double may leave the start report alone.
class AgentStarter {
 public:
  AgentStarter() = default;
  AgentStarter(std::nullptr_t) {}
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, AgentStarter> &&
           (std::invocable<F&, agent::StartReport*> || std::invocable<F&>)) AgentStarter(F start) {
    if constexpr (std::invocable<F&, agent::StartReport*>)
      start_ = std::move(start);
    else
      start_ = [start = std::move(start)](agent::StartReport*) mutable { return start(); };
  }
  explicit operator bool() const { return static_cast<bool>(start_); }
  bool operator()(agent::StartReport* report) const { return start_(report); }

 private:
  std::function<bool(agent::StartReport*)> start_;
};

struct ServiceHost {
  platform::ModuleHandle instance = 0;
  std::atomic<std::int32_t> lock_count{0};
  char service_name[kServiceNameSize] = {};
  platform::ServiceStatusHandle status_handle = 0;
  platform::ServiceStatus status;
  // Read by the control handler's thread and by whoever releases the last lock.
  std::atomic<std::uint32_t> run_thread_id{0};
  // Cleared by StartHost when the dispatcher refuses; read on every thread that logs
  // or unlocks.
  std::atomic<bool> as_service{false};

  // The status record is written by the service thread and, for stop pending, by the
  // control handler's thread. One thread at a time hands it to the control manager
  // (`reporting`); a state stored meanwhile is reported by that thread after its own
  // (`report_pending`), so no report overtakes a newer one and the handler never waits
  // for the service thread. Once stop pending is stored only stopped may follow, and
  // after the final stopped nothing.
  std::mutex status_lock;
  bool reporting = false;
  bool report_pending = false;
  bool run_ended = false;

  // Quit requests (stop control, last module lock, termination signal). Until the
  // loop is about to run (its thread has a message queue and the agent is started) a
  // request is only remembered, and RunHost posts it to itself before its first wait;
  // from then on it is posted at once, and only the first one.
  std::mutex quit_lock;
  bool quit_pending = false;
  bool loop_taking_quit = false;

  // What RunHost calls to create and start the agent, and what the command line calls
  // to remove the schema; empty means the agent's own. Not reset by InitHost, so that
  // tests can put their doubles here before the process entry runs.
  AgentStarter create_agent;
  std::function<bool(int)> remove_schema;

  // Why the run could not do its job (exit code 0: it did). Set on the run thread, or
  // by the process entry before the run when another agent holds the machine; read
  // once the run has ended.
  RunFailure failure;
  // A stop was asked for (control or termination request), so a start that ends
  // early is no fault.
  std::atomic<bool> stop_requested{false};
  // The machine-wide claim of the agent that runs, held by the process entry's thread.
  // A service lets go of it just before its final stopped report: from then on the
  // control manager may start the service again while this process is still ending.
  std::unique_ptr<platform::InstanceClaim> instance_claim;
};

extern ServiceHost theHost;

void InitHost(platform::ModuleHandle instance, std::uint32_t string_id);
void StartHost();
void ServiceEntry(std::uint32_t argc, char** argv);
void ControlHandler(std::uint32_t control);
void ReportStatus(std::uint32_t state);
void RunHost();
// The text is written as it stands (never used as a format), cut to 255 bytes.
void LogHostEvent(const char* text);
// The same as an error: an error event, or a line on standard error.
void LogHostError(const char* text);
std::int32_t LockModule();
std::int32_t UnlockModule();

// Ends the run from outside (a termination signal): under the control manager the way
// a stop control does, otherwise by ending the run thread's loop.
void RequestHostStop();

// The host's module lock as the agent's sink sees it.
agent::ModuleLock& HostModuleLock();

}  // namespace zep::host
