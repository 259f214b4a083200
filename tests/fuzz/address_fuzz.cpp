// Dotted address text: no read beyond the text, the number's text fits 16 bytes and reads
// back as the same number, and any text converts as the independent reading below says.
#include <cstring>
#include <memory>
#include <string>

#include "support/address.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// The conversion read off its description: at most four parts split at '.', each the atoi
// of its first 31 characters (saturated to int), OR-ed in at 8-bit steps.
std::uint32_t Expected(const std::string& text) {
  std::uint32_t result = 0;
  std::size_t start = 0;
  for (int index = 0; index < 4; ++index) {
    const std::size_t dot = text.find('.', start);
    const std::string part = text.substr(
        start,
        std::min<std::size_t>(dot == std::string::npos ? std::string::npos : dot - start, 31));
    std::size_t i = 0;
    while (i < part.size() && std::strchr(" \t\n\v\f\r", part[i]) != nullptr) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
    long long value = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
      value = value * 10 + (part[i] - '0');
      if (value > 2147483648LL) value = 2147483648LL;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) value = 2147483647LL;
    result |= static_cast<std::uint32_t>(static_cast<int>(value)) << (8 * index);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text up to the first NUL, in a buffer of exactly its size.
  std::string text(zep::fuzz::AsText(data, size));
  text.resize(std::strlen(text.c_str()));
  const auto exact = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(exact.get(), text.c_str(), text.size() + 1);
  const std::uint32_t number = zep::support::AddressFromText(exact.get());
  ZEP_FUZZ_CHECK(number == Expected(text));

  // Back to text in a buffer of the documented minimum, and read again.
  const auto buffer = std::make_unique<char[]>(16);
  ZEP_FUZZ_CHECK(zep::support::AddressToText(number, buffer.get()));
  ZEP_FUZZ_CHECK(std::memchr(buffer.get(), '\0', 16) != nullptr);
  ZEP_FUZZ_CHECK(zep::support::AddressFromText(buffer.get()) == number);
  return 0;
}
