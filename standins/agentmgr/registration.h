// The stand-in's entries under HKEY_CLASSES_ROOT\CLSID, as an in-process server.
#pragma once

#include <string>

#include "platform/registry.h"

namespace zep::agentmgr {

inline constexpr const char* kClassDescription = "AgentMgr stand-in";
inline constexpr const char* kThreadingModel = "Both";
// Optional value of the class key: the folder the stand-in keeps its files in (a
// service does not see the environment of whoever registered it).
inline constexpr const char* kFolderValueName = "MachineFolder";

// "CLSID\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}"
std::string ClassKeyPath();

// Writes the class key with its description, InprocServer32 with `module_path` and
// ThreadingModel "Both", and the folder value when `folder` is not empty (removing a
// folder value left from before when it is). Answers a Win32 error code.
platform::Win32Error RegisterServer(platform::Registry& registry, const std::string& module_path,
                                    const std::string& folder);
// Removes both keys; keys that are missing already count as removed.
platform::Win32Error UnregisterServer(platform::Registry& registry);
// The folder value, empty when there is none.
std::string RegisteredFolder(platform::Registry& registry);

}  // namespace zep::agentmgr
