// The service control manager where the platform has none. The management side keeps
// the service database where Windows keeps it, in the registry under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>, so installation and
// removal work and can be inspected; no service ever runs, so every service is
// stopped, and the dispatcher refuses as it does for a process the control manager
// did not start.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/registry.h"
#include "platform/scm.h"

namespace zep::platform::portable {

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

class RegistryScm : public ServiceControlManager {
 public:
  // registry null: the registry of Env::Current() at each call.
  explicit RegistryScm(Registry* registry = nullptr);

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
  // Kept as the service key's "Description" value, where Windows keeps it.
  bool SetDescription(ScHandle service, const char* description) override;
  bool Close(ScHandle handle) override;
  Win32Error LastError() override;

 private:
  struct Handle {
    bool is_manager = false;
    std::string service;  // for service handles
  };
  Registry& registry() const;
  // The service's key opened with `access`, or the error.
  Win32Error OpenServiceKey(const std::string& name, std::uint32_t access, RegKey* key) const;
  bool Fail(Win32Error error);
  ScHandle FailHandle(Win32Error error);
  // The service a handle names; false (with LastError) for a bad handle.
  bool ServiceOf(ScHandle handle, std::string* name);

  Registry* registry_;
  std::mutex mutex_;
  std::unordered_map<ScHandle, Handle> handles_;
  ScHandle next_ = 0x1000;
};

}  // namespace zep::platform::portable
