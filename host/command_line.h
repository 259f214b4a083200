// The process entry: the maintenance options of the command line, else the decision
// whether the host runs under the service control manager or as a plain process.
#pragma once

#include "platform/resources.h"

namespace zep::host {

inline constexpr const char* kOptionDelimiters = "-/";

// The position behind the next delimiter character of text, or null at its end.
// Walks whole characters of the ANSI code page. Null or empty text answers null.
const char* FindNextOption(const char* text, const char* delimiters);

// Reads the whole command line itself (program path included). The exit code is the
// option's result, the error of opening the AppID keys, or the run's exit code (0).
int HostMain(platform::ModuleHandle instance);

}  // namespace zep::host
