#include "support/trace.h"

#include <string>

#include "platform/env.h"

namespace zep::support {

void TraceLine(const char* text) {
  // Opened, written and closed per line; the kernel's append refuses a symbolic link
  // planted at the trace path, so the trace cannot be redirected onto another file.
  // Every newline, the texts' own included, as the platform's text files end a line.
  const std::string written = std::string(text != nullptr ? text : "") + '\n';
  const char* line_break = platform::TextLineBreak();
  std::string line;
  for (const char c : written) {
    if (c == '\n')
      line += line_break;
    else
      line += c;
  }
  platform::Env::Current().kernel->AppendToFile(platform::TraceFilePath(), line);
}

}  // namespace zep::support
