// Table cases print as their label in test output. A test file brings this into the
// namespace of its cases with `using testing::PrintTo;`.
#pragma once

#include <concepts>
#include <ostream>

namespace zep::host::testing {

template <class Case>
requires requires(const Case& c) {
  { c.label } -> std::convertible_to<const char*>;
}
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

}  // namespace zep::host::testing
