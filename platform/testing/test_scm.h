// A service control manager for tests. The dispatcher side runs the service main on a
// thread of its own while the calling thread acts as the dispatcher: controls the
// test sends are run by the registered handler on that thread, as under Windows.
// Every status report is recorded whole. The management side is a scriptable table of
// installed services with a record of every call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/scm.h"

namespace zep::platform::testing {

struct InstalledService {
  std::string display_name;
  std::string binary_path;
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
};

struct ScmCall {
  // "OpenManager", "Create", "Open", "Control", "Query", "Delete", "SetDescription", "Close"
  std::string function;
  std::string service;   // the service the call names or the handle stands for
  std::uint32_t access = 0;
  std::uint32_t control = 0;
  InstalledService config;  // Create's arguments
  ScHandle handle = 0;      // the handle passed in (Close, Control, Query, Delete)
};

// Service names compare without regard to letter case, as in the control manager.
struct ServiceNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareNoCase(a.c_str(), b.c_str()) < 0;
  }
};

class TestScm : public ServiceControlManager {
 public:
  static constexpr ServiceStatusHandle kStatusHandle = 0x5C;

  Win32Error RunDispatcher(const char* service_name, ServiceMain main) override;
  ServiceStatusHandle RegisterHandler(const char* service_name,
                                      ServiceControlHandler handler) override;
  bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) override;

  ScHandle OpenManager(const char* machine, const char* database, std::uint32_t access) override;
  ScHandle Create(ScHandle manager, const ServiceConfig& config) override;
  ScHandle Open(ScHandle manager, const char* service_name, std::uint32_t access) override;
  bool Control(ScHandle service, std::uint32_t control, ServiceStatus* status) override;
  bool Query(ScHandle service, ServiceStatus* status) override;
  bool Delete(ScHandle service) override;
  bool SetDescription(ScHandle service, const char* description) override;
  bool Close(ScHandle handle) override;
  Win32Error LastError() override;

  // --- Dispatcher side -----------------------------------------------------------------
  // RunDispatcher answers 1063 at once, as for a process the control manager did not start.
  void set_not_started_by_scm(bool not_started = true);
  // RegisterHandler answers 0 (with this LastError).
  void FailRegisterHandler(Win32Error error);
  // Runs the registered handler with the control: on the dispatcher thread while
  // RunDispatcher runs (waiting until the handler returned), else on the calling
  // thread. False when no handler is registered.
  bool SendControl(std::uint32_t control);
  // Called (on the reporting thread) after every recorded status, e.g. to send a stop
  // once the service reports running.
  void set_on_status(std::function<void(const ServiceStatus&)> hook);
  // Called (on the reporting thread) when a status report arrives, before it is
  // recorded: a report still on its way to the control manager.
  void set_before_status(std::function<void(const ServiceStatus&)> hook);
  // Called on the registering thread once the handler is registered, before
  // RegisterHandler returns, e.g. to send a stop before the service knows its handle.
  void set_on_register(std::function<void()> hook);
  std::vector<ServiceStatus> statuses() const;
  std::vector<std::uint32_t> states() const;
  std::string dispatched_service() const;
  std::string handler_service() const;
  // The thread ids the service main and the handler calls ran on.
  std::uint32_t main_thread_id() const;
  std::vector<std::uint32_t> handler_thread_ids() const;
  std::uint32_t dispatcher_thread_id() const;

  // --- Management side -----------------------------------------------------------------
  void Install(const std::string& name, InstalledService service = {});
  bool IsInstalled(const std::string& name) const;
  std::optional<InstalledService> Installed(const std::string& name) const;
  // The description SetDescription gave the installed service (nothing when none).
  std::optional<std::string> Description(const std::string& name) const;
  // The next call of `function` fails with the error (a queue per function).
  void FailNext(const std::string& function, Win32Error error);
  // The states Query answers in turn (the last one stays); unset: stopped.
  void ScriptQueryStates(std::vector<std::uint32_t> states);
  // A deleted service stays (marked for deletion) for this many more opens, as one
  // whose process or handles are still alive; creating it again fails meanwhile.
  void set_deletion_lag(int opens);
  // What Control answers: success with the given state, or failure with the error.
  void ScriptControl(bool succeeds, std::uint32_t state_after, Win32Error error = 0);
  std::vector<ScmCall> calls() const;
  // The functions called, in order.
  std::vector<std::string> call_names() const;
  // Handles handed out and not closed.
  int open_handles() const;

 private:
  bool Failing(const std::string& function);
  ScHandle NewHandle(const std::string& service, bool is_manager);
  bool ServiceOf(ScHandle handle, std::string* name) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Dispatcher.
  bool not_started_ = false;
  std::optional<Win32Error> register_failure_;
  ServiceControlHandler handler_ = nullptr;
  std::string dispatched_, handler_service_;
  bool dispatching_ = false;
  std::deque<std::uint32_t> controls_;
  std::uint64_t controls_sent_ = 0, controls_done_ = 0;
  std::vector<ServiceStatus> statuses_;
  std::function<void(const ServiceStatus&)> on_status_;
  std::function<void(const ServiceStatus&)> before_status_;
  std::function<void()> on_register_;
  std::uint32_t main_thread_ = 0, dispatcher_thread_ = 0;
  std::vector<std::uint32_t> handler_threads_;
  // Management.
  std::map<std::string, InstalledService, ServiceNameLess> installed_;
  std::map<std::string, std::string, ServiceNameLess> descriptions_;
  std::map<std::string, std::deque<Win32Error>> failures_;
  std::deque<std::uint32_t> query_states_;
  int deletion_lag_ = 0;
  std::map<std::string, int, ServiceNameLess> deleting_;  // opens left until it is gone
  bool control_succeeds_ = false;
  std::uint32_t control_state_ = kServiceStopped;
  Win32Error control_error_ = kErrorServiceNotActive;
  std::vector<ScmCall> calls_;
  std::map<ScHandle, std::pair<std::string, bool>> handles_;
  ScHandle next_handle_ = 0x2000;
};

}  // namespace zep::platform::testing
