#include "platform/portable/file_event_log.h"

#include <ctime>

#include "platform/portable/portable.h"

namespace zep::platform::portable {

namespace {

const char* TypeName(std::uint16_t type) {
  switch (type) {
    case 0x0001:
      return "error";
    case 0x0002:
      return "warning";
    case kEventlogInformationType:
      return "information";
    case 0x0008:
      return "audit-success";
    case 0x0010:
      return "audit-failure";
    default:
      return "success";  // EVENTLOG_SUCCESS is 0
  }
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
  std::string line = std::string(when) + " \"" + source + "\" " + TypeName(type) + " " +
                     std::to_string(category) + " " + std::to_string(event_id) + " ";
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    if (*p == '\n')
      line += "\\n";
    else if (*p == '\r')
      line += "\\r";
    else
      line += *p;
  }
  line += '\n';
  return line;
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
