// One trace line for a repository step that was given up, with the library's code.
#pragma once

#include "repository/wv_library.h"

namespace zep::repository {

// Writes "<what> (code N)"; `subject`, when given, follows `what` after ": ".
void TraceFailure(const char* what, wv::Result code, const char* subject = nullptr);

}  // namespace zep::repository
