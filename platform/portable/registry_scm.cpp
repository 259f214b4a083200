#include "platform/portable/registry_scm.h"

#include <cstring>
#include <vector>

#include "platform/env.h"
#include "platform/portable/registry_tools.h"

namespace zep::platform::portable {

namespace {

// One slot for each thread, shared by the RegistryScm objects used in it. Success does not reset
// it, so it means something only right after a failure.
thread_local Win32Error last_error = kErrorSuccess;

constexpr Win32Error kErrorInvalidName = 123;
constexpr Win32Error kErrorDatabaseDoesNotExist = 1065;

std::vector<std::uint8_t> Text(const char* text) {
  // The terminator is stored too, so null and "" both give one zero byte.
  const char* t = text != nullptr ? text : "";
  return std::vector<std::uint8_t>(t, t + std::strlen(t) + 1);
}

std::vector<std::uint8_t> Dword(std::uint32_t v) {
  // Lowest byte first: 0x110 becomes 10 01 00 00.
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::uint32_t ReadDword(Registry& registry, RegKey key, const char* name) {
  std::uint8_t data[4] = {};
  std::uint32_t size = sizeof data;
  std::uint32_t type = 0;
  // A missing value and one of another size both read as 0; the type is not looked at.
  if (registry.QueryValue(key, name, &type, data, &size) != kErrorSuccess || size != 4) return 0;
  return data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

}  // namespace

RegistryScm::RegistryScm(Registry* registry) : registry_(registry) {}

Registry& RegistryScm::registry() const {
  return registry_ != nullptr ? *registry_ : *Env::Current().registry;
}

bool RegistryScm::Fail(Win32Error error) {
  last_error = error;
  return false;
}

ScHandle RegistryScm::FailHandle(Win32Error error) {
  last_error = error;
  return 0;
}

Win32Error RegistryScm::LastError() { return last_error; }

Win32Error RegistryScm::RunDispatcher(const char* /*service_name*/, ServiceMain /*main*/) {
  return kErrorFailedServiceControllerConnect;
}

ServiceStatusHandle RegistryScm::RegisterHandler(const char* /*service_name*/,
                                                 ServiceControlHandler /*handler*/) {
  last_error = kErrorFailedServiceControllerConnect;
  return 0;
}

bool RegistryScm::SetStatus(ServiceStatusHandle /*handle*/, const ServiceStatus& /*status*/) {
  return Fail(kErrorInvalidHandle);
}

ScHandle RegistryScm::OpenManager(const char* machine, const char* database,
                                  std::uint32_t /*access*/) {
  if (machine != nullptr && *machine != '\0') return FailHandle(kErrorBadNetPath);
  if (database != nullptr && std::strcmp(database, "ServicesActive") != 0)
    return FailHandle(kErrorDatabaseDoesNotExist);
  std::lock_guard<std::mutex> lock(mutex_);
  // Managers and services draw from one counter, so a number names one or the other, and
  // is_manager tells which.
  const ScHandle handle = next_++;
  handles_[handle] = Handle{true, {}};
  return handle;
}

Win32Error RegistryScm::OpenServiceKey(const std::string& name, std::uint32_t access,
                                       RegKey* key) const {
  const std::string path = std::string(kServicesKey) + "\\" + name;
  return registry().OpenKey(kHkeyLocalMachine, path.c_str(), 0, access, key);
}

ScHandle RegistryScm::Create(ScHandle manager, const ServiceConfig& config) {
  {
    // The lock ends with this block: it guards the handle table, not the registry work, and is
    // taken again below to add the new handle.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.is_manager) return FailHandle(kErrorInvalidHandle);
  }
  const std::string name = config.service_name != nullptr ? config.service_name : "";
  // The name becomes one part of a key path; a backslash in it would put the service in a nested
  // key.
  if (name.empty() || name.find_first_of("\\/") != std::string::npos)
    return FailHandle(kErrorInvalidName);
  if (config.binary_path == nullptr || *config.binary_path == '\0')
    return FailHandle(kErrorInvalidParameter);
  Registry& reg = registry();
  RegKey key = 0;
  // Looked for first, so that the values of an existing service are not written over.
  if (OpenServiceKey(name, kKeyRead, &key) == kErrorSuccess) {
    reg.CloseKey(key);
    return FailHandle(kErrorServiceExists);
  }
  const std::string path = std::string(kServicesKey) + "\\" + name;
  if (const Win32Error e = reg.CreateKey(kHkeyLocalMachine, path.c_str(), kKeyAllAccess, &key))
    return FailHandle(e);
  struct Value {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  const Value values[] = {
      {"Type", kRegDword, Dword(config.service_type)},
      {"Start", kRegDword, Dword(config.start_type)},
      {"ErrorControl", kRegDword, Dword(config.error_control)},
      {"ImagePath", kRegExpandSz, Text(config.binary_path)},
      {"DisplayName", kRegSz,
       Text(config.display_name != nullptr ? config.display_name : config.service_name)},
      {"ObjectName", kRegSz, Text("LocalSystem")},
  };
  for (const Value& v : values) {
    const Win32Error e =
        reg.SetValue(key, v.name, v.type, v.data.data(), static_cast<std::uint32_t>(v.data.size()));
    if (e != kErrorSuccess) {
      reg.CloseKey(key);
      // A half-written key would make the next Create of this name fail with kErrorServiceExists,
      // so it is removed whole.
      DeleteKeyTree(reg, kHkeyLocalMachine, path);
      return FailHandle(e);
    }
  }
  reg.CloseKey(key);
  std::lock_guard<std::mutex> lock(mutex_);
  const ScHandle handle = next_++;
  handles_[handle] = Handle{false, name};
  return handle;
}

ScHandle RegistryScm::Open(ScHandle manager, const char* service_name, std::uint32_t /*access*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handles_.find(manager);
    if (it == handles_.end() || !it->second.is_manager) return FailHandle(kErrorInvalidHandle);
  }
  // Names as Create takes them; a path would reach keys below Services that are no service.
  if (service_name == nullptr || *service_name == '\0' || std::strpbrk(service_name, "\\/"))
    return FailHandle(kErrorInvalidName);
  RegKey key = 0;
  if (OpenServiceKey(service_name, kKeyRead, &key) != kErrorSuccess)
    return FailHandle(kErrorServiceDoesNotExist);
  registry().CloseKey(key);
  std::lock_guard<std::mutex> lock(mutex_);
  const ScHandle handle = next_++;
  handles_[handle] = Handle{false, service_name};
  return handle;
}

bool RegistryScm::ServiceOf(ScHandle handle, std::string* name) {
  // The name is copied out under the lock, so the caller can go on without holding it.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.is_manager) return Fail(kErrorInvalidHandle);
  *name = it->second.service;
  return true;
}

bool RegistryScm::Query(ScHandle service, ServiceStatus* status) {
  std::string name;
  if (!ServiceOf(service, &name)) return false;
  if (status == nullptr) return Fail(kErrorInvalidParameter);
  RegKey key = 0;
  if (OpenServiceKey(name, kKeyRead, &key) != kErrorSuccess) return Fail(kErrorServiceDoesNotExist);
  // Filled in a local and copied at the end, so a failed call leaves the caller's status as it
  // was.
  ServiceStatus stopped;
  stopped.service_type = ReadDword(registry(), key, "Type");
  stopped.current_state = kServiceStopped;
  registry().CloseKey(key);
  *status = stopped;
  return true;
}

bool RegistryScm::Control(ScHandle service, std::uint32_t /*control*/, ServiceStatus* status) {
  // Nothing runs here, so no service can take a control.
  if (!Query(service, status)) return false;
  // The caller still gets the stopped status, though the result is false.
  return Fail(kErrorServiceNotActive);
}

bool RegistryScm::Delete(ScHandle service) {
  std::string name;
  if (!ServiceOf(service, &name)) return false;
  const std::string path = std::string(kServicesKey) + "\\" + name;
  const Win32Error e = DeleteKeyTree(registry(), kHkeyLocalMachine, path);
  // A handle outlives the key, so a second Delete through it finds no key and reports the service
  // as already marked for deletion.
  if (e == kErrorFileNotFound) return Fail(kErrorServiceMarkedForDelete);
  if (e != kErrorSuccess) return Fail(e);
  return true;
}

bool RegistryScm::SetDescription(ScHandle service, const char* description) {
  std::string name;
  if (!ServiceOf(service, &name)) return false;
  RegKey key = 0;
  if (OpenServiceKey(name, kKeyWrite, &key) != kErrorSuccess)
    return Fail(kErrorServiceMarkedForDelete);
  const std::vector<std::uint8_t> text = Text(description);
  const Win32Error e = registry().SetValue(key, "Description", kRegSz, text.data(),
                                           static_cast<std::uint32_t>(text.size()));
  registry().CloseKey(key);
  return e == kErrorSuccess ? true : Fail(e);
}

bool RegistryScm::Close(ScHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closing a manager leaves the service handles opened through it in place.
  if (handles_.erase(handle) != 1) return Fail(kErrorInvalidHandle);
  return true;
}

}  // namespace zep::platform::portable
