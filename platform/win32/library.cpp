/*
 * Loads a DLL, looks up its exports by ordinal and releases it, with 0 standing for no library.
 */
#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

LibraryHandle Win32Libraries::Load(const char* name, Win32Error* error) {
  HMODULE module = ::LoadLibraryA(name);
  // Read at once, before another call can replace it; on success *error stays untouched.
  if (module == nullptr && error != nullptr) *error = ::GetLastError();
  return reinterpret_cast<LibraryHandle>(module);
}

void* Win32Libraries::ProcByOrdinal(LibraryHandle library, std::uint16_t ordinal) {
  if (library == 0) return nullptr;
  return reinterpret_cast<void*>(
      ::GetProcAddress(reinterpret_cast<HMODULE>(library), MAKEINTRESOURCEA(ordinal)));
}

void Win32Libraries::Free(LibraryHandle library) {
  if (library != 0) ::FreeLibrary(reinterpret_cast<HMODULE>(library));
}

}  // namespace zep::platform::win32
