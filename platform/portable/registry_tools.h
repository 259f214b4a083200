// Small compound registry operations the portable facilities share.
#pragma once

#include <string>

#include "platform/registry.h"

namespace zep::platform::portable {

// Removes a key with everything below it (DeleteKey removes only keys without sub-keys).
Win32Error DeleteKeyTree(Registry& registry, RegKey parent, const std::string& name);
// Creates the key if needed and sets a REG_SZ value (name empty: the default value).
Win32Error SetTextValue(Registry& registry, RegKey root, const std::string& key,
                        const std::string& name, const std::string& text);
// A text value up to its first NUL; false when missing or not text.
bool ReadTextValue(Registry& registry, RegKey root, const std::string& key, const std::string& name,
                   std::string* text);
// Whether the key has any sub-key (false when it does not exist).
bool HasSubKeys(Registry& registry, RegKey root, const std::string& key);

}  // namespace zep::platform::portable
