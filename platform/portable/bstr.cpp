// Counted wide strings laid out as SysAllocString lays them out: a 32-bit byte length
// just before the characters, and a terminator after them.
#include <cstdlib>
#include <cstring>

#include "platform/com.h"

namespace zep::platform {

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t* PrefixOf(Bstr text) {
  return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

}  // namespace

Bstr BstrAllocLen(const OleChar* text, std::uint32_t length) {
  // The byte length must fit the 32-bit prefix.
  if (length > (0xFFFFFFFFu - kPrefix - sizeof(OleChar)) / sizeof(OleChar)) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OleChar);
  auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OleChar)));
  if (block == nullptr) return nullptr;
  const std::uint32_t byte_length = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &byte_length, kPrefix);
  auto* chars = reinterpret_cast<OleChar*>(block + kPrefix);
  if (text != nullptr)
    std::memcpy(chars, text, bytes);
  else
    std::memset(chars, 0, bytes);
  chars[length] = 0;
  return chars;
}

Bstr BstrAlloc(const OleChar* text) {
  if (text == nullptr) return nullptr;
  std::uint32_t length = 0;
  while (text[length] != 0) ++length;
  return BstrAllocLen(text, length);
}

void BstrFree(Bstr text) {
  if (text == nullptr) return;
  std::free(PrefixOf(text));
}

std::uint32_t BstrLength(Bstr text) {
  if (text == nullptr) return 0;
  std::uint32_t byte_length = 0;
  std::memcpy(&byte_length, PrefixOf(text), kPrefix);
  return byte_length / sizeof(OleChar);
}

}  // namespace zep::platform
