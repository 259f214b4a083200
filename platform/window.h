// Window manager: registered messages, hidden windows with a procedure, per-thread
// message queues, the message loop, message boxes. USER32 semantics.
#pragma once

#include <cstdint>
#include <string>

#include "platform/abi.h"

namespace zep::platform {

inline constexpr std::uint32_t kWsCaption = 0x00C00000;
inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr int kIdOk = 1;

struct Message {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

// What a window calls for each message; the window keeps a pointer, not ownership.
class WindowProcedure {
 public:
  virtual ~WindowProcedure() = default;
  virtual LResult HandleMessage(WindowHandle window, std::uint32_t message, WParam wparam,
                                LParam lparam) = 0;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // RegisterWindowMessageA: 0 on failure, else a number in 0xC000..0xFFFF.
  virtual std::uint32_t RegisterMessageName(const char* name) = 0;
  // RegisterClass (default settings) if needed, then CreateWindowExA with no parent and
  // no menu. The window belongs to the calling thread. 0 on failure.
  virtual WindowHandle CreateHiddenWindow(const char* class_name, const char* title,
                                          std::uint32_t style, std::uint32_t ex_style, int x, int y,
                                          int width, int height, WindowProcedure* procedure) = 0;
  // DestroyWindow: the procedure is not called again afterwards.
  virtual bool Destroy(WindowHandle window) = 0;
  // DefWindowProcA.
  virtual LResult DefaultProcedure(WindowHandle window, std::uint32_t message, WParam wparam,
                                   LParam lparam) = 0;
  // FindWindowA by class (may be null) and title.
  virtual WindowHandle FindByTitle(const char* class_name, const char* title) = 0;
  virtual bool Post(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) = 0;
  // From the owning thread the procedure runs at once; from another thread the call
  // blocks until the owning thread's loop has run the procedure.
  virtual LResult Send(WindowHandle window, std::uint32_t message, WParam wparam,
                       LParam lparam) = 0;
  virtual void PostQuit(int exit_code) = 0;
  // PostThreadMessageA. A thread's own queue is made for a post to itself.
  virtual bool PostToThread(std::uint32_t thread_id, std::uint32_t message, WParam wparam,
                            LParam lparam) = 0;
  // Gives the calling thread its message queue if it has none yet, so that what other
  // threads post to it from now on is kept. Under Win32 a thread has a queue only once
  // it has called the window manager; the portable queues are made on demand, so there
  // it has nothing to do.
  virtual void EnsureQueue() {}
  // GetMessageA with no filter: >0 a message, 0 WM_QUIT, -1 error.
  virtual int GetNext(Message* out) = 0;
  virtual LResult Dispatch(const Message& message) = 0;
  // MessageBoxA with no owner; answers the button pressed (kIdOk).
  virtual int ShowMessageBox(const char* text, const char* caption, std::uint32_t type) = 0;
};

}  // namespace zep::platform
