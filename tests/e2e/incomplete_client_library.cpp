// A library by the client library's name that exports only its first operation, as a
// wrong or damaged copy would: the program must say which operation it lacks.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t ordinal_1(const char*,
                                                                         std::uint32_t* app,
                                                                         std::int32_t) {
  *app = 1;
  return 0;
}
