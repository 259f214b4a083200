#include <windows.h>

#include <atomic>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

namespace {

// The dispatcher and the control handler call back without a context argument, and
// with the Win32 calling convention; a process runs one service, so one slot each.
std::atomic<ServiceMain> service_main{nullptr};
// Atomic because RegisterHandler may store it on a different thread from the one where
// HandlerTrampoline loads it.
std::atomic<ServiceControlHandler> control_handler{nullptr};

void WINAPI MainTrampoline(DWORD argc, LPSTR* argv) {
  ServiceMain main = service_main.load();
  if (main != nullptr) main(argc, argv);
}

void WINAPI HandlerTrampoline(DWORD control) {
  ServiceControlHandler handler = control_handler.load();
  if (handler != nullptr) handler(control);
}

SC_HANDLE Sc(ScHandle handle) { return reinterpret_cast<SC_HANDLE>(handle); }

ScHandle Handle(SC_HANDLE handle) { return reinterpret_cast<ScHandle>(handle); }

void ToNative(const ServiceStatus& from, SERVICE_STATUS* to) {
  to->dwServiceType = from.service_type;
  to->dwCurrentState = from.current_state;
  to->dwControlsAccepted = from.controls_accepted;
  to->dwWin32ExitCode = from.win32_exit_code;
  to->dwServiceSpecificExitCode = from.service_specific_exit_code;
  to->dwCheckPoint = from.check_point;
  to->dwWaitHint = from.wait_hint;
}

void FromNative(const SERVICE_STATUS& from, ServiceStatus* to) {
  to->service_type = from.dwServiceType;
  to->current_state = from.dwCurrentState;
  to->controls_accepted = from.dwControlsAccepted;
  to->win32_exit_code = from.dwWin32ExitCode;
  to->service_specific_exit_code = from.dwServiceSpecificExitCode;
  to->check_point = from.dwCheckPoint;
  to->wait_hint = from.dwWaitHint;
}

}  // namespace

Win32Error Win32Scm::RunDispatcher(const char* service_name, ServiceMain main) {
  // Stored first, because the system can start MainTrampoline while the dispatcher call below is
  // still running.
  service_main.store(main);
  // The pair of nulls marks the end of the table.
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(service_name), MainTrampoline},
                                  {nullptr, nullptr}};
  // Blocks until the service has stopped; in a process the control manager did not start, it fails
  // at once with 1063.
  if (::StartServiceCtrlDispatcherA(table)) return kErrorSuccess;
  return ::GetLastError();
}

ServiceStatusHandle Win32Scm::RegisterHandler(const char* service_name,
                                              ServiceControlHandler handler) {
  // Stored before registering, since a control can arrive as soon as the system knows the
  // trampoline.
  control_handler.store(handler);
  return reinterpret_cast<ServiceStatusHandle>(
      ::RegisterServiceCtrlHandlerA(service_name, HandlerTrampoline));
}

bool Win32Scm::SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS native{};
  ToNative(status, &native);
  return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &native) != FALSE;
}

ScHandle Win32Scm::OpenManager(const char* machine, const char* database, std::uint32_t access) {
  return Handle(::OpenSCManagerA(machine, database, access));
}

ScHandle Win32Scm::Create(ScHandle manager, const ServiceConfig& config) {
  // The trailing nulls ask for no load order group, tag or dependencies, and for the LocalSystem
  // account.
  return Handle(::CreateServiceA(Sc(manager), config.service_name, config.display_name,
                                 config.desired_access, config.service_type, config.start_type,
                                 config.error_control, config.binary_path, nullptr, nullptr,
                                 nullptr, nullptr, nullptr));
}

ScHandle Win32Scm::Open(ScHandle manager, const char* service_name, std::uint32_t access) {
  return Handle(::OpenServiceA(Sc(manager), service_name, access));
}

bool Win32Scm::Control(ScHandle service, std::uint32_t control, ServiceStatus* status) {
  SERVICE_STATUS native{};
  const bool ok = ::ControlService(Sc(service), control, &native) != FALSE;
  // Copied on failure too, when native holds zeros unless the system filled it in; Query, by
  // contrast, leaves *status alone on failure.
  if (status != nullptr) FromNative(native, status);
  return ok;
}

bool Win32Scm::Query(ScHandle service, ServiceStatus* status) {
  SERVICE_STATUS native{};
  const bool ok = ::QueryServiceStatus(Sc(service), &native) != FALSE;
  if (ok && status != nullptr) FromNative(native, status);
  return ok;
}

bool Win32Scm::Delete(ScHandle service) { return ::DeleteService(Sc(service)) != FALSE; }

bool Win32Scm::SetDescription(ScHandle service, const char* description) {
  SERVICE_DESCRIPTIONA info{};
  info.lpDescription = const_cast<char*>(description);
  return ::ChangeServiceConfig2A(Sc(service), SERVICE_CONFIG_DESCRIPTION, &info) != FALSE;
}

bool Win32Scm::Close(ScHandle handle) { return ::CloseServiceHandle(Sc(handle)) != FALSE; }

// The error is kept per thread and a later Win32 call may replace it, so it has to be read right
// after the failure, on the same thread.
Win32Error Win32Scm::LastError() { return ::GetLastError(); }

}  // namespace zep::platform::win32
