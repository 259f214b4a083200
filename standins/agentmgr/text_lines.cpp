/*
 * Splits small text files into lines and fields, converts number fields and loads whole files.
 * ForEachFieldLine hands out views into the caller's text, not copies, so that text must outlive
 * any use of the fields. ParseInt32 and ReadWholeFile report failure by answering false.
 */
#include "standins/agentmgr/text_lines.h"

#include <charconv>
#include <fstream>
#include <iterator>

namespace zep::agentmgr {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void ForEachFieldLine(std::string_view text,
                      const std::function<void(int, const std::vector<std::string_view>&)>& line) {
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    std::string_view body = text.substr(start, end - start);
    // A '#' ends the line even inside a field: "a 1 2#x" yields the fields a, 1 and 2.
    if (const std::size_t hash = body.find('#'); hash != std::string_view::npos)
      body = body.substr(0, hash);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < body.size()) {
      while (i < body.size() && IsBlank(body[i])) ++i;
      const std::size_t field_start = i;
      while (i < body.size() && !IsBlank(body[i])) ++i;
      // Trailing blanks leave i equal to field_start, which would otherwise add an empty field.
      if (i > field_start) fields.push_back(body.substr(field_start, i - field_start));
    }
    if (!fields.empty()) line(number, fields);
    // Steps over the newline. For a last line without one, end is text.size(), so start lands past
    // it and the loop ends.
    start = end + 1;
  }
}

bool ParseInt32(std::string_view field, std::int32_t* out) {
  if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    // Parsed as unsigned so that patterns above the signed range fit: 0xFFFFFFFF becomes -1, while
    // 0x100000000 is out of range and fails.
    std::uint32_t bits = 0;
    const char* first = field.data() + 2;
    const char* last = field.data() + field.size();
    const auto [end, error] = std::from_chars(first, last, bits, 16);
    if (error != std::errc() || end != last) return false;
    *out = static_cast<std::int32_t>(bits);
    return true;
  }
  // from_chars takes no leading '+'.
  if (!field.empty() && field[0] == '+') {
    field.remove_prefix(1);
    // Without this test "+-5" would pass as -5 once the plus is gone.
    if (!field.empty() && field[0] == '-') return false;
  }
  std::int32_t value = 0;
  const char* last = field.data() + field.size();
  const auto [end, error] = std::from_chars(field.data(), last, value, 10);
  // The end != last part rejects leftovers such as "12a". On failure *out keeps its value.
  if (field.empty() || error != std::errc() || end != last) return false;
  *out = value;
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace zep::agentmgr
