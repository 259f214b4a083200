/*
 * Forwards COM start-up, object creation, BSTR handling and type library registration to the
 * system; the system's HRESULTs come back unchanged, and only Run adds a failure of its own.
 */
#include <objbase.h>
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <string>

#include "platform/win32/win32.h"

namespace zep::platform {

Bstr BstrAlloc(const OleChar* text) { return ::SysAllocString(text); }

// Copies exactly length characters, embedded nulls included, where BstrAlloc stops at the first
// null.
Bstr BstrAllocLen(const OleChar* text, std::uint32_t length) {
  return ::SysAllocStringLen(text, length);
}

void BstrFree(Bstr text) { ::SysFreeString(text); }

std::uint32_t BstrLength(Bstr text) { return ::SysStringLen(text); }

}  // namespace zep::platform

namespace zep::platform::win32 {

// S_FALSE, meaning COM was already initialized on this thread, also counts as success and needs
// its own Uninitialize.
HResult Win32Com::Initialize(std::uint32_t coinit) { return ::CoInitializeEx(nullptr, coinit); }

HResult Win32Com::InitializeApartment() { return ::CoInitialize(nullptr); }

void Win32Com::Uninitialize() { ::CoUninitialize(); }

HResult Win32Com::InitializeSecurity(void* security_descriptor, std::int32_t authn_level,
                                     std::int32_t imp_level, std::uint32_t capabilities) {
  // The -1 lets COM choose the authentication services. COM accepts this call once per process.
  return ::CoInitializeSecurity(static_cast<PSECURITY_DESCRIPTOR>(security_descriptor), -1, nullptr,
                                nullptr, static_cast<DWORD>(authn_level),
                                static_cast<DWORD>(imp_level), nullptr, capabilities, nullptr);
}

HResult Win32Com::CreateInstance(const Guid& clsid, IUnknown* outer, std::uint32_t context,
                                 const Guid& iid, void** out) {
  return ::CoCreateInstance(clsid, outer, context, iid, out);
}

HResult Win32Com::Run(IUnknown* object) {
  if (object == nullptr) return kEPointer;
  return ::OleRun(object);
}

HResult Win32Com::RegisterTypeLibrary(const std::string& module_path) {
  const std::u16string wide = AnsiToWide(module_path);
  // Both strings hold UTF-16 units, as wchar_t has 16 bits on Windows, so copying unit by unit
  // keeps surrogate pairs intact.
  std::wstring path(wide.begin(), wide.end());
  // The type library is resource 1 of the module; LoadTypeLibEx finds it by the
  // module path alone, and REGKIND_NONE leaves the registration to RegisterTypeLib,
  // which records the module as the library's path.
  ITypeLib* library = nullptr;
  HRESULT hr = ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
  if (FAILED(hr)) return hr;
  hr = ::RegisterTypeLib(library, path.data(), nullptr);
  // Released whether or not the registration succeeded; hr already holds the result to return.
  library->Release();
  return hr;
}

HResult Win32Com::UnregisterTypeLibrary(const Guid& libid, std::uint16_t major, std::uint16_t minor,
                                        std::uint32_t lcid) {
#if defined(_WIN64)
  // Type libraries are registered per platform kind, so a 64-bit build removes only the win64
  // entry.
  constexpr SYSKIND kSyskind = SYS_WIN64;
#else
  constexpr SYSKIND kSyskind = SYS_WIN32;
#endif
  return ::UnRegisterTypeLib(libid, major, minor, lcid, kSyskind);
}

}  // namespace zep::platform::win32
