// The event log as a text file, one line per event:
//   <UTC time, ISO 8601> "<source>" <type> <category> <event id> <text>
// with the type as a word (information, warning, error, ...) and line breaks in the
// text written as \n so that every event stays on one line.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/eventlog.h"

namespace zep::platform::portable {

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

 private:
  std::function<std::string()> path_source_;
  std::mutex mutex_;
  std::unordered_map<EventSource, std::string> sources_;
  EventSource next_ = 1;
};

}  // namespace zep::platform::portable
