// Resources of a module: string table entries and typed binary resources
// (the registration script is type "REGISTRY").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zep::platform {

using ModuleHandle = std::uintptr_t;  // HINSTANCE

class Resources {
 public:
  virtual ~Resources() = default;
  // LoadStringA: copies at most size - 1 characters and a terminator; answers the
  // number of characters copied, 0 when there is no such string.
  virtual int LoadText(ModuleHandle module, std::uint32_t id, char* buffer, int size) = 0;
  // FindResource / LoadResource / SizeofResource: the resource's bytes.
  virtual bool LoadData(ModuleHandle module, const char* type, std::uint32_t id,
                        std::string* data) = 0;
};

// Resources compiled into the program as a table, for targets whose executables carry
// no resource section. Where the module has real resources (Windows) they are used and
// the table is ignored. String-table entries use the type "STRING".
//
// The type library (type "TYPELIB", id 1) is, in the table, a text of lines
// "<key> <value>" (or "<key>=<value>"); blank lines and lines starting with '#' are
// skipped, unknown keys ignored:
//   libid       {8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}   (required)
//   version     1.0                                      (major.minor, required)
//   lcid        0x409                                    (hex with 0x, or decimal; 0 if absent)
//   name        ZEPTNGAGENTLib
//   helpstring  ZEPTNGAgent 1.0 Type Library
//   flags       0                                        (LIBFLAG bits; 0 if absent)
struct BuiltinResource {
  const char* type;
  std::uint32_t id;
  const char* data;
  std::size_t size;
};
void SetBuiltinResources(const BuiltinResource* table, std::size_t count);

}  // namespace zep::platform
