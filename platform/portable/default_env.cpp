#include "platform/common/window_manager.h"
#include "platform/env.h"
#include "platform/portable/builtin_resources.h"
#include "platform/portable/com_runtime.h"
#include "platform/portable/file_event_log.h"
#include "platform/portable/file_registry.h"
#include "platform/portable/portable.h"
#include "platform/portable/registry_scm.h"

namespace zep::platform {

Env& Env::Default() {
  static portable::PortableKernel kernel;
  // Follows the machine folder, which is read at every call, not once at start.
  static portable::FileRegistry registry([] { return MachineFolder() + "/registry.reg"; });
  static InProcessWindowManager windows;
  static portable::FileEventLog event_log([] { return MachineFolder() + "/eventlog.txt"; });
  static portable::RegistryScm scm;
  static portable::BuiltinResources resources;
  static portable::PortableCom com;
  static Env env = [] {
    Env e;
    e.kernel = &kernel;
    e.registry = &registry;
    e.windows = &windows;
    e.event_log = &event_log;
    e.scm = &scm;
    e.resources = &resources;
    e.com = &com;
    return e;
  }();
  return env;
}

}  // namespace zep::platform
