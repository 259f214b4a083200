#include "support/trace.h"

#include <string>

#include "platform/env.h"

namespace zep::support {

void TraceLine(const char* text) {
  // Opened, written and closed per line; the kernel's append refuses a symbolic link
  // planted at the trace path, so the trace cannot be redirected onto another file.
  std::string line = text != nullptr ? text : "";
  line += '\n';
  platform::Env::Current().kernel->AppendToFile(platform::TraceFilePath(), line);
}

}  // namespace zep::support
