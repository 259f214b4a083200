// The option scanner of the command line: every position it yields stands right behind a
// delimiter inside the text, in order, one for each delimiter; and a position matches an
// option name exactly when the rest of the line is that name in any letter case.
#include <cstring>
#include <memory>
#include <string>

#include "host/command_line.h"
#include "platform/kernel.h"
#include "platform/portable/latin1.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(zep::fuzz::AsText(data, size));
  line.resize(std::strlen(line.c_str()));
  // In a buffer of exactly its size, so a read past the terminator is caught.
  const auto exact = std::make_unique<char[]>(line.size() + 1);
  std::memcpy(exact.get(), line.c_str(), line.size() + 1);
  const char* text = exact.get();
  const char* end = text + line.size();
  const char* delimiters = zep::host::kOptionDelimiters;

  std::size_t found = 0;
  const char* previous = text;
  for (const char* rest = zep::host::FindNextOption(text, delimiters); rest != nullptr;
       rest = zep::host::FindNextOption(rest, delimiters)) {
    ZEP_FUZZ_CHECK(rest > previous && rest <= end);
    ZEP_FUZZ_CHECK(std::strchr(delimiters, rest[-1]) != nullptr);
    // No delimiter was stepped over.
    for (const char* p = previous; p < rest - 1; ++p)
      ZEP_FUZZ_CHECK(std::strchr(delimiters, *p) == nullptr);
    previous = rest;
    ++found;
    for (const char* name : {"UnregServer", "RegServer", "Service", "Config", "Uninstall"}) {
      const bool same = zep::platform::portable::SameTextNoCase(rest, name);
      ZEP_FUZZ_CHECK((zep::platform::CompareNoCase(rest, name) == 0) == same);
    }
  }
  std::size_t delimiters_in_line = 0;
  for (char c : line) delimiters_in_line += c == '-' || c == '/';
  ZEP_FUZZ_CHECK(found == delimiters_in_line);
  ZEP_FUZZ_CHECK(zep::host::FindNextOption(nullptr, delimiters) == nullptr);
  return 0;
}
