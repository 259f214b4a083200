// A window manager for tests: real queues and windows (a manager of its own), with a
// record of the message boxes shown and of the messages posted, and a settable answer
// for message boxes instead of the text on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/window_manager.h"
#include "platform/window.h"

namespace zep::platform::testing {

class RecordingWindowManager : public WindowManager {
 public:
  struct MessageBox {
    std::string text;
    std::string caption;
    std::uint32_t type = 0;
  };
  struct Posted {
    WindowHandle window = 0;      // 0 for a thread message
    std::uint32_t thread_id = 0;  // PostToThread's target, else 0
    std::uint32_t message = 0;
    WParam wparam = 0;
    LParam lparam = 0;
  };

  std::uint32_t RegisterMessageName(const char* name) override;
  WindowHandle CreateHiddenWindow(const char* class_name, const char* title, std::uint32_t style,
                                  std::uint32_t ex_style, int x, int y, int width, int height,
                                  WindowProcedure* procedure) override;
  bool Destroy(WindowHandle window) override;
  LResult DefaultProcedure(WindowHandle window, std::uint32_t message, WParam wparam,
                           LParam lparam) override;
  WindowHandle FindByTitle(const char* class_name, const char* title) override;
  bool Post(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  LResult Send(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  void PostQuit(int exit_code) override;
  bool PostToThread(std::uint32_t thread_id, std::uint32_t message, WParam wparam,
                    LParam lparam) override;
  void EnsureQueue() override;
  int GetNext(Message* out) override;
  LResult Dispatch(const Message& message) override;
  int ShowMessageBox(const char* text, const char* caption, std::uint32_t type) override;

  // RegisterMessageName answers 0 (failure) from now on.
  void FailMessageRegistration();
  // CreateHiddenWindow answers 0 (failure) from now on.
  void FailWindowCreation();
  void set_message_box_answer(int answer);
  // Called (outside the lock) as each message box is shown, e.g. to look at what is
  // still open at that moment.
  void set_on_message_box(std::function<void(const MessageBox&)> hook);

  std::vector<MessageBox> message_boxes() const;
  std::vector<Posted> posted() const;
  std::vector<int> quit_codes() const;
  // The threads that asked for their queue, in order.
  std::vector<std::uint32_t> queue_threads() const;

 private:
  InProcessWindowManager real_;
  mutable std::mutex mutex_;
  std::vector<MessageBox> boxes_;
  std::function<void(const MessageBox&)> on_message_box_;
  std::vector<Posted> posted_;
  std::vector<int> quits_;
  std::vector<std::uint32_t> queue_threads_;
  int answer_ = kIdOk;
  bool fail_registration_ = false;
  bool fail_creation_ = false;
};

}  // namespace zep::platform::testing
