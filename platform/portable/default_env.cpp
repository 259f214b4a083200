#include "platform/common/window_manager.h"
#include "platform/env.h"
#include "platform/portable/builtin_resources.h"
#include "platform/portable/com_runtime.h"
#include "platform/portable/file_event_log.h"
#include "platform/portable/file_registry.h"
#include "platform/portable/library_loader.h"
#include "platform/portable/portable.h"
#include "platform/portable/registry_scm.h"
#include "platform/portable/security.h"
#include "platform/portable/uuid_source.h"

namespace zep::platform {

Env& Env::Default() {
  static portable::PortableKernel kernel;
  // Files follow the machine folder, which is looked up at every call, not once.
  static portable::FileRegistry registry([] { return MachineFolder() + "/registry.reg"; });
  static portable::FileEventLog event_log([] { return MachineFolder() + "/eventlog.txt"; });
  static InProcessWindowManager windows;
  // These two use the registry in force (Env::Current) at each call.
  static portable::RegistryScm scm;
  static portable::PortableCom com;
  static portable::RandomUuidSource uuids;
  static portable::PortableSecurity security;
  static portable::BuiltinResources resources;
  static portable::SharedObjectLoader libraries;
  static Env env = [] {
    Env e;
    e.registry = &registry;
    e.kernel = &kernel;
    e.uuids = &uuids;
    e.com = &com;
    e.windows = &windows;
    e.event_log = &event_log;
    e.scm = &scm;
    e.security = &security;
    e.resources = &resources;
    e.libraries = &libraries;
    return e;
  }();
  return env;
}

}  // namespace zep::platform
