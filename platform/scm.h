// Service control manager: the dispatcher and status side of a service process, and
// the management side (open, create, control, query, delete). Advapi32 semantics:
// handle-returning calls answer 0 on failure and leave the reason in LastError().
#pragma once

#include <cstdint>

#include "platform/abi.h"

namespace zep::platform {

using ScHandle = std::uintptr_t;
using ServiceStatusHandle = std::uintptr_t;

inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kDelete = 0x10000;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceInteractiveProcess = 0x100;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// SERVICE_STATUS: seven 32-bit fields in this order.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

using ServiceMain = void (*)(std::uint32_t argc, char** argv);
using ServiceControlHandler = void (*)(std::uint32_t control);

struct ServiceConfig {
  const char* service_name = nullptr;
  const char* display_name = nullptr;
  std::uint32_t desired_access = 0;
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  const char* binary_path = nullptr;
  // Load-order group, tag, dependencies, account and password: none.
};

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;

  // StartServiceCtrlDispatcherA with one entry. Blocks while the service runs; answers
  // 0 after it stopped, or the error (kErrorFailedServiceControllerConnect when the
  // process was not started by the control manager).
  virtual Win32Error RunDispatcher(const char* service_name, ServiceMain main) = 0;
  // RegisterServiceCtrlHandlerA: 0 on failure.
  virtual ServiceStatusHandle RegisterHandler(const char* service_name,
                                              ServiceControlHandler handler) = 0;
  // SetServiceStatus.
  virtual bool SetStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;

  // OpenSCManagerA (machine and database null for the local default).
  virtual ScHandle OpenManager(const char* machine, const char* database, std::uint32_t access) = 0;
  // CreateServiceA.
  virtual ScHandle Create(ScHandle manager, const ServiceConfig& config) = 0;
  // OpenServiceA.
  virtual ScHandle Open(ScHandle manager, const char* service_name, std::uint32_t access) = 0;
  // ControlService.
  virtual bool Control(ScHandle service, std::uint32_t control, ServiceStatus* status) = 0;
  // QueryServiceStatus.
  virtual bool Query(ScHandle service, ServiceStatus* status) = 0;
  // DeleteService.
  virtual bool Delete(ScHandle service) = 0;
  // ChangeServiceConfig2A with SERVICE_CONFIG_DESCRIPTION: the text the services list
  // shows for the service (needs a handle with SERVICE_CHANGE_CONFIG).
  virtual bool SetDescription(ScHandle service, const char* description) = 0;
  // CloseServiceHandle.
  virtual bool Close(ScHandle handle) = 0;
  // GetLastError of the calling thread after a failed call above.
  virtual Win32Error LastError() = 0;
};

}  // namespace zep::platform
