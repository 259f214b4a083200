// Reading and seeding the registry of a test through the platform interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace zep::host::testing {

// "A\\B\\C" relative to a root.
inline bool KeyExists(platform::RegKey root, const std::string& path) {
  auto& registry = *platform::Env::Current().registry;
  platform::RegKey key = 0;
  if (registry.OpenKey(root, path.c_str(), 0, platform::kKeyRead, &key) != platform::kErrorSuccess)
    return false;
  registry.CloseKey(key);
  return true;
}

// The text of a REG_SZ value ("" names the default value); nothing when the key or
// the value is missing or not a text.
inline std::optional<std::string> TextValue(platform::RegKey root, const std::string& path,
                                            const std::string& name) {
  auto& registry = *platform::Env::Current().registry;
  platform::RegKey key = 0;
  if (registry.OpenKey(root, path.c_str(), 0, platform::kKeyRead, &key) != platform::kErrorSuccess)
    return std::nullopt;
  std::vector<std::uint8_t> data(4096);
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  std::uint32_t type = 0;
  const auto error = registry.QueryValue(key, name.c_str(), &type, data.data(), &size);
  registry.CloseKey(key);
  if (error != platform::kErrorSuccess || type != platform::kRegSz || size == 0)
    return std::nullopt;
  // Stored with the terminator.
  if (data[size - 1] != 0) return std::string("<no terminator>");
  return std::string(reinterpret_cast<const char*>(data.data()), size - 1);
}

inline void SetTextValue(platform::RegKey root, const std::string& path, const std::string& name,
                         const std::string& text) {
  auto& registry = *platform::Env::Current().registry;
  platform::RegKey key = 0;
  if (registry.CreateKey(root, path.c_str(), platform::kKeyAllAccess, &key) !=
      platform::kErrorSuccess)
    return;
  registry.SetValue(key, name.c_str(), platform::kRegSz,
                    reinterpret_cast<const std::uint8_t*>(text.c_str()),
                    static_cast<std::uint32_t>(text.size() + 1));
  registry.CloseKey(key);
}

}  // namespace zep::host::testing
