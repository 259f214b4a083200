#include <cstdint>
#include <string>

#include "platform/security.h"

namespace zep::platform {

namespace {

// A run of decimal digits from `at` up to the next '-' or the end, at most `limit`.
bool DecimalPart(const std::string& text, std::size_t* at, std::uint64_t limit) {
  std::size_t i = *at;
  std::uint64_t value = 0;
  while (i < text.size() && text[i] != '-') {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > limit) return false;
    ++i;
  }
  if (i == *at) return false;
  *at = i;
  return true;
}

// The identifier authority: decimal up to 48 bits, or 0x and up to 12 hex digits.
bool AuthorityPart(const std::string& text, std::size_t* at) {
  constexpr std::uint64_t kLargest = (std::uint64_t{1} << 48) - 1;
  if (text.compare(*at, 2, "0x") != 0 && text.compare(*at, 2, "0X") != 0)
    return DecimalPart(text, at, kLargest);
  std::size_t i = *at + 2;
  const std::size_t first = i;
  while (i < text.size() && text[i] != '-') {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex || i - first == 12) return false;
    ++i;
  }
  if (i == first) return false;
  *at = i;
  return true;
}

}  // namespace

bool IsSidText(const std::string& text) {
  if (text.rfind("S-1-", 0) != 0) return false;
  std::size_t at = 4;
  if (!AuthorityPart(text, &at)) return false;
  int sub_authorities = 0;
  while (at < text.size()) {
    ++at;  // the '-'
    if (++sub_authorities > kSidMaxSubAuthorities) return false;
    if (!DecimalPart(text, &at, 0xFFFFFFFFu)) return false;
  }
  return true;
}

}  // namespace zep::platform
