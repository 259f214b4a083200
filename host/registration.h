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

// Stopping an installed service: the stop control, then the status is queried every
// kStopPollMs until it is stopped, for at most kStopWaitLimitMs (the wait hint the
// running service announces for its stop). A service still starting may refuse the
// control; it is sent again at every poll. A deleted entry that is still being removed
// is waited for in the same way before a new one is created.
inline constexpr std::uint32_t kStopPollMs = 20;
inline constexpr std::uint32_t kStopWaitLimitMs = 30000;

// Registers the host (the registration script, the AppID values, the type library
// when asked, and in the service form the control manager's entry). Answers the
// HRESULT of the COM registration, or the Win32 error of an AppID key that could not
// be opened. When install_error is given it receives whether the old service entry
// could be replaced by the new one: 0, or the reason (the message box has been shown).
platform::HResult RegisterHost(bool register_type_library, bool as_service,
                               platform::Win32Error* install_error = nullptr);
// S_OK, or the timeout as an HRESULT when the running service did not stop.
platform::HResult UnregisterHost();

bool IsServiceInstalled();
// error, when given, receives the control manager's reason of a failure.
// after_removal: an entry deleted just before may still be on its way out; it is
// waited for instead of being taken for the installed service.
bool InstallService(platform::Win32Error* error = nullptr, bool after_removal = false);
// Stops the service (waiting until it has stopped) and deletes its entry. False, with
// the reason in error, when it could not be opened, did not stop, or was not deleted.
bool RemoveService(platform::Win32Error* error = nullptr);
// True when the service has stopped (or was not running or not installed); false,
// with the reason in error, when it could not be opened or did not stop in time.
bool StopInstalledService(platform::Win32Error* error = nullptr);

}  // namespace zep::host
