/*
 * Converts between code-page text and counted wide strings, with std::u16string as the step in
 * between.
 */
#include <string>

#include "platform/com.h"
#include "platform/kernel.h"

namespace zep::platform {

Bstr BstrFromAnsi(const std::string& text) {
  const std::u16string wide = AnsiToWide(text);
  return BstrAllocLen(reinterpret_cast<const OleChar*>(wide.data()),
                      static_cast<std::uint32_t>(wide.size()));
}

std::string BstrToAnsi(Bstr text) {
  if (text == nullptr) return std::string();
  const auto* chars = reinterpret_cast<const char16_t*>(text);
  // The stored length sets the end, so embedded nulls are passed on too.
  return WideToAnsi(std::u16string(chars, BstrLength(text)));
}

}  // namespace zep::platform
