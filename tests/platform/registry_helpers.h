// Reading and writing registry values in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace zep::platform::testing {

using Bytes = std::vector<std::uint8_t>;

// A text as the registry stores it, with its terminator.
inline Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

struct Read {
  Win32Error error = 0;
  std::uint32_t type = 0;
  Bytes data;
};

inline Read ReadValue(Registry& reg, RegKey root, const std::string& key, const char* name) {
  Read r;
  RegKey k = 0;
  r.error = reg.OpenKey(root, key.c_str(), 0, kKeyRead, &k);
  if (r.error != 0) return r;
  std::uint32_t size = 0;
  r.error = reg.QueryValue(k, name, &r.type, nullptr, &size);
  if (r.error == 0) {
    r.data.resize(size);
    r.error = reg.QueryValue(k, name, &r.type, r.data.data(), &size);
  }
  reg.CloseKey(k);
  return r;
}

}  // namespace zep::platform::testing
