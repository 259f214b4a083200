/*
 * Combines single Registry calls into whole operations on a key named by its parent or root and a
 * path. Each function opens or creates its own key handle, works through it and closes it before
 * returning, so callers never hold one. The two that change the registry pass on the first Win32
 * error they meet, while the two that read reduce failure to false.
 */
#include "platform/portable/registry_tools.h"

#include <cstring>
#include <vector>

namespace zep::platform::portable {

Win32Error DeleteKeyTree(Registry& registry, RegKey parent, const std::string& name) {
  RegKey key = 0;
  if (const Win32Error e = registry.OpenKey(parent, name.c_str(), 0, kKeyAllAccess, &key)) return e;
  // Index 0 is asked for each time because deleting a child moves the next one into its place; a
  // rising index would skip keys. With children A and B, A goes first, then B answers at 0.
  for (;;) {
    char child[256];
    std::uint32_t chars = sizeof child;
    if (registry.EnumKey(key, 0, child, &chars) != kErrorSuccess) break;
    // A failure stops the walk, and children already deleted stay deleted.
    if (const Win32Error e = DeleteKeyTree(registry, key, child)) {
      registry.CloseKey(key);
      return e;
    }
  }
  registry.CloseKey(key);
  return registry.DeleteKey(parent, name.c_str());
}

Win32Error SetTextValue(Registry& registry, RegKey root, const std::string& key,
                        const std::string& name, const std::string& text) {
  RegKey k = 0;
  if (const Win32Error e = registry.CreateKey(root, key.c_str(), kKeyAllAccess, &k)) return e;
  // The size counts the terminator, so "abc" is stored as 4 bytes and an empty text as 1.
  const Win32Error e = registry.SetValue(k, name.empty() ? nullptr : name.c_str(), kRegSz,
                                         reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                         static_cast<std::uint32_t>(text.size() + 1));
  registry.CloseKey(k);
  return e;
}

bool ReadTextValue(Registry& registry, RegKey root, const std::string& key, const std::string& name,
                   std::string* text) {
  RegKey k = 0;
  if (registry.OpenKey(root, key.c_str(), 0, kKeyRead, &k) != kErrorSuccess) return false;
  const char* value_name = name.empty() ? nullptr : name.c_str();
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  bool ok = registry.QueryValue(k, value_name, &type, nullptr, &size) == kErrorSuccess &&
            (type == kRegSz || type == kRegExpandSz);
  if (ok) {
    // The extra zero byte ends the text even when the stored data has no terminator.
    std::vector<std::uint8_t> data(size + 1, 0);
    ok = registry.QueryValue(k, value_name, &type, data.data(), &size) == kErrorSuccess;
    if (ok) *text = reinterpret_cast<const char*>(data.data());
  }
  registry.CloseKey(k);
  return ok;
}

bool HasSubKeys(Registry& registry, RegKey root, const std::string& key) {
  RegKey k = 0;
  if (registry.OpenKey(root, key.c_str(), 0, kKeyRead, &k) != kErrorSuccess) return false;
  char name[256];
  std::uint32_t chars = sizeof name;
  const Win32Error e = registry.EnumKey(k, 0, name, &chars);
  registry.CloseKey(k);
  // Any other error counts as a sub-key: kErrorMoreData, for one, means a name exists but does not
  // fit.
  return e != kErrorNoMoreItems;
}

}  // namespace zep::platform::portable
