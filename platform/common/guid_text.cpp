#include <cstdio>

#include "platform/com.h"

namespace zep::platform {

std::string GuidToString(const Guid& guid) {
  char text[39];
  // Fits: always 38 characters and the terminator.
  (void)std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                      guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                      guid.Data4[6], guid.Data4[7]);
  return text;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos].
bool ReadHex(const std::string& text, std::size_t pos, int digits, std::uint32_t* out) {
  std::uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    // The caller must have checked that pos + digits lies within the text.
    const int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 0x1F. Eight digits
    // fill the 32 bits exactly.
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  *out = value;
  return true;
}

}  // namespace

// Accepts the braced form only, as CLSIDFromString does; either letter case.
bool GuidFromString(const std::string& text, Guid* out) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  // Parsing goes into a local, so *out is left untouched on failure.
  Guid guid{};
  std::uint32_t value = 0;
  if (!ReadHex(text, 1, 8, &value)) return false;
  guid.Data1 = value;
  if (!ReadHex(text, 10, 4, &value)) return false;
  guid.Data2 = static_cast<std::uint16_t>(value);
  if (!ReadHex(text, 15, 4, &value)) return false;
  guid.Data3 = static_cast<std::uint16_t>(value);
  // The uneven step from 22 to 25 skips the hyphen at 24.
  static constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, &value)) return false;
    guid.Data4[i] = static_cast<std::uint8_t>(value);
  }
  *out = guid;
  return true;
}

bool SameGuid(const Guid& a, const Guid& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

}  // namespace zep::platform
