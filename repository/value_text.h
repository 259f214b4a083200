// Copying text values out of the library, sized from the length the library reports
// rather than from a fixed buffer, so a text longer than the expected 256 characters
// is read whole and never overruns anything.
#pragma once

#include <cstdint>
#include <string>

#include "repository/wv_api.h"

namespace zep::repository {

// Copies the text `value` with WvValueText into a buffer of length + 1 bytes and
// answers it up to its terminator; *result (when given) receives the copy's code.
std::string CopyValueText(const void* value, std::int32_t length, wv::Result* result);

// The text a value handle points at (the library's own copy, NUL-terminated), read
// directly without WvValueText and never beyond `length` characters.
std::string ValueTextInPlace(const void* value, std::int32_t length);

}  // namespace zep::repository
