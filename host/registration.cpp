#include "host/registration.h"

#include <string>

#include "host/event_source.h"
#include "host/handles.h"
#include "host/registrar.h"
#include "host/service_host.h"
#include "platform/env.h"

namespace zep::host {

using platform::Env;
using platform::HResult;
using platform::Win32Error;

namespace {

void ShowMessage(const char* text) {
  Env::Current().windows->ShowMessageBox(text, theHost.service_name, platform::kMbOk);
}

platform::ScHandle OpenManager() {
  return Env::Current().scm->OpenManager(nullptr, nullptr, platform::kScManagerAllAccess);
}

// The manager and the installed service opened for `access`; a step that fails shows
// its message.
bool OpenInstalledService(std::uint32_t access, ScopedScHandle* manager, ScopedScHandle* service) {
  manager->Reset(OpenManager());
  if (!*manager) {
    ShowMessage("Couldn't open service manager");
    return false;
  }
  service->Reset(Env::Current().scm->Open(manager->get(), theHost.service_name, access));
  if (!*service) {
    manager->Reset();
    ShowMessage("Couldn't open service");
    return false;
  }
  return true;
}

// The reason of the control manager's last failure, never 0.
Win32Error LastScmError() {
  const Win32Error error = Env::Current().scm->LastError();
  return error != platform::kErrorSuccess ? error : static_cast<Win32Error>(platform::kEFail);
}

// The registration script in either direction; its result is not looked at.
void ApplyScript(bool do_register) {
  std::string script;
  if (!Env::Current().resources->LoadData(theHost.instance, kRegistryResourceType,
                                          kRegistryResourceId, &script))
    return;
  ApplyRegistryScript(script, {{"MODULE", Env::Current().kernel->ModuleFileName()}}, do_register);
}

Win32Error SetText(platform::RegKey key, const char* name, const char* text) {
  const std::string data(text);
  return Env::Current().registry->SetValue(key, name, platform::kRegSz,
                                           reinterpret_cast<const std::uint8_t*>(data.c_str()),
                                           static_cast<std::uint32_t>(data.size() + 1));
}

// Balances the COM initialisation of a registration on every path.
class ComApartment {
 public:
  ComApartment() : result_(Env::Current().com->InitializeApartment()) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (platform::Succeeded(result_)) Env::Current().com->Uninitialize();
  }
  HResult result() const { return result_; }

 private:
  HResult result_;
};

}  // namespace

HResult RegisterHost(bool register_type_library, bool as_service, Win32Error* install_error) {
  if (install_error != nullptr) *install_error = platform::kErrorSuccess;
  ComApartment com;
  if (platform::Failed(com.result())) return com.result();

  // An old entry may point to another copy of the program.
  RemoveService();
  RemoveEventSource();
  ApplyScript(/*do_register=*/true);

  auto& registry = *Env::Current().registry;
  ScopedKey app_ids;
  Win32Error error = registry.OpenKey(platform::kHkeyClassesRoot, kAppIdKey, 0, platform::kKeyWrite,
                                      app_ids.out());
  if (error != platform::kErrorSuccess) return static_cast<HResult>(error);
  ScopedKey app_id;
  error = registry.OpenKey(app_ids.get(), kAppIdText, 0, platform::kKeyWrite, app_id.out());
  if (error != platform::kErrorSuccess) return static_cast<HResult>(error);

  registry.DeleteValue(app_id.get(), kLocalServiceValue);
  if (as_service) {
    SetText(app_id.get(), kLocalServiceValue, kLocalServiceData);
    SetText(app_id.get(), kServiceParametersValue, kServiceParametersData);
    // The source belongs to the service entry: no entry, no source.
    if (InstallService(install_error)) AddEventSource();
  }

  // The host has no COM classes of its own; only the type library is registered.
  HResult result = platform::kSOk;
  if (register_type_library)
    result = Env::Current().com->RegisterTypeLibrary(Env::Current().kernel->ModuleFileName());
  return result;
}

HResult UnregisterHost() {
  ComApartment com;
  if (platform::Failed(com.result())) return com.result();
  ApplyScript(/*do_register=*/false);
  RemoveService();
  RemoveEventSource();
  Env::Current().com->UnregisterTypeLibrary(kTypeLibraryId, kTypeLibraryMajor, kTypeLibraryMinor,
                                            kTypeLibraryLocale);
  return platform::kSOk;
}

bool IsServiceInstalled() {
  const ScopedScHandle manager(OpenManager());
  if (!manager) return false;
  const ScopedScHandle service(
      Env::Current().scm->Open(manager.get(), theHost.service_name, platform::kServiceQueryConfig));
  return static_cast<bool>(service);
}

bool InstallService(Win32Error* error) {
  if (error != nullptr) *error = platform::kErrorSuccess;
  if (IsServiceInstalled()) return true;
  auto& scm = *Env::Current().scm;
  const ScopedScHandle manager(OpenManager());
  if (!manager) {
    if (error != nullptr) *error = LastScmError();
    ShowMessage("Couldn't open service manager");
    return false;
  }
  // Quoted, so a path with blanks names the program and not a program plus arguments.
  const std::string path = "\"" + Env::Current().kernel->ModuleFileName() + "\"";
  platform::ServiceConfig config;
  config.service_name = theHost.service_name;
  config.display_name = theHost.service_name;
  config.desired_access = platform::kServiceAllAccess;
  config.service_type = kInstalledServiceType;
  config.start_type = platform::kServiceAutoStart;
  config.error_control = platform::kServiceErrorNormal;
  config.binary_path = path.c_str();
  const ScopedScHandle service(scm.Create(manager.get(), config));
  if (!service) {
    if (error != nullptr) *error = LastScmError();
    ShowMessage("Couldn't create service");
    return false;
  }
  // Only what the services list shows; the service works without it.
  scm.SetDescription(service.get(), kServiceDescription);
  return true;
}

bool RemoveService() {
  if (!IsServiceInstalled()) return true;
  ScopedScHandle manager;
  ScopedScHandle service;
  if (!OpenInstalledService(platform::kServiceStop | platform::kDelete, &manager, &service))
    return false;
  auto& scm = *Env::Current().scm;
  platform::ServiceStatus status;
  scm.Control(service.get(), platform::kServiceControlStop, &status);
  if (!scm.Delete(service.get())) {
    ShowMessage("Service could not be deleted");
    return false;
  }
  return true;
}

bool StopInstalledService() {
  if (!IsServiceInstalled()) return true;
  ScopedScHandle manager;
  ScopedScHandle service;
  if (!OpenInstalledService(
          platform::kServiceStop | platform::kDelete | platform::kServiceQueryStatus, &manager,
          &service))
    return false;
  auto& scm = *Env::Current().scm;
  platform::ServiceStatus status;
  // Refused, for example because the service is not running: nothing to wait for.
  if (!scm.Control(service.get(), platform::kServiceControlStop, &status)) return false;
  for (int waits = 0;; ++waits) {
    if (scm.Query(service.get(), &status) && status.current_state == platform::kServiceStopped)
      break;
    if (waits == kStopPollWaits) break;
    Env::Current().kernel->Sleep(kStopPollMs);
  }
  return true;
}

}  // namespace zep::host
