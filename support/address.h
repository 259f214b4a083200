// Conversion between the dotted text of an IPv4 address and the address number that
// travels in launch messages and "Launch_WParam": the first part of the text is the
// lowest byte.
#pragma once

#include <cstdint>

namespace zep::support {

// A null or empty text gives 0.
std::uint32_t AddressFromText(const char* text);
// Writes "a.b.c.d" into buffer (at least 16 bytes); always true.
bool AddressToText(std::uint32_t number, char* buffer);

}  // namespace zep::support
