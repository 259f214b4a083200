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

// The two nulls select the local computer and its default service database.
platform::ScHandle OpenManager() {
  return Env::Current().scm->OpenManager(nullptr, nullptr, platform::kScManagerAllAccess);
}

// The reason of the control manager's last failure, never 0.
Win32Error LastScmError() {
  // A failure that left no code becomes kEFail, 0x80004005 as an unsigned value, so callers can
  // read 0 as success.
  const Win32Error error = Env::Current().scm->LastError();
  return error != platform::kErrorSuccess ? error : static_cast<Win32Error>(platform::kEFail);
}

void SetError(Win32Error* out, Win32Error error) {
  if (out != nullptr) *out = error;
}

// The manager and the installed service opened for `access`; a step that fails shows
// its message, with every handle closed first.
bool OpenInstalledService(std::uint32_t access, ScopedScHandle* manager, ScopedScHandle* service,
                          Win32Error* error) {
  manager->Reset(OpenManager());
  if (!*manager) {
    SetError(error, LastScmError());
    ShowMessage("Couldn't open service manager");
    return false;
  }
  service->Reset(Env::Current().scm->Open(manager->get(), theHost.service_name, access));
  if (!*service) {
    SetError(error, LastScmError());
    manager->Reset();
    ShowMessage("Couldn't open service");
    return false;
  }
  return true;
}

// Sends the stop control and waits until the service has stopped (see kStopWaitLimitMs).
// Answers 0 when it has stopped or was not running, else the reason.
Win32Error StopAndWait(platform::ScHandle service) {
  auto& scm = *Env::Current().scm;
  bool stop_sent = false;
  for (std::uint32_t waited = 0;; waited += kStopPollMs) {
    platform::ServiceStatus status;
    Win32Error refusal = platform::kErrorSuccess;
    if (!stop_sent) {
      if (scm.Control(service, platform::kServiceControlStop, &status)) {
        stop_sent = true;
      } else {
        refusal = scm.LastError();
        if (refusal == platform::kErrorServiceNotActive) return platform::kErrorSuccess;
      }
    }
    if (scm.Query(service, &status) && status.current_state == platform::kServiceStopped)
      return platform::kErrorSuccess;
    // Refused for another reason than a start still under way: no stop will come.
    if (!stop_sent && refusal != platform::kErrorServiceCannotAcceptControl)
      return refusal != platform::kErrorSuccess ? refusal : LastScmError();
    if (waited >= kStopWaitLimitMs) return platform::kErrorServiceRequestTimeout;
    Env::Current().kernel->Sleep(kStopPollMs);
  }
}

// Waits until a deleted entry is gone (see kStopWaitLimitMs); true when it is.
bool WaitUntilRemoved() {
  for (std::uint32_t waited = 0;; waited += kStopPollMs) {
    if (!IsServiceInstalled()) return true;
    if (waited >= kStopWaitLimitMs) return false;
    Env::Current().kernel->Sleep(kStopPollMs);
  }
}

constexpr std::uint32_t kStopAccess =
    platform::kServiceStop | platform::kDelete | platform::kServiceQueryStatus;

// The registration script in either direction; its result is not looked at.
void ApplyScript(bool do_register) {
  // When the resource can't be loaded the registry stays as it is, and the caller isn't told.
  std::string script;
  if (!Env::Current().resources->LoadData(theHost.instance, kRegistryResourceType,
                                          kRegistryResourceId, &script))
    return;
  ApplyRegistryScript(script, {{"MODULE", Env::Current().kernel->ModuleFileName()}}, do_register);
}

Win32Error SetText(platform::RegKey key, const char* name, const char* text) {
  const std::string data(text);
  // Registry strings are stored with their terminator, hence the extra byte: "-Service" has 8
  // characters and is written as 9 bytes.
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
    // S_FALSE, given when COM was already initialised on this thread, also counts as success and
    // needs its own Uninitialize; a failed call must not be balanced.
    if (platform::Succeeded(result_)) Env::Current().com->Uninitialize();
  }
  HResult result() const { return result_; }

 private:
  HResult result_;
};

}  // namespace

