// Registry facility, with the Advapi32 semantics: every call answers a Win32 error code.
#pragma once

#include <cstdint>

#include "platform/abi.h"

namespace zep::platform {

using RegKey = std::uintptr_t;  // HKEY

inline constexpr RegKey kHkeyClassesRoot = 0x80000000u;
inline constexpr RegKey kHkeyCurrentUser = 0x80000001u;
inline constexpr RegKey kHkeyLocalMachine = 0x80000002u;
inline constexpr RegKey kHkeyUsers = 0x80000003u;

inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

class Registry {
 public:
  virtual ~Registry() = default;
  // RegConnectRegistryA: machine null or empty for the local machine.
  virtual Win32Error ConnectRegistry(const char* machine, RegKey root, RegKey* out) = 0;
  // RegOpenKeyExA.
  virtual Win32Error OpenKey(RegKey parent, const char* subkey, std::uint32_t options,
                             std::uint32_t access, RegKey* out) = 0;
  // RegCreateKeyExA (opens an existing key).
  virtual Win32Error CreateKey(RegKey parent, const char* subkey, std::uint32_t access,
                               RegKey* out) = 0;
  // RegCloseKey; closing a predefined root is a no-op success.
  virtual Win32Error CloseKey(RegKey key) = 0;
  // RegQueryValueExA: type and data may be null; *size in bytes, in/out. A buffer too
  // small answers kErrorMoreData with *size set to the size needed. Texts are stored
  // with their terminator.
  virtual Win32Error QueryValue(RegKey key, const char* name, std::uint32_t* type,
                                std::uint8_t* data, std::uint32_t* size) = 0;
  // RegEnumValueA: *name_chars in: buffer size in characters (terminator included);
  // out: characters written (without terminator). A name or data that does not fit
  // answers kErrorMoreData; past the last value kErrorNoMoreItems.
  virtual Win32Error EnumValue(RegKey key, std::uint32_t index, char* name,
                               std::uint32_t* name_chars, std::uint32_t* type, std::uint8_t* data,
                               std::uint32_t* data_size) = 0;
  // RegEnumKeyExA, with the same size rules as EnumValue.
  virtual Win32Error EnumKey(RegKey key, std::uint32_t index, char* name,
                             std::uint32_t* name_chars) = 0;
  // RegSetValueExA.
  virtual Win32Error SetValue(RegKey key, const char* name, std::uint32_t type,
                              const std::uint8_t* data, std::uint32_t size) = 0;
  // RegDeleteValueA: kErrorFileNotFound when missing.
  virtual Win32Error DeleteValue(RegKey key, const char* name) = 0;
  // RegDeleteKeyA: a key with sub-keys cannot be deleted (kErrorAccessDenied).
  virtual Win32Error DeleteKey(RegKey parent, const char* subkey) = 0;
};

}  // namespace zep::platform
