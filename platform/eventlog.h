// Event log: RegisterEventSourceA / ReportEventA / DeregisterEventSource.
#pragma once

#include <cstdint>
#include <string>

namespace zep::platform {

using EventSource = std::uintptr_t;  // 0: no source
inline constexpr std::uint16_t kEventlogErrorType = 1;
inline constexpr std::uint16_t kEventlogInformationType = 4;

class EventLog {
 public:
  virtual ~EventLog() = default;
  // machine null for the local machine.
  virtual EventSource OpenSource(const char* machine, const char* source_name) = 0;
  // One event with a single insertion string, no user SID, no raw data.
  virtual bool Report(EventSource source, std::uint16_t type, std::uint16_t category,
                      std::uint32_t event_id, const char* text) = 0;
  virtual bool CloseSource(EventSource source) = 0;
};

}  // namespace zep::platform
