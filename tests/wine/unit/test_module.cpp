// A module that exports two functions by ordinal only.
#include <cstdint>

#include "platform/abi.h"

extern "C" {
std::int32_t ZEP_STDCALL ZepTestSeven(std::int32_t x) { return x + 7; }
std::int32_t ZEP_STDCALL ZepTestFortySeven(std::int32_t x) { return x + 47; }
}
