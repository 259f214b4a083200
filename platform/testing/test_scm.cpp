#include "platform/testing/test_scm.h"

#include <thread>

#include "platform/common/window_manager.h"

namespace zep::platform::testing {

namespace {

// One value per thread, as with GetLastError, and shared by all TestScm objects on that thread.
// Successful calls do not reset it.
thread_local Win32Error last_error = kErrorSuccess;

std::string Name(const char* text) { return text != nullptr ? text : ""; }

// Leaves the config of the record unset; Create fills it in afterwards.
ScmCall Call(const char* function, const std::string& service, ScHandle handle = 0,
             std::uint32_t access = 0, std::uint32_t control = 0) {
  ScmCall call;
  call.function = function;
  call.service = service;
  call.handle = handle;
  call.access = access;
  call.control = control;
  return call;
}

}  // namespace

// --- Dispatcher side -------------------------------------------------------------------

Win32Error TestScm::RunDispatcher(const char* service_name, ServiceMain main) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves before any state changes, so the service main is never run.
    if (not_started_) return kErrorFailedServiceControllerConnect;
    dispatched_ = Name(service_name);
    dispatching_ = true;
    dispatcher_thread_ = OsThreadId();
  }
  bool finished = false;
  // The main gets a thread of its own because this one must stay free to run the control handler
  // while the service works.
  std::thread service([&] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      main_thread_ = OsThreadId();
    }
    // argv needs writable characters, so the name is copied into a string that lives until main
    // returns.
    std::string name = Name(service_name);
    char* argv[] = {name.data(), nullptr};
    main(1, argv);
    std::lock_guard<std::mutex> lock(mutex_);
    finished = true;
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Wakes for the end of main or for a control. The queue is emptied before finished is looked
    // at, so a control queued just before main returned is still delivered.
    changed_.wait(lock, [&] { return finished || !controls_.empty(); });
    while (!controls_.empty()) {
      const std::uint32_t control = controls_.front();
      controls_.pop_front();
      const ServiceControlHandler handler = handler_;
      handler_threads_.push_back(OsThreadId());
      // The handler runs unlocked because it may report through SetStatus, which takes this mutex.
      lock.unlock();
      if (handler != nullptr) handler(control);
      lock.lock();
      // Counted only after the handler returned, which is what the sender's ticket waits for.
      ++controls_done_;
      changed_.notify_all();
    }
    if (finished) break;
  }
  // The lock has been held since the queue was found empty, so no control can slip in before this
  // flag changes. Later SendControl calls run the handler on their own thread.
  dispatching_ = false;
  changed_.notify_all();
  lock.unlock();
  // The thread uses locals of this function by reference, so it must end before they go.
  service.join();
  return kErrorSuccess;
}

ServiceStatusHandle TestScm::RegisterHandler(const char* service_name,
                                             ServiceControlHandler handler) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_service_ = Name(service_name);
    // The failure is not used up: every later registration fails too, and an earlier handler stays
    // in place.
    if (register_failure_) {
      last_error = *register_failure_;
      return 0;
    }
    handler_ = handler;
    hook = on_register_;
  }
  // Runs once the handler is stored and the lock released, so the hook can already call
  // SendControl.
  if (hook) hook();
  return kStatusHandle;
}

bool TestScm::SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  std::function<void(const ServiceStatus&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = before_status_;
  }
  if (hook) hook(status);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle != kStatusHandle) {
      last_error = kErrorInvalidHandle;
      return false;
    }
    statuses_.push_back(status);
    hook = on_status_;
  }
  if (hook) hook(status);
  return true;
}

bool TestScm::SendControl(std::uint32_t control) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (handler_ == nullptr) return false;
  // The dispatcher thread must not queue and wait, since it is the one that empties the queue; it
  // calls the handler directly below.
  if (dispatching_ && OsThreadId() != dispatcher_thread_) {
    controls_.push_back(control);
    // Controls are served in order, so a count is enough to find one's own: the third control sent
    // gets ticket 3 and waits until three are done.
    const std::uint64_t ticket = ++controls_sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return controls_done_ >= ticket || !dispatching_; });
    return true;
  }
  const ServiceControlHandler handler = handler_;
  handler_threads_.push_back(OsThreadId());
  lock.unlock();
  handler(control);
  return true;
}

void TestScm::set_on_register(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_register_ = std::move(hook);
}

