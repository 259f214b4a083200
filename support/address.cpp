#include "support/address.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace zep::support {
namespace {

// Each part is converted from a 32-byte work buffer, so at most this many characters count.
constexpr std::size_t kMaxPartLength = 31;
// Parts beyond the fourth would be shifted past the top of the number; they are ignored.
constexpr int kMaxParts = 4;

bool IsAtoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi on a terminated part: leading white space, optional sign, decimal digits up to the
// first non-digit. Out-of-range values saturate at INT_MIN / INT_MAX, as the Windows C
// run time's atoi answers, instead of overflowing.
int ConvertPart(const char* part) {
  while (IsAtoiSpace(*part)) ++part;
  bool negative = false;
  if (*part == '+' || *part == '-') {
    negative = *part == '-';
    ++part;
  }
  long long value = 0;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (; *part >= '0' && *part <= '9'; ++part) {
    value = value * 10 + (*part - '0');
    if (value > limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

std::uint32_t AddressFromText(const char* text) {
  if (text == nullptr) return 0;
  std::uint32_t result = 0;
  const char* position = text;
  for (int index = 0; index < kMaxParts; ++index) {
    const char* dot = std::strchr(position, '.');
    const std::size_t length =
        dot != nullptr ? static_cast<std::size_t>(dot - position) : std::strlen(position);
    char part[kMaxPartLength + 1];
    const std::size_t copied = length < kMaxPartLength ? length : kMaxPartLength;
    std::memcpy(part, position, copied);
    part[copied] = '\0';
    // The part's bits as the two's-complement value: a negative part fills the bytes above.
    const auto value = static_cast<std::uint32_t>(ConvertPart(part));
    result |= value << (8 * index);
    if (dot == nullptr) break;
    position = dot + 1;
  }
  return result;
}

bool AddressToText(std::uint32_t number, char* buffer) {
  // Four parts of at most three digits and three dots: 15 characters and the terminator.
  (void)std::snprintf(buffer, 16, "%u.%u.%u.%u", number & 0xFFu, (number >> 8) & 0xFFu,
                      (number >> 16) & 0xFFu, (number >> 24) & 0xFFu);
  return true;
}

}  // namespace zep::support
