// The one seam through which the logic reaches every operating-system facility.
// Env::Current() is the process's set (the real one by default); tests replace single
// facilities for their scope with ScopedEnv, the way a fault-injecting wrapper would.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/instance.h"
#include "platform/kernel.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/uuid.h"
#include "platform/window.h"

namespace zep::platform {

struct Env {
  Registry* registry = nullptr;
  Kernel* kernel = nullptr;
  UuidSource* uuids = nullptr;
  ComRuntime* com = nullptr;
  WindowManager* windows = nullptr;
  EventLog* event_log = nullptr;
  ServiceControlManager* scm = nullptr;
  Security* security = nullptr;
  Resources* resources = nullptr;
  LibraryLoader* libraries = nullptr;
  SingleInstance* instances = nullptr;

  // The facilities in force for the process.
  static Env& Current();
  // The platform's own implementation of every facility.
  static Env& Default();
};

// Replaces the non-null members of `replacement` for the lifetime of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& replacement);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  Env saved_;
};

// Where the portable platform keeps its files (registry, trace, event log,
// repositories): $ZEPTNG_MACHINE, else a default folder. On Windows, where the registry,
// event log and trace are the machine's own, only the stand-ins keep files there: the
// value "MachineFolder" of HKEY_LOCAL_MACHINE\SOFTWARE\ZEPTNG, else
// %ProgramData%\ZEPTNG (a service does not inherit its starter's environment).
std::string MachineFolder();
// The trace file: "c:\temp\ZEPTrace.txt" on Windows, <machine folder>/ZEPTrace.txt elsewhere.
std::string TraceFilePath();
// The line break of the platform's text files, as the C run time's text mode writes
// them: CR LF on Windows, LF elsewhere.
const char* TextLineBreak();
// The file the registry is kept in: <machine folder>/registry.reg where the platform
// keeps it in a file; empty on Windows, whose registry is the machine's own.
std::string RegistryFilePath();

}  // namespace zep::platform
