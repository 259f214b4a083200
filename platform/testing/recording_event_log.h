// An event log for tests: records every source opened and every event reported.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/eventlog.h"

namespace zep::platform::testing {

class RecordingEventLog : public EventLog {
 public:
  struct Event {
    std::string source;  // the name the source was opened with
    std::uint16_t type = 0;
    std::uint16_t category = 0;
    std::uint32_t event_id = 0;
    std::string text;
  };

  EventSource OpenSource(const char* machine, const char* source_name) override;
  bool Report(EventSource source, std::uint16_t type, std::uint16_t category,
              std::uint32_t event_id, const char* text) override;
  bool CloseSource(EventSource source) override;

  // OpenSource answers 0 from now on.
  void FailOpen();
  std::vector<Event> events() const;
  // The texts of the events, in order.
  std::vector<std::string> texts() const;
  std::vector<std::string> opened() const;
  // Sources opened and not closed.
  int open_sources() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;  // by source handle - 1
  std::vector<bool> open_;
  std::vector<Event> events_;
  bool fail_open_ = false;
};

}  // namespace zep::platform::testing