HResult RegisterHost(bool register_type_library, bool as_service, Win32Error* install_error) {
  SetError(install_error, platform::kErrorSuccess);
  ComApartment com;
  if (platform::Failed(com.result())) return com.result();

  // An old entry may point to another copy of the program.
  Win32Error removal_error = platform::kErrorSuccess;
  const bool removed = RemoveService(&removal_error);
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
    if (InstallService(install_error, /*after_removal=*/removed)) AddEventSource();
    // The old entry stays as it was: not the registration that was asked for.
    if (!removed) SetError(install_error, removal_error);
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
  Win32Error removal_error = platform::kErrorSuccess;
  RemoveService(&removal_error);
  RemoveEventSource();
  Env::Current().com->UnregisterTypeLibrary(kTypeLibraryId, kTypeLibraryMajor, kTypeLibraryMinor,
                                            kTypeLibraryLocale);
  // A service that is still running is not unregistered, whatever else went.
  if (removal_error == platform::kErrorServiceRequestTimeout)
    return platform::HResultFromWin32(removal_error);
  return platform::kSOk;
}

// Probes without a message box; a manager or service that can't be opened counts as not installed.
bool IsServiceInstalled() {
  const ScopedScHandle manager(OpenManager());
  if (!manager) return false;
  const ScopedScHandle service(
      Env::Current().scm->Open(manager.get(), theHost.service_name, platform::kServiceQueryConfig));
  return static_cast<bool>(service);
}

bool InstallService(Win32Error* error, bool after_removal) {
  SetError(error, platform::kErrorSuccess);
  if (after_removal) {
    // Still there after its deletion, the old entry would be taken for the new one and
    // be gone once its last handle closes; if it stays, CreateService says why.
    WaitUntilRemoved();
  } else if (IsServiceInstalled()) {
    return true;
  }
  auto& scm = *Env::Current().scm;
  ScopedScHandle manager(OpenManager());
  if (!manager) {
    SetError(error, LastScmError());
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
    SetError(error, LastScmError());
    manager.Reset();
    ShowMessage("Couldn't create service");
    return false;
  }
  // Only what the services list shows; the service works without it.
  scm.SetDescription(service.get(), kServiceDescription);
  return true;
}

bool RemoveService(Win32Error* error) {
  SetError(error, platform::kErrorSuccess);
  if (!IsServiceInstalled()) return true;
  ScopedScHandle manager;
  ScopedScHandle service;
  if (!OpenInstalledService(kStopAccess, &manager, &service, error)) return false;
  // A running service is deleted only once it has stopped: deleted while running, its
  // entry would go with the process, after a new one could have been made.
  const Win32Error stop_error = StopAndWait(service.get());
  if (stop_error == platform::kErrorServiceRequestTimeout) {
    SetError(error, stop_error);
    service.Reset();
    manager.Reset();
    ShowMessage("Couldn't stop service");
    return false;
  }
  if (!Env::Current().scm->Delete(service.get())) {
    SetError(error, LastScmError());
    service.Reset();
    manager.Reset();
    ShowMessage("Service could not be deleted");
    return false;
  }
  return true;
}

bool StopInstalledService(Win32Error* error) {
  SetError(error, platform::kErrorSuccess);
  if (!IsServiceInstalled()) return true;
  ScopedScHandle manager;
  ScopedScHandle service;
  if (!OpenInstalledService(kStopAccess, &manager, &service, error)) return false;
  const Win32Error stop_error = StopAndWait(service.get());
  if (stop_error == platform::kErrorSuccess) return true;
  SetError(error, stop_error);
  service.Reset();
  manager.Reset();
  ShowMessage("Couldn't stop service");
  return false;
}

}  // namespace zep::host
