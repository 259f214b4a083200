// Line-oriented text files of the stand-in (servers list, knobs): whitespace-separated
// fields, '#' starts a comment, blank lines carry nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zep::agentmgr {

// Calls `line` with the 1-based line number and the fields of every line that has any.
void ForEachFieldLine(std::string_view text,
                      const std::function<void(int, const std::vector<std::string_view>&)>& line);

// A 32-bit number: decimal with an optional sign, or 0x followed by up to eight hex
// digits taken as the bit pattern. The whole field must be the number.
bool ParseInt32(std::string_view field, std::int32_t* out);

// The whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* content);

}  // namespace zep::agentmgr
