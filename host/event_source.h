// The service's event source under the Application log: without it the event viewer
// cannot find the texts of the service's events, which live in the program's message
// table.
#pragma once

#include <cstdint>
#include <string>

#include "platform/abi.h"

namespace zep::host {

inline constexpr const char* kApplicationLogKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// Error, warning and information events.
inline constexpr std::uint32_t kEventTypesSupported = 0x7;

// The source's key below HKEY_LOCAL_MACHINE: the Application log's key and the service name.
std::string EventSourceKey();

// Names the program (its message table) as the source's message file. Answers the
// registry's error.
platform::Win32Error AddEventSource();
// Removes the source's key; a missing key is no error.
platform::Win32Error RemoveEventSource();

}  // namespace zep::host
