#include <windows.h>

#include "platform/common/facility_set.h"
#include "platform/win32/win32.h"

namespace zep::platform {

namespace {

// Made together on first use, for the rest of the process.
struct Win32Facilities {
  win32::Win32Registry registry;
  win32::Win32Kernel kernel;
  win32::Win32Uuids uuids;
  win32::Win32Com com;
  win32::Win32Windows windows;
  win32::Win32EventLog event_log;
  win32::Win32Scm scm;
  win32::Win32Security security;
  win32::Win32Resources resources;
  win32::Win32Libraries libraries;
  win32::Win32Instance instances;
};

}  // namespace

Env& Env::Default() {
  static Win32Facilities facilities;
  static Env env = EnvOf(facilities);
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

const char* TextLineBreak() { return "\r\n"; }

std::string RegistryFilePath() { return {}; }

}  // namespace zep::platform
