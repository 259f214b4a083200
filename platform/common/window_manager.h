// Windows and message queues inside one process, in plain C++ (the portable target's
// window manager, and the engine of the test doubles on every target). Each thread gets a queue on
// first use (or when a message is posted to its id before that); windows belong to the thread that
// created them and their procedures run only on that thread.
#pragma once

#include <memory>

#include "platform/window.h"

namespace zep::platform {

// The calling thread's operating-system id (non-zero, fits 32 bits), the same number
// Kernel::CurrentThreadId gives; the queues are keyed by it.
std::uint32_t OsThreadId();

}  // namespace zep::platform

namespace zep::platform {

class InProcessWindowManager : public WindowManager {
 public:
  InProcessWindowManager();
  ~InProcessWindowManager() override;
  InProcessWindowManager(const InProcessWindowManager&) = delete;
  InProcessWindowManager& operator=(const InProcessWindowManager&) = delete;

  std::uint32_t RegisterMessageName(const char* name) override;
  WindowHandle CreateHiddenWindow(const char* class_name, const char* title, std::uint32_t style,
                                  std::uint32_t ex_style, int x, int y, int width, int height,
                                  WindowProcedure* procedure) override;
  // Only the owning thread may destroy a window (as with DestroyWindow).
  bool Destroy(WindowHandle window) override;
  LResult DefaultProcedure(WindowHandle window, std::uint32_t message, WParam wparam,
                           LParam lparam) override;
  // Class and title compare without regard to letter case; the first window created wins.
  WindowHandle FindByTitle(const char* class_name, const char* title) override;
  // Window 0 posts to the calling thread's queue.
  bool Post(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  // While it waits, the sending thread runs messages other threads send to it, so two
  // threads sending to each other do not deadlock.
  LResult Send(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) override;
  void PostQuit(int exit_code) override;
  bool PostToThread(std::uint32_t thread_id, std::uint32_t message, WParam wparam,
                    LParam lparam) override;
  // Runs messages sent from other threads, then answers posted messages in order; the
  // quit request of PostQuit comes after the posted messages.
  int GetNext(Message* out) override;
  LResult Dispatch(const Message& message) override;
  // Writes "caption: text" to standard error and answers kIdOk.
  int ShowMessageBox(const char* text, const char* caption, std::uint32_t type) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zep::platform
