// Dynamic libraries bound by ordinal: LoadLibraryA / GetProcAddress(MAKEINTRESOURCE) /
// FreeLibrary. Where libraries are shared objects, "X.dll" names "libX.so", looked for
// beside the executable first, and ordinal N is the exported symbol "ordinal_N".
#pragma once

#include <cstdint>

#include "platform/abi.h"

namespace zep::platform {

using LibraryHandle = std::uintptr_t;

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // 0 on failure, with the reason in *error (kErrorFileNotFound, ...).
  virtual LibraryHandle Load(const char* name, Win32Error* error) = 0;
  // Null when the library exports no such ordinal.
  virtual void* ProcByOrdinal(LibraryHandle library, std::uint16_t ordinal) = 0;
  virtual void Free(LibraryHandle library) = 0;
};

}  // namespace zep::platform
