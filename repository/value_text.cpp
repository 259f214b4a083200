/*
 * Turns a value handle and its reported length into a std::string, through the library's copy call
 * or by reading the memory directly; both ways clamp the length first.
 */
#include "repository/value_text.h"

#include <cstring>
#include <vector>

namespace zep::repository {

namespace {

// Lengths beyond this are not believed; the copy is then cut short but stays safe.
constexpr std::int32_t kLongestText = 1 << 20;

std::int32_t Believable(std::int32_t length) {
  if (length < 0) return 0;
  return length > kLongestText ? kLongestText : length;
}

}  // namespace

std::string CopyValueText(const void* value, std::int32_t length, wv::Result* result) {
  // A length of 300 gives 301 bytes; the clamp runs first, so adding one cannot overflow.
  const std::int32_t size = Believable(length) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
  const wv::Result copied = wv::WvValueText(value, size, buffer.data());
  if (result != nullptr) *result = copied;
  // If the copy writes nothing, the zero fill makes this empty.
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

std::string ValueTextInPlace(const void* value, std::int32_t length) {
  if (value == nullptr) return {};
  const char* text = static_cast<const char*>(value);
  return std::string(text, strnlen(text, static_cast<std::size_t>(Believable(length))));
}

}  // namespace zep::repository
