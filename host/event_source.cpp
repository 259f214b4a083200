#include "host/event_source.h"

#include "host/handles.h"
#include "host/service_host.h"
#include "platform/env.h"

namespace zep::host {

using platform::Env;
using platform::Win32Error;

std::string EventSourceKey() {
  return std::string(kApplicationLogKey) + "\\" + theHost.service_name;
}

Win32Error AddEventSource() {
  auto& registry = *Env::Current().registry;
  ScopedKey key;
  const std::string path = EventSourceKey();
  if (const Win32Error error = registry.CreateKey(platform::kHkeyLocalMachine, path.c_str(),
                                                  platform::kKeyWrite, key.out()))
    return error;
  // Expandable, as the event log reads it, so a path written with variables works too.
  const std::string module = Env::Current().kernel->ModuleFileName();
  if (const Win32Error error =
          registry.SetValue(key.get(), "EventMessageFile", platform::kRegExpandSz,
                            reinterpret_cast<const std::uint8_t*>(module.c_str()),
                            static_cast<std::uint32_t>(module.size() + 1)))
    return error;
  const std::uint8_t types[4] = {static_cast<std::uint8_t>(kEventTypesSupported), 0, 0, 0};
  return registry.SetValue(key.get(), "TypesSupported", platform::kRegDword, types, sizeof types);
}

Win32Error RemoveEventSource() {
  const Win32Error error =
      Env::Current().registry->DeleteKey(platform::kHkeyLocalMachine, EventSourceKey().c_str());
  return error == platform::kErrorFileNotFound ? platform::kErrorSuccess : error;
}

}  // namespace zep::host
