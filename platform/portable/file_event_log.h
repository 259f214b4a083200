// The event log as a text file, one line per event:
//   <UTC time, ISO 8601> "<source>" <type> <category> <event id> <text>
// with the type as a word (information, warning, error, ...). So that every event stays
// on one line and reads back as it was reported, a backslash is written as \\, line
// breaks and tabs as \n, \r and \t, other control bytes as \xhh, and a quote in the
// source as \"; every other byte, and so every plain text, stands as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/eventlog.h"

namespace zep::platform::portable {

// One line of the file as it was reported.
struct EventLogEntry {
  std::string time;  // as written: ISO 8601, or empty when the clock could not be read
  std::string source;
  std::uint16_t type = 0;  // types without a word of their own are written and read as 0
  std::uint16_t category = 0;
  std::uint32_t event_id = 0;
  std::string text;

  bool operator==(const EventLogEntry&) const = default;
};

class FileEventLog : public EventLog {
 public:
  explicit FileEventLog(std::function<std::string()> path_source);

  // Only the local machine has a log (machine null or empty).
  EventSource OpenSource(const char* machine, const char* source_name) override;
  bool Report(EventSource source, std::uint16_t type, std::uint16_t category,
              std::uint32_t event_id, const char* text) override;
  bool CloseSource(EventSource source) override;

  // The line Report writes, for the given time (seconds since 1970, UTC).
  static std::string FormatLine(std::int64_t unix_time, const std::string& source,
                                std::uint16_t type, std::uint16_t category, std::uint32_t event_id,
                                const char* text);
  // The line of an entry, with its line break. The time must hold no blank or control byte.
  static std::string FormatEntry(const EventLogEntry& entry);
  // One line of the file without its line break; nothing when it is not a line this log
  // writes.
  static std::optional<EventLogEntry> ParseLine(std::string_view line);

 private:
  std::function<std::string()> path_source_;
  std::mutex mutex_;
  std::unordered_map<EventSource, std::string> sources_;
  EventSource next_ = 1;
};

}  // namespace zep::platform::portable
