// The embedded repository as this process's client library: the engine behind the
// exported ordinals, and the same table for in-process use.
#pragma once

#include <string>

#include "repository/wv_library.h"
#include "standins/worldview/engine.h"

namespace zep::worldview {

// The registry value that names the default repository (HKEY_LOCAL_MACHINE).
inline constexpr const char* kSettingsKey = "SOFTWARE\\ZEPTNG\\EmbeddedRepository";
inline constexpr const char* kDefaultRepositoryValue = "DefaultRepository";

// <machine folder>/worldview: the repository files and the knobs file.
std::string RepositoryFolder();
// The registry setting, or "TNGREP" when it is missing or empty.
std::string DefaultRepositoryNameSetting();

// The process's engine, bound to the platform: the machine folder, the registry
// setting and the window manager of Env::Current().
Engine& ProcessEngine();

// Arranges for the engine's watching thread to be stopped when the process ends, where
// the threads are still alive then (exit of a program); a library whose detach runs
// after the process has killed its other threads arranges nothing that would wait.
void StopWatchingAtProcessEnd();

// The function table filled with the exported entry points.
const wv::Library& EmbeddedLibrary();

}  // namespace zep::worldview
