#include "host/command_line.h"

#include <cstring>
#include <string>

#include "agent/schema_removal.h"
#include "host/builtin_resources.h"
#include "host/handles.h"
#include "host/registration.h"
#include "host/service_host.h"
#include "platform/env.h"

namespace zep::host {

using platform::Env;
using platform::HResult;
using platform::Win32Error;

namespace {

enum class Option { kUnregServer, kRegServer, kService, kConfig, kUninstall };

struct OptionName {
  const char* name;
  Option option;
};

// Compared in this order against the whole rest of the line.
constexpr OptionName kOptions[] = {
    {"UnregServer", Option::kUnregServer}, {"RegServer", Option::kRegServer},
    {"Service", Option::kService},         {"Config", Option::kConfig},
    {"Uninstall", Option::kUninstall},
};

bool RemoveSchema(int flag) {
  if (theHost.remove_schema) return theHost.remove_schema(flag);
  return agent::RemoveSchema(flag);
}

// The service form of the registration. A service entry that could not be made
// leaves the COM registration in place but must not end in exit code 0, or an
// installer would take the missing service for an installed one.
int RegisterAsService() {
  Win32Error install_error = platform::kErrorSuccess;
  const HResult result =
      RegisterHost(/*register_type_library=*/true, /*as_service=*/true, &install_error);
  if (result != platform::kSOk) return result;
  return static_cast<int>(install_error);
}

int RunOption(Option option) {
  switch (option) {
    case Option::kUnregServer:
      return UnregisterHost();
    case Option::kRegServer:
      return RegisterHost(/*register_type_library=*/true, /*as_service=*/false);
    case Option::kService:
      return RegisterAsService();
    case Option::kConfig:
    case Option::kUninstall: {
      // Nothing is removed under a service that still runs: it would publish its
      // class again, and its entry would go with its process.
      Win32Error error = platform::kErrorSuccess;
      if (!StopInstalledService(&error)) return static_cast<int>(error);
      if (option == Option::kUninstall) {
        RemoveSchema(1);
        return 0;
      }
      RemoveSchema(0);
      return RegisterAsService();
    }
  }
  return 0;
}

// No option: the AppID entries decide how the host runs.
int RunHostByRegistration() {
  auto& registry = *Env::Current().registry;
  ScopedKey app_ids;
  Win32Error error =
      registry.OpenKey(platform::kHkeyClassesRoot, kAppIdKey, 0, platform::kKeyRead, app_ids.out());
  if (error != platform::kErrorSuccess) return static_cast<int>(error);
  ScopedKey app_id;
  error = registry.OpenKey(app_ids.get(), kAppIdText, 0, platform::kKeyRead, app_id.out());
  if (error != platform::kErrorSuccess) return static_cast<int>(error);

  std::uint8_t data[kLocalServiceBufferSize];
  std::uint32_t size = sizeof(data);
  std::uint32_t type = 0;
  theHost.as_service = registry.QueryValue(app_id.get(), kLocalServiceValue, &type, data, &size) ==
                       platform::kErrorSuccess;
  StartHost();
  std::lock_guard<std::mutex> guard(theHost.status_lock);
  return static_cast<int>(theHost.status.win32_exit_code);
}

}  // namespace

const char* FindNextOption(const char* text, const char* delimiters) {
  if (text == nullptr) return nullptr;
  for (const char* p = text; *p != '\0'; p = platform::NextChar(p)) {
    if (std::strchr(delimiters, *p) != nullptr) return platform::NextChar(p);
  }
  return nullptr;
}

int HostMain(platform::ModuleHandle instance) {
  InstallBuiltinResources();
  const std::string line = Env::Current().kernel->CommandLine();
  InitHost(instance, kServiceNameId);
  theHost.as_service = true;

  for (const char* rest = FindNextOption(line.c_str(), kOptionDelimiters); rest != nullptr;
       rest = FindNextOption(rest, kOptionDelimiters)) {
    for (const OptionName& known : kOptions) {
      if (platform::CompareNoCase(rest, known.name) == 0) return RunOption(known.option);
    }
  }
  return RunHostByRegistration();
}

}  // namespace zep::host
