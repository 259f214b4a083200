/*
 * Passes registry calls through to the ANSI Win32 functions, converting RegKey to HKEY and back.
 * Failures come back as the function's own return code, not through GetLastError. The calls that
 * open a key write *out only on success, and that key is later given back through CloseKey.
 */
#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

namespace {

HKEY Key(RegKey key) { return reinterpret_cast<HKEY>(key); }
RegKey Handle(HKEY key) { return reinterpret_cast<RegKey>(key); }

bool IsPredefined(RegKey key) { return key >= kHkeyClassesRoot && key <= 0x80000006u; }

}  // namespace

Win32Error Win32Registry::ConnectRegistry(const char* machine, RegKey root, RegKey* out) {
  HKEY result = nullptr;
  // An empty machine name means the local machine, just as null does.
  const LONG rc = RegConnectRegistryA(machine != nullptr && *machine != '\0' ? machine : nullptr,
                                      Key(root), &result);
  if (rc == ERROR_SUCCESS) *out = Handle(result);
  return static_cast<Win32Error>(rc);
}

Win32Error Win32Registry::OpenKey(RegKey parent, const char* subkey, std::uint32_t options,
                                  std::uint32_t access, RegKey* out) {
  HKEY result = nullptr;
  const LONG rc = RegOpenKeyExA(Key(parent), subkey, options, access, &result);
  if (rc == ERROR_SUCCESS) *out = Handle(result);
  return static_cast<Win32Error>(rc);
}

Win32Error Win32Registry::CreateKey(RegKey parent, const char* subkey, std::uint32_t access,
                                    RegKey* out) {
  HKEY result = nullptr;
  // A key that already exists is opened instead; with no disposition requested, the caller can't
  // tell which of the two happened.
  const LONG rc = RegCreateKeyExA(Key(parent), subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                  nullptr, &result, nullptr);
  if (rc == ERROR_SUCCESS) *out = Handle(result);
  return static_cast<Win32Error>(rc);
}

Win32Error Win32Registry::CloseKey(RegKey key) {
  // Closing a predefined root answers success without calling RegCloseKey, so a caller may close a
  // key without knowing whether it is a root or one it opened.
  if (IsPredefined(key)) return kErrorSuccess;
  return static_cast<Win32Error>(RegCloseKey(Key(key)));
}

Win32Error Win32Registry::QueryValue(RegKey key, const char* name, std::uint32_t* type,
                                     std::uint8_t* data, std::uint32_t* size) {
  DWORD value_type = 0;
  DWORD value_size = size != nullptr ? *size : 0;
  const LONG rc = RegQueryValueExA(Key(key), name, nullptr, &value_type, data,
                                   size != nullptr ? &value_size : nullptr);
  // Written back on failure too: with a 4-byte buffer and a 10-byte value the code is
  // ERROR_MORE_DATA and *size becomes 10, the size to retry with.
  if (type != nullptr) *type = value_type;
  if (size != nullptr) *size = value_size;
  return static_cast<Win32Error>(rc);
}

Win32Error Win32Registry::EnumValue(RegKey key, std::uint32_t index, char* name,
                                    std::uint32_t* name_chars, std::uint32_t* type,
                                    std::uint8_t* data, std::uint32_t* data_size) {
  // The count includes the terminator going in but not coming out: a 256-character buffer and the
  // name "Path" give 4. It must be set again before the next index, or that name may not fit.
  DWORD chars = name_chars != nullptr ? *name_chars : 0;
  DWORD value_type = 0;
  DWORD value_size = data_size != nullptr ? *data_size : 0;
  const LONG rc = RegEnumValueA(Key(key), index, name, &chars, nullptr, &value_type, data,
                                data_size != nullptr ? &value_size : nullptr);
  if (name_chars != nullptr) *name_chars = chars;
  if (type != nullptr) *type = value_type;
  if (data_size != nullptr) *data_size = value_size;
  return static_cast<Win32Error>(rc);
}

Win32Error Win32Registry::EnumKey(RegKey key, std::uint32_t index, char* name,
                                  std::uint32_t* name_chars) {
  DWORD chars = name_chars != nullptr ? *name_chars : 0;
  // The index runs from 0; past the last subkey the code is ERROR_NO_MORE_ITEMS.
  const LONG rc = RegEnumKeyExA(Key(key), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
  if (name_chars != nullptr) *name_chars = chars;
  return static_cast<Win32Error>(rc);
}

Win32Error Win32Registry::SetValue(RegKey key, const char* name, std::uint32_t type,
                                   const std::uint8_t* data, std::uint32_t size) {
  // For string types, size has to count the terminating null as well.
  return static_cast<Win32Error>(RegSetValueExA(Key(key), name, 0, type, data, size));
}

Win32Error Win32Registry::DeleteValue(RegKey key, const char* name) {
  return static_cast<Win32Error>(RegDeleteValueA(Key(key), name));
}

Win32Error Win32Registry::DeleteKey(RegKey parent, const char* subkey) {
  // RegDeleteKeyA refuses a key that still has subkeys, so a tree has to be removed from its
  // leaves up.
  return static_cast<Win32Error>(RegDeleteKeyA(Key(parent), subkey));
}

}  // namespace zep::platform::win32
