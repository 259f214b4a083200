#include "platform/portable/file_event_log.h"

#include <charconv>
#include <ctime>

#include "platform/portable/portable.h"

namespace zep::platform::portable {

namespace {

struct TypeWord {
  std::uint16_t type;
  std::string_view word;
};

constexpr TypeWord kTypeWords[] = {
    {0x0000, "success"},       {0x0001, "error"},
    {0x0002, "warning"},       {kEventlogInformationType, "information"},
    {0x0008, "audit-success"}, {0x0010, "audit-failure"},
};

std::string_view TypeName(std::uint16_t type) {
  for (const TypeWord& entry : kTypeWords)
    if (entry.type == type) return entry.word;
  return "success";  // EVENTLOG_SUCCESS is 0
}

std::optional<std::uint16_t> TypeOf(std::string_view word) {
  for (const TypeWord& entry : kTypeWords)
    if (entry.word == word) return entry.type;
  return std::nullopt;
}

constexpr char kHex[] = "0123456789abcdef";

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The bytes written as \xhh: the control bytes without a letter of their own.
bool WrittenInHex(unsigned char byte) {
  return IsControl(byte) && byte != '\n' && byte != '\r' && byte != '\t';
}

// A quote needs escaping only inside the quoted source; the text runs to the line's end.
void AppendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else if (WrittenInHex(byte)) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes escaped text off the front of `in`: the source up to its closing quote, or the
// text to the end. Refuses whatever AppendEscaped would not have written, so that a line
// read back writes again as the same line.
bool TakeEscaped(std::string_view& in, bool quoted, std::string* out) {
  std::size_t at = 0;
  while (at < in.size()) {
    const char c = in[at++];
    if (quoted && c == '"') {
      in.remove_prefix(at);
      return true;
    }
    if (IsControl(static_cast<unsigned char>(c))) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (at == in.size()) return false;
    const char escape = in[at++];
    if (escape == '\\') {
      *out += '\\';
    } else if (escape == 'n') {
      *out += '\n';
    } else if (escape == 'r') {
      *out += '\r';
    } else if (escape == 't') {
      *out += '\t';
    } else if (escape == '"' && quoted) {
      *out += '"';
    } else if (escape == 'x' && at + 2 <= in.size()) {
      const int high = HexDigit(in[at]);
      const int low = HexDigit(in[at + 1]);
      if (high < 0 || low < 0) return false;
      const auto byte = static_cast<unsigned char>(high << 4 | low);
      if (!WrittenInHex(byte)) return false;
      *out += static_cast<char>(byte);
      at += 2;
    } else {
      return false;
    }
  }
  if (quoted) return false;
  in.remove_prefix(at);
  return true;
}

// A decimal number as std::to_string writes it (no sign, no leading zero), then a blank.
template <typename Number>
bool TakeNumber(std::string_view& in, Number* number) {
  const std::size_t blank = in.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  if (in[0] == '0' && blank > 1) return false;
  const char* end = in.data() + blank;
  const auto [stop, error] = std::from_chars(in.data(), end, *number);
  if (error != std::errc() || stop != end) return false;
  in.remove_prefix(blank + 1);
  return true;
}

}  // namespace

FileEventLog::FileEventLog(std::function<std::string()> path_source)
    : path_source_(std::move(path_source)) {}

EventSource FileEventLog::OpenSource(const char* machine, const char* source_name) {
  if (machine != nullptr && *machine != '\0') return 0;
  if (source_name == nullptr || *source_name == '\0') return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const EventSource source = next_++;
  sources_[source] = source_name;
  return source;
}

std::string FileEventLog::FormatLine(std::int64_t unix_time, const std::string& source,
                                     std::uint16_t type, std::uint16_t category,
                                     std::uint32_t event_id, const char* text) {
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char when[32];
  if (std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) when[0] = '\0';
  return FormatEntry({when, source, type, category, event_id, text != nullptr ? text : ""});
}

std::string FileEventLog::FormatEntry(const EventLogEntry& entry) {
  std::string line = entry.time + " \"";
  AppendEscaped(line, entry.source, true);
  line += "\" ";
  line += TypeName(entry.type);
  line += " " + std::to_string(entry.category) + " " + std::to_string(entry.event_id) + " ";
  AppendEscaped(line, entry.text, false);
  line += '\n';
  return line;
}

std::optional<EventLogEntry> FileEventLog::ParseLine(std::string_view line) {
  EventLogEntry entry;
  const std::size_t time_end = line.find(' ');
  if (time_end == std::string_view::npos) return std::nullopt;
  entry.time = line.substr(0, time_end);
  for (const char c : entry.time)
    if (IsControl(static_cast<unsigned char>(c))) return std::nullopt;
  line.remove_prefix(time_end + 1);

  if (line.empty() || line[0] != '"') return std::nullopt;
  line.remove_prefix(1);
  if (!TakeEscaped(line, true, &entry.source)) return std::nullopt;
  if (line.empty() || line[0] != ' ') return std::nullopt;
  line.remove_prefix(1);

  const std::size_t type_end = line.find(' ');
  if (type_end == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint16_t> type = TypeOf(line.substr(0, type_end));
  if (!type) return std::nullopt;
  entry.type = *type;
  line.remove_prefix(type_end + 1);

  if (!TakeNumber(line, &entry.category) || !TakeNumber(line, &entry.event_id)) return std::nullopt;
  if (!TakeEscaped(line, false, &entry.text)) return std::nullopt;
  return entry;
}

bool FileEventLog::Report(EventSource source, std::uint16_t type, std::uint16_t category,
                          std::uint32_t event_id, const char* text) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sources_.find(source);
    if (it == sources_.end()) return false;
    name = it->second;
  }
  const std::string line = FormatLine(static_cast<std::int64_t>(std::time(nullptr)), name, type,
                                      category, event_id, text);
  PortableKernel files;
  return files.AppendToFile(path_source_(), line);
}

bool FileEventLog::CloseSource(EventSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.erase(source) == 1;
}

}  // namespace zep::platform::portable
