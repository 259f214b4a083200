/*
 * Reads string-table texts and raw resource data out of a loaded module, where module 0 stands for
 * the executable of the process.
 */
#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform {

// Windows modules carry their own resource section.
void SetBuiltinResources(const BuiltinResource*, std::size_t) {}

}  // namespace zep::platform

namespace zep::platform::win32 {

namespace {

HMODULE Module(ModuleHandle module) {
  return module != 0 ? reinterpret_cast<HMODULE>(module) : ::GetModuleHandleA(nullptr);
}

}  // namespace

int Win32Resources::LoadText(ModuleHandle module, std::uint32_t id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  // Cleared first, so a missing string leaves an empty text along with the 0 result.
  buffer[0] = '\0';
  return ::LoadStringA(Module(module), id, buffer, size);
}

bool Win32Resources::LoadData(ModuleHandle module, const char* type, std::uint32_t id,
                              std::string* data) {
  HMODULE handle = Module(module);
  HRSRC found = ::FindResourceA(handle, MAKEINTRESOURCEA(id), type);
  if (found == nullptr) return false;
  HGLOBAL loaded = ::LoadResource(handle, found);
  if (loaded == nullptr) return false;
  const void* bytes = ::LockResource(loaded);
  const DWORD size = ::SizeofResource(handle, found);
  if (bytes == nullptr && size != 0) return false;
  // The bytes belong to the module, so they are copied out, and the loaded handle needs no
  // freeing. The failure returns above leave *data as it was.
  data->assign(static_cast<const char*>(bytes), size);
  return true;
}

}  // namespace zep::platform::win32
