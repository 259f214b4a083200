// Libraries as shared objects: "X.dll" is "libX.so", looked for beside the running
// executable first, then where the dynamic loader looks; ordinal N is the exported
// symbol "ordinal_N".
#pragma once

#include <string>

#include "platform/library.h"

namespace zep::platform::portable {

// "CAWVAPI.dll" -> "libCAWVAPI.so"; a folder in front is kept.
std::string SharedObjectName(const std::string& library_name);

class SharedObjectLoader : public LibraryLoader {
 public:
  // kErrorModNotFound when no candidate exists; ERROR_BAD_EXE_FORMAT (193) when one
  // exists but cannot be loaded.
  LibraryHandle Load(const char* name, Win32Error* error) override;
  void* ProcByOrdinal(LibraryHandle library, std::uint16_t ordinal) override;
  void Free(LibraryHandle library) override;
};

}  // namespace zep::platform::portable
