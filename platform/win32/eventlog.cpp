/*
 * Writes event log entries through a source handle: OpenSource yields it, or 0 on failure, Report
 * uses it and CloseSource gives it up.
 */
#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

EventSource Win32EventLog::OpenSource(const char* machine, const char* source_name) {
  return reinterpret_cast<EventSource>(::RegisterEventSourceA(machine, source_name));
}

bool Win32EventLog::Report(EventSource source, std::uint16_t type, std::uint16_t category,
                           std::uint32_t event_id, const char* text) {
  // The call below announces one string, so a null text becomes an empty one.
  const char* strings[] = {text != nullptr ? text : ""};
  return ::ReportEventA(reinterpret_cast<HANDLE>(source), type, category, event_id, nullptr, 1, 0,
                        strings, nullptr) != FALSE;
}

bool Win32EventLog::CloseSource(EventSource source) {
  return ::DeregisterEventSource(reinterpret_cast<HANDLE>(source)) != FALSE;
}

}  // namespace zep::platform::win32
