#include "platform/common/facility_set.h"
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
#include "platform/portable/single_instance.h"
#include "platform/portable/uuid_source.h"

namespace zep::platform {

namespace {

// Made together on first use, for the rest of the process.
struct PortableFacilities {
  portable::PortableKernel kernel;
  // Files follow the machine folder, which is looked up at every call, not once.
  portable::FileRegistry registry{[] { return RegistryFilePath(); }};
  portable::FileEventLog event_log{[] { return MachineFolder() + "/eventlog.txt"; }};
  InProcessWindowManager windows;
  // These two use the registry in force (Env::Current) at each call.
  portable::RegistryScm scm;
  portable::PortableCom com;
  portable::RandomUuidSource uuids;
  portable::PortableSecurity security;
  portable::BuiltinResources resources;
  portable::SharedObjectLoader libraries;
  portable::LockFileInstance instances;
};

}  // namespace

Env& Env::Default() {
  static PortableFacilities facilities;
  static Env env = EnvOf(facilities);
  return env;
}

}  // namespace zep::platform