void TestScm::set_not_started_by_scm(bool not_started) {
  std::lock_guard<std::mutex> lock(mutex_);
  not_started_ = not_started;
}

void TestScm::FailRegisterHandler(Win32Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  register_failure_ = error;
}

void TestScm::set_before_status(std::function<void(const ServiceStatus&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  before_status_ = std::move(hook);
}

void TestScm::set_on_status(std::function<void(const ServiceStatus&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_status_ = std::move(hook);
}

std::vector<ServiceStatus> TestScm::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

std::vector<std::uint32_t> TestScm::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint32_t> states;
  for (const ServiceStatus& s : statuses_) states.push_back(s.current_state);
  return states;
}

std::string TestScm::dispatched_service() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatched_;
}

std::string TestScm::handler_service() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_service_;
}

std::uint32_t TestScm::main_thread_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return main_thread_;
}

std::vector<std::uint32_t> TestScm::handler_thread_ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_threads_;
}

std::uint32_t TestScm::dispatcher_thread_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatcher_thread_;
}

// --- Management side -------------------------------------------------------------------

Win32Error TestScm::LastError() { return last_error; }

// Uses up one queued failure per call: after two FailNext calls for "Open", two opens fail and the
// third goes ahead. The caller must hold mutex_.
bool TestScm::Failing(const std::string& function) {
  const auto it = failures_.find(function);
  if (it == failures_.end() || it->second.empty()) return false;
  last_error = it->second.front();
  it->second.pop_front();
  return true;
}

ScHandle TestScm::NewHandle(const std::string& service, bool is_manager) {
  // Numbers are never reused, so a closed handle stays invalid instead of naming a newer one.
  const ScHandle handle = next_handle_++;
  handles_[handle] = {service, is_manager};
  return handle;
}

bool TestScm::ServiceOf(ScHandle handle, std::string* name) const {
  const auto it = handles_.find(handle);
  // The second member marks a manager handle, which is refused where a service is needed. The
  // caller holds mutex_.
  if (it == handles_.end() || it->second.second) {
    last_error = kErrorInvalidHandle;
    return false;
  }
  *name = it->second.first;
  return true;
}

ScHandle TestScm::OpenManager(const char* /*machine*/, const char* /*database*/,
                              std::uint32_t access) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the outcome is decided, so failed calls show up in calls() as well.
  calls_.push_back(Call("OpenManager", {}, 0, access));
  if (Failing("OpenManager")) return 0;
  return NewHandle({}, true);
}

ScHandle TestScm::Create(ScHandle manager, const ServiceConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  const InstalledService service{Name(config.display_name), Name(config.binary_path),
                                 config.service_type, config.start_type, config.error_control};
  const std::string name = Name(config.service_name);
  ScmCall call = Call("Create", name, manager, config.desired_access);
  call.config = service;
  calls_.push_back(call);
  const auto it = handles_.find(manager);
  if (it == handles_.end() || !it->second.second) {
    last_error = kErrorInvalidHandle;
    return 0;
  }
  if (Failing("Create")) return 0;
  if (deleting_.count(name) != 0) {
    last_error = kErrorServiceMarkedForDelete;
    return 0;
  }
  if (installed_.count(name) != 0) {
    last_error = kErrorServiceExists;
    return 0;
  }
  installed_[name] = service;
  return NewHandle(name, false);
}

ScHandle TestScm::Open(ScHandle manager, const char* service_name, std::uint32_t access) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = Name(service_name);
  calls_.push_back(Call("Open", name, manager, access));
  const auto it = handles_.find(manager);
  if (it == handles_.end() || !it->second.second) {
    last_error = kErrorInvalidHandle;
    return 0;
  }
  if (Failing("Open")) return 0;
  if (const auto deleting = deleting_.find(name);
      deleting != deleting_.end() && --deleting->second < 0) {
    installed_.erase(name);
    deleting_.erase(deleting);
  }
  if (installed_.count(name) == 0) {
    last_error = kErrorServiceDoesNotExist;
    return 0;
  }
  return NewHandle(name, false);
}

