// The ANSI code page of this platform is Latin-1: every byte is one character, and
// its wide form is the code point of the same value.
#include "platform/kernel.h"
#include "platform/portable/latin1.h"

namespace zep::platform {

namespace {

using portable::FoldCase;

int CompareFolded(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
  const auto* y = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
  for (;; ++x, ++y) {
    const unsigned char cx = FoldCase(*x);
    const unsigned char cy = FoldCase(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

}  // namespace

const char* NextChar(const char* p) {
  if (p == nullptr || *p == '\0') return p;
  return p + 1;
}

// Ordinal comparison after folding case; the linguistic weights of lstrcmpi (which
// only matter for ordering, never for equality of ASCII option names) are not modelled.
int CompareNoCase(const char* a, const char* b) { return CompareFolded(a, b); }

int MultibyteCompareNoCase(const char* a, const char* b) { return CompareFolded(a, b); }

std::u16string AnsiToWide(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (char c : text) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

std::string WideToAnsi(const std::u16string& text) {
  std::string ansi;
  ansi.reserve(text.size());
  // Characters outside the code page become '?', the default character of Windows.
  for (char16_t c : text) ansi += c <= 0xFF ? static_cast<char>(c) : '?';
  return ansi;
}

}  // namespace zep::platform
