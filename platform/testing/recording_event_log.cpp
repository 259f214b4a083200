/*
 * Keeps sources in two parallel vectors, one of names and one of open flags, and hands out the
 * position plus one as the handle. Report and CloseSource check a handle against both before
 * acting, and the getters return copies taken under the mutex.
 */
#include "platform/testing/recording_event_log.h"

namespace zep::platform::testing {

EventSource RecordingEventLog::OpenSource(const char* /*machine*/, const char* source_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_open_ || source_name == nullptr) return 0;
  names_.push_back(source_name);
  open_.push_back(true);
  // The size after the push is the handle: the first source gets 1, so 0 can only mean failure.
  return names_.size();
}

bool RecordingEventLog::Report(EventSource source, std::uint16_t type, std::uint16_t category,
                               std::uint32_t event_id, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero is tested first because source - 1 would wrap around as an index.
  if (source == 0 || source > names_.size() || !open_[source - 1]) return false;
  events_.push_back({names_[source - 1], type, category, event_id, text != nullptr ? text : ""});
  return true;
}

bool RecordingEventLog::CloseSource(EventSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source == 0 || source > names_.size() || !open_[source - 1]) return false;
  // The entry stays in place, since erasing it would shift the names behind later handles.
  open_[source - 1] = false;
  return true;
}

void RecordingEventLog::FailOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_open_ = true;
}

std::vector<RecordingEventLog::Event> RecordingEventLog::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingEventLog::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const Event& e : events_) texts.push_back(e.text);
  return texts;
}

std::vector<std::string> RecordingEventLog::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

int RecordingEventLog::open_sources() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (bool o : open_) count += o ? 1 : 0;
  return count;
}

}  // namespace zep::platform::testing
