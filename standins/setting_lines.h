// The one syntax of the stand-ins' settings files: one setting a line, "name value" or
// "name = value", "#" starting a comment, blanks around everything ignored.
#pragma once

#include <string_view>

namespace zep::standins {

inline std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

enum class SettingLine { kEmpty, kSetting, kMalformed };

// Splits one line (without its end) into name and value; the value runs to the comment.
// A line with only a name has an empty value, for settings that take none.
inline SettingLine SplitSettingLine(std::string_view line, std::string_view* name,
                                    std::string_view* value) {
  if (std::size_t hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  line = TrimBlanks(line);
  if (line.empty()) return SettingLine::kEmpty;
  std::size_t end = 0;
  while (end < line.size()) {
    char c = line[end];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      break;
    ++end;
  }
  *name = line.substr(0, end);
  std::string_view rest = line.substr(end);
  // The name ends at a blank or "=", not in the middle of a word.
  if (end == 0 || (!rest.empty() && rest.front() != '=' && TrimBlanks(rest) == rest))
    return SettingLine::kMalformed;
  rest = TrimBlanks(rest);
  if (!rest.empty() && rest.front() == '=') {
    rest = TrimBlanks(rest.substr(1));
    if (rest.empty()) return SettingLine::kMalformed;
  }
  *value = rest;
  return SettingLine::kSetting;
}

}  // namespace zep::standins
