// Table cases print as their label in test output. Without a printer of its own a case
// prints as its raw bytes, pointers included, and the test names made from it change
// from build to build. A test file brings this into the namespace of its cases with
// `using zep::platform::testing::PrintTo;` (or the shorter name its namespace allows).
#pragma once

#include <concepts>
#include <ostream>
#include <string_view>

namespace zep::platform::testing {

template <class Case>
requires requires(const Case& c) {
  { c.label } -> std::convertible_to<std::string_view>;
}
void PrintTo(const Case& c, std::ostream* out) { *out << std::string_view(c.label); }

}  // namespace zep::platform::testing
