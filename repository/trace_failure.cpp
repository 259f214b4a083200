#include "repository/trace_failure.h"

#include <string>

#include "support/trace.h"

namespace zep::repository {

void TraceFailure(const char* what, wv::Result code, const char* subject) {
  std::string line = what;
  if (subject != nullptr) {
    line += ": ";
    line += subject;
  }
  line += " (code " + std::to_string(code) + ")\n";
  support::TraceLine(line.c_str());
}

}  // namespace zep::repository
