// The plain-text trace file: each call appends the text and a newline.
#pragma once

namespace zep::support {

// A line that cannot be written is dropped.
void TraceLine(const char* text);

}  // namespace zep::support
