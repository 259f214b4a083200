#include "platform/testing/recording_window_manager.h"

namespace zep::platform::testing {

std::uint32_t RecordingWindowManager::RegisterMessageName(const char* name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The block ends the lock before forwarding; a failed registration leaves no trace in the real
    // manager.
    if (fail_registration_) return 0;
  }
  return real_.RegisterMessageName(name);
}

WindowHandle RecordingWindowManager::CreateHiddenWindow(const char* class_name, const char* title,
                                                        std::uint32_t style, std::uint32_t ex_style,
                                                        int x, int y, int width, int height,
                                                        WindowProcedure* procedure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_creation_) return 0;
  }
  return real_.CreateHiddenWindow(class_name, title, style, ex_style, x, y, width, height,
                                  procedure);
}

bool RecordingWindowManager::Destroy(WindowHandle window) { return real_.Destroy(window); }

LResult RecordingWindowManager::DefaultProcedure(WindowHandle window, std::uint32_t message,
                                                 WParam wparam, LParam lparam) {
  return real_.DefaultProcedure(window, message, wparam, lparam);
}

WindowHandle RecordingWindowManager::FindByTitle(const char* class_name, const char* title) {
  return real_.FindByTitle(class_name, title);
}

bool RecordingWindowManager::Post(WindowHandle window, std::uint32_t message, WParam wparam,
                                  LParam lparam) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before forwarding, so code that handles the message already finds it in posted().
    // The entry stays even if the real post then fails.
    posted_.push_back({window, 0, message, wparam, lparam});
  }
  return real_.Post(window, message, wparam, lparam);
}

LResult RecordingWindowManager::Send(WindowHandle window, std::uint32_t message, WParam wparam,
                                     LParam lparam) {
  // Sent messages are not added to posted_, which holds only what came through Post and
  // PostToThread.
  return real_.Send(window, message, wparam, lparam);
}

void RecordingWindowManager::PostQuit(int exit_code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quits_.push_back(exit_code);
  }
  real_.PostQuit(exit_code);
}

bool RecordingWindowManager::PostToThread(std::uint32_t thread_id, std::uint32_t message,
                                          WParam wparam, LParam lparam) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back({0, thread_id, message, wparam, lparam});
  }
  return real_.PostToThread(thread_id, message, wparam, lparam);
}

void RecordingWindowManager::EnsureQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notes the calling thread on each call, so a thread that asks twice appears twice.
    queue_threads_.push_back(OsThreadId());
  }
  real_.EnsureQueue();
}

// Taken without the mutex: a thread waiting here with it held would block Post on other threads,
// which must lock to record before it can deliver.
int RecordingWindowManager::GetNext(Message* out) { return real_.GetNext(out); }

LResult RecordingWindowManager::Dispatch(const Message& message) { return real_.Dispatch(message); }

int RecordingWindowManager::ShowMessageBox(const char* text, const char* caption,
                                           std::uint32_t type) {
  std::function<void(const MessageBox&)> hook;
  MessageBox box{text != nullptr ? text : "", caption != nullptr ? caption : "", type};
  int answer = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back(box);
    hook = on_message_box_;
    answer = answer_;
  }
  if (hook) hook(box);
  return answer;
}

void RecordingWindowManager::set_on_message_box(std::function<void(const MessageBox&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_message_box_ = std::move(hook);
}

void RecordingWindowManager::FailMessageRegistration() {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_registration_ = true;
}

void RecordingWindowManager::FailWindowCreation() {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_creation_ = true;
}

void RecordingWindowManager::set_message_box_answer(int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds for every later box until set again; answers are not queued.
  answer_ = answer;
}

std::vector<RecordingWindowManager::MessageBox> RecordingWindowManager::message_boxes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boxes_;
}

std::vector<RecordingWindowManager::Posted> RecordingWindowManager::posted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_;
}

std::vector<int> RecordingWindowManager::quit_codes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quits_;
}

std::vector<std::uint32_t> RecordingWindowManager::queue_threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_threads_;
}

}  // namespace zep::platform::testing