bool TestScm::Control(ScHandle service, std::uint32_t control, ServiceStatus* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name;
  // For an unknown handle the name stays empty, and the call is still recorded that way.
  const bool known = ServiceOf(service, &name);
  calls_.push_back(Call("Control", name, service, 0, control));
  if (!known || Failing("Control")) return false;
  // Filled in before the scripted result is applied, so a failure set by ScriptControl still
  // reports a state, while one from FailNext leaves the status untouched.
  if (status != nullptr) {
    *status = ServiceStatus{};
    // A handle can outlive its service after Delete; the count check gives type 0 then and keeps
    // operator[] from adding the service back.
    status->service_type = installed_.count(name) ? installed_[name].service_type : 0;
    status->current_state = control_state_;
  }
  if (!control_succeeds_) {
    last_error = control_error_;
    return false;
  }
  return true;
}

bool TestScm::SetDescription(ScHandle service, const char* description) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name;
  const bool known = ServiceOf(service, &name);
  calls_.push_back(Call("SetDescription", name, service));
  if (!known || Failing("SetDescription")) return false;
  if (installed_.count(name) == 0) {
    last_error = kErrorServiceMarkedForDelete;
    return false;
  }
  descriptions_[name] = Name(description);
  return true;
}

bool TestScm::Query(ScHandle service, ServiceStatus* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name;
  const bool known = ServiceOf(service, &name);
  calls_.push_back(Call("Query", name, service));
  if (!known || Failing("Query")) return false;
  std::uint32_t state = kServiceStopped;
  if (!query_states_.empty()) {
    state = query_states_.front();
    // The last state is kept and repeats: a script of 3, 3, 1 answers 3, 3, 1, 1 and so on. With
    // no script the service is stopped.
    if (query_states_.size() > 1) query_states_.pop_front();
  }
  if (status != nullptr) {
    *status = ServiceStatus{};
    status->service_type = installed_.count(name) ? installed_[name].service_type : 0;
    status->current_state = state;
  }
  return true;
}

bool TestScm::Delete(ScHandle service) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name;
  const bool known = ServiceOf(service, &name);
  calls_.push_back(Call("Delete", name, service));
  if (!known || Failing("Delete")) return false;
  if (deleting_.count(name) != 0) {
    last_error = kErrorServiceMarkedForDelete;
    return false;
  }
  if (deletion_lag_ > 0 && installed_.count(name) != 0) {
    deleting_[name] = deletion_lag_;
    return true;
  }
  if (installed_.erase(name) == 0) {
    last_error = kErrorServiceMarkedForDelete;
    return false;
  }
  descriptions_.erase(name);
  return true;
}

bool TestScm::Close(ScHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = handles_.find(handle);
  // The name is read before the entry is erased; an unknown handle is recorded with an empty one.
  calls_.push_back(Call("Close", it != handles_.end() ? it->second.first : std::string(), handle));
  if (it == handles_.end()) {
    last_error = kErrorInvalidHandle;
    return false;
  }
  handles_.erase(it);
  return true;
}

void TestScm::Install(const std::string& name, InstalledService service) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces a service of the same name, and adds neither a handle nor a recorded call.
  installed_[name] = std::move(service);
}

bool TestScm::IsInstalled(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_.count(name) != 0;
}

std::optional<InstalledService> TestScm::Installed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = installed_.find(name);
  if (it == installed_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> TestScm::Description(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = descriptions_.find(name);
  if (it == descriptions_.end()) return std::nullopt;
  return it->second;
}

void TestScm::FailNext(const std::string& function, Win32Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key must match the name used in the call records exactly, such as "OpenManager"; failures
  // for one function queue up in order.
  failures_[function].push_back(error);
}

void TestScm::ScriptQueryStates(std::vector<std::uint32_t> states) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops what is left of an earlier script; an empty list brings back the stopped answer.
  query_states_.assign(states.begin(), states.end());
}

void TestScm::set_deletion_lag(int opens) {
  std::lock_guard<std::mutex> lock(mutex_);
  deletion_lag_ = opens;
}

void TestScm::ScriptControl(bool succeeds, std::uint32_t state_after, Win32Error error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays in force for all later Control calls, unlike FailNext.
  control_succeeds_ = succeeds;
  control_state_ = state_after;
  control_error_ = error;
}

std::vector<ScmCall> TestScm::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> TestScm::call_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const ScmCall& c : calls_) names.push_back(c.function);
  return names;
}

int TestScm::open_handles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts manager and service handles together, so 0 means everything opened was closed.
  return static_cast<int>(handles_.size());
}

}  // namespace zep::platform::testing
