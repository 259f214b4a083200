#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

namespace {

HWND Hwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

// Every window of ours has this procedure; the WindowProcedure object rides in
// GWLP_USERDATA, set from the creation parameter at WM_NCCREATE. Messages before
// that one (WM_GETMINMAXINFO) and after Destroy cleared it go to DefWindowProcA.
LRESULT CALLBACK Trampoline(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lparam);
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* procedure = reinterpret_cast<WindowProcedure*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (procedure == nullptr) return ::DefWindowProcA(window, message, wparam, lparam);
  return procedure->HandleMessage(reinterpret_cast<WindowHandle>(window), message, wparam, lparam);
}

bool EnsureClass(const char* class_name, HINSTANCE instance) {
  WNDCLASSA existing{};
  if (::GetClassInfoA(instance, class_name, &existing)) return existing.lpfnWndProc == Trampoline;
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = Trampoline;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name;
  if (::RegisterClassA(&window_class) != 0) return true;
  // Another thread may have registered it in between.
  return ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

std::uint32_t Win32Windows::RegisterMessageName(const char* name) {
  return ::RegisterWindowMessageA(name);
}

WindowHandle Win32Windows::CreateHiddenWindow(const char* class_name, const char* title,
                                              std::uint32_t style, std::uint32_t ex_style, int x,
                                              int y, int width, int height,
                                              WindowProcedure* procedure) {
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  if (class_name == nullptr || !EnsureClass(class_name, instance)) return 0;
  HWND window = ::CreateWindowExA(ex_style, class_name, title, style, x, y, width, height, nullptr,
                                  nullptr, instance, procedure);
  return reinterpret_cast<WindowHandle>(window);
}

bool Win32Windows::Destroy(WindowHandle window) {
  // Detach first: the messages of the destruction itself must not reach an object
  // that may be half torn down.
  if (::IsWindow(Hwnd(window))) ::SetWindowLongPtrA(Hwnd(window), GWLP_USERDATA, 0);
  return ::DestroyWindow(Hwnd(window)) != FALSE;
}

LResult Win32Windows::DefaultProcedure(WindowHandle window, std::uint32_t message, WParam wparam,
                                       LParam lparam) {
  return ::DefWindowProcA(Hwnd(window), message, wparam, lparam);
}

WindowHandle Win32Windows::FindByTitle(const char* class_name, const char* title) {
  return reinterpret_cast<WindowHandle>(::FindWindowA(class_name, title));
}

bool Win32Windows::Post(WindowHandle window, std::uint32_t message, WParam wparam, LParam lparam) {
  return ::PostMessageA(Hwnd(window), message, wparam, lparam) != FALSE;
}

LResult Win32Windows::Send(WindowHandle window, std::uint32_t message, WParam wparam,
                           LParam lparam) {
  return ::SendMessageA(Hwnd(window), message, wparam, lparam);
}

void Win32Windows::PostQuit(int exit_code) { ::PostQuitMessage(exit_code); }

bool Win32Windows::PostToThread(std::uint32_t thread_id, std::uint32_t message, WParam wparam,
                                LParam lparam) {
  if (::PostThreadMessageA(thread_id, message, wparam, lparam)) return true;
  // A thread that has not called the window manager yet has no queue, and the post
  // fails. The caller's own queue can be made here; only after that failure, since the
  // peek that makes it would also run the messages other threads send to a thread that
  // has one.
  if (thread_id != ::GetCurrentThreadId()) return false;
  EnsureQueue();
  return ::PostThreadMessageA(thread_id, message, wparam, lparam) != FALSE;
}

void Win32Windows::EnsureQueue() {
  // The documented way to make the queue: any window-manager call would, this one
  // removes nothing.
  MSG msg{};
  ::PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

int Win32Windows::GetNext(Message* out) {
  MSG msg{};
  const BOOL result = ::GetMessageA(&msg, nullptr, 0, 0);
  if (result != -1 && out != nullptr) {
    out->window = reinterpret_cast<WindowHandle>(msg.hwnd);
    out->message = msg.message;
    out->wparam = msg.wParam;
    out->lparam = msg.lParam;
  }
  return result;
}

LResult Win32Windows::Dispatch(const Message& message) {
  MSG msg{};
  msg.hwnd = Hwnd(message.window);
  msg.message = message.message;
  msg.wParam = message.wparam;
  msg.lParam = message.lparam;
  msg.time = ::GetMessageTime();
  return ::DispatchMessageA(&msg);
}

int Win32Windows::ShowMessageBox(const char* text, const char* caption, std::uint32_t type) {
  return ::MessageBoxA(nullptr, text, caption, type);
}

}  // namespace zep::platform::win32
