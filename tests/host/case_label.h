// Table cases print as their label in test output. A test file brings this into the
// namespace of its cases with `using testing::PrintTo;`.
#pragma once

#include "platform/testing/case_label.h"

namespace zep::host::testing {

using platform::testing::PrintTo;

}  // namespace zep::host::testing
