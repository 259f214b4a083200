// What every fuzz target shares: the libFuzzer entry point and the property check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zep::fuzz {

// A violated property ends the process, so the replay fails and libFuzzer keeps the input.
[[noreturn]] inline void PropertyFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zep::fuzz

#define ZEP_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::zep::fuzz::PropertyFailed(#condition, __FILE__, __LINE__))
