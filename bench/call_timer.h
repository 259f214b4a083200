// A table of the client library's entry points that forwards every call to another table
// and records how long each one took, so that a run can report its longest single call.
#pragma once

#include <cstdint>

#include "repository/wv_library.h"

namespace zep::bench {

struct CallTimes {
  std::int64_t calls = 0;
  double p999_ms = 0;  // the 99.9th percentile, as the upper bound of its histogram bucket
  double max_ms = 0;
};

// The timing table in front of `inner`; bind it with wv::Bind for the calls to be timed.
const wv::Library* TimedLibrary(const wv::Library* inner);
void ResetCallTimes();
CallTimes TakeCallTimes();

}  // namespace zep::bench
