// Basic Win32-shaped types and calling conventions shared by every layer.
// This is the only place that decides calling conventions by target.
// Method names across the platform headers avoid the names that <windows.h> turns
// into macros (CreateWindow, SendMessage, ReportEvent, LoadString, ...).
#pragma once

#include <cstdint>

namespace zep::platform {

#if defined(_WIN32) && !defined(_WIN64)
#define ZEP_STDCALL __stdcall
#else
#define ZEP_STDCALL
#endif

// Window handles and message parameters are pointer-sized, as on Windows.
using WindowHandle = std::uintptr_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// Win32 error codes (DWORD) and COM results.
using Win32Error = std::uint32_t;
#if defined(_WIN32)
// HRESULT is LONG there: overrides of the real COM interfaces must return exactly it.
using HResult = long;
static_assert(sizeof(HResult) == 4);
#else
using HResult = std::int32_t;
#endif

inline constexpr Win32Error kErrorSuccess = 0;
inline constexpr Win32Error kErrorFileNotFound = 2;
inline constexpr Win32Error kErrorAccessDenied = 5;
inline constexpr Win32Error kErrorInvalidHandle = 6;
inline constexpr Win32Error kErrorBadNetPath = 53;
inline constexpr Win32Error kErrorInvalidParameter = 87;
inline constexpr Win32Error kErrorModNotFound = 126;
inline constexpr Win32Error kErrorMoreData = 234;
inline constexpr Win32Error kErrorNoMoreItems = 259;
inline constexpr Win32Error kErrorNoToken = 1008;
inline constexpr Win32Error kErrorBadDb = 1009;
inline constexpr Win32Error kErrorRegistryIoFailed = 1016;
inline constexpr Win32Error kErrorKeyDeleted = 1018;
inline constexpr Win32Error kErrorServiceRequestTimeout = 1053;
inline constexpr Win32Error kErrorServiceAlreadyRunning = 1056;
inline constexpr Win32Error kErrorServiceSpecificError = 1066;
inline constexpr Win32Error kErrorServiceDoesNotExist = 1060;
inline constexpr Win32Error kErrorServiceCannotAcceptControl = 1061;
inline constexpr Win32Error kErrorServiceNotActive = 1062;
inline constexpr Win32Error kErrorFailedServiceControllerConnect = 1063;
inline constexpr Win32Error kErrorServiceExists = 1073;
inline constexpr Win32Error kErrorServiceMarkedForDelete = 1072;
inline constexpr Win32Error kErrorInvalidSecurityDescr = 1338;
inline constexpr Win32Error kRpcSUuidLocalOnly = 1739;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kENotImpl = static_cast<HResult>(0x80004001u);
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kEPointer = static_cast<HResult>(0x80004003u);
inline constexpr HResult kEAbort = static_cast<HResult>(0x80004004u);
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kClassENotRegistered = static_cast<HResult>(0x80040154u);
inline constexpr HResult kClassENoAggregation = static_cast<HResult>(0x80040110u);

constexpr bool Succeeded(HResult hr) { return hr >= 0; }
constexpr bool Failed(HResult hr) { return hr < 0; }
// HRESULT_FROM_WIN32
constexpr HResult HResultFromWin32(Win32Error e) {
  return e == 0 ? 0 : static_cast<HResult>((e & 0xFFFFu) | 0x80070000u);
}

// Window messages the system uses.
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmUser = 0x0400;

}  // namespace zep::platform
