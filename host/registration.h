// The host's registration: as a COM local server (AppID entries, type library) and as
// a service (the control manager's entry), and the removal of both.
#pragma once

#include <cstdint>

#include "platform/abi.h"
#include "platform/com.h"
#include "platform/scm.h"

namespace zep::host {

inline constexpr const char* kAppIdKey = "AppID";
inline constexpr const char* kAppIdText = "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}";
inline constexpr const char* kLocalServiceValue = "LocalService";
inline constexpr const char* kLocalServiceData = "ZEPTNGAgent";
inline constexpr const char* kServiceParametersValue = "ServiceParameters";
inline constexpr const char* kServiceParametersData = "-Service";
// The value query that decides the mode reads into a buffer of this size.
inline constexpr std::uint32_t kLocalServiceBufferSize = 260;

inline constexpr const char* kRegistryResourceType = "REGISTRY";
inline constexpr std::uint32_t kRegistryResourceId = 100;

// {8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}, version 1.0, locale 0x409.
inline constexpr platform::Guid kTypeLibraryId = {
    0x8DFED711, 0xAFA1, 0x11D2, {0xAB, 0xE6, 0x00, 0x04, 0xAC, 0x2E, 0xAF, 0x51}};
inline constexpr std::uint16_t kTypeLibraryMajor = 1;
inline constexpr std::uint16_t kTypeLibraryMinor = 0;
inline constexpr std::uint32_t kTypeLibraryLocale = 0x409;

// The service entry: own process that may interact with the desktop, started
// automatically, errors reported normally, runs as LocalSystem.
inline constexpr std::uint32_t kInstalledServiceType =
    platform::kServiceWin32OwnProcess | platform::kServiceInteractiveProcess;
inline constexpr const char* kServiceDescription =
    "Keeps the WorldView repository in step with the servers the agent manager discovers.";

// Stopping an installed service: a query, then up to this many waits and queries.
inline constexpr int kStopPollWaits = 30;
inline constexpr std::uint32_t kStopPollMs = 20;

// Registers the host (the registration script, the AppID values, the type library
// when asked, and in the service form the control manager's entry). Answers the
// HRESULT of the COM registration, or the Win32 error of an AppID key that could not
// be opened. When install_error is given it receives whether the service entry could
// be made: 0, or the control manager's error (the message box has been shown).
platform::HResult RegisterHost(bool register_type_library, bool as_service,
                               platform::Win32Error* install_error = nullptr);
platform::HResult UnregisterHost();

bool IsServiceInstalled();
// error, when given, receives the control manager's reason of a failure.
bool InstallService(platform::Win32Error* error = nullptr);
bool RemoveService();
bool StopInstalledService();

}  // namespace zep::host
