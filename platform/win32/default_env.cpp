#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform {

Env& Env::Default() {
  static win32::Win32Registry registry;
  static win32::Win32Kernel kernel;
  static win32::Win32Uuids uuids;
  static win32::Win32Com com;
  static win32::Win32Windows windows;
  static win32::Win32EventLog event_log;
  static win32::Win32Scm scm;
  static win32::Win32Security security;
  static win32::Win32Resources resources;
  static win32::Win32Libraries libraries;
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

std::string MachineFolder() {
  // The real registry, not Env::Current(): this names where things live, whatever a
  // test has put in place of the facilities.
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, win32::kMachineFolderKey, 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    char folder[MAX_PATH] = {};
    DWORD size = sizeof folder - 1;
    DWORD type = 0;
    const LONG rc = ::RegQueryValueExA(key, win32::kMachineFolderValue, nullptr, &type,
                                       reinterpret_cast<BYTE*>(folder), &size);
    ::RegCloseKey(key);
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && folder[0] != '\0')
      return folder;
  }
  char data[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableA("ProgramData", data, MAX_PATH);
  const std::string base = length > 0 && length < MAX_PATH ? data : "C:\\ProgramData";
  return base + "\\ZEPTNG";
}

std::string TraceFilePath() { return "c:\\temp\\ZEPTrace.txt"; }

}  // namespace zep::platform
