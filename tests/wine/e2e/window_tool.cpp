// zep_wine_window: plays the outside programs of the end-to-end test.
//
//   zep_wine_window send <title> <message> <wparam> <lparam> <wait-ms>
//       Waits up to wait-ms for a top-level window with that title, sends it the
//       message (a registered message name, or a number) and prints the result as a
//       signed 32-bit number. Exit 3 when no such window appeared.
//   zep_wine_window boxes <caption> <log>
//       Until killed: every message box with that caption has its text appended to the
//       log, one line each, and is closed with OK, so that a failure cannot leave a
//       maintenance command waiting for a person.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zep_wine_window send <title> <message> <wparam> <lparam> <wait-ms>\n"
               "       zep_wine_window boxes <caption> <log>\n");
  return 2;
}

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

int Send(const char* title, const char* message, const char* wparam, const char* lparam,
         const char* wait_ms) {
  const DWORD deadline = ::GetTickCount() + std::strtoul(wait_ms, nullptr, 10);
  HWND window = nullptr;
  while ((window = ::FindWindowA(nullptr, title)) == nullptr) {
    if (static_cast<LONG>(::GetTickCount() - deadline) >= 0) {
      std::fprintf(stderr, "zep_wine_window: no window \"%s\"\n", title);
      return 3;
    }
    ::Sleep(100);
  }
  const UINT number = IsNumber(message) ? static_cast<UINT>(std::strtoul(message, nullptr, 10))
                                        : ::RegisterWindowMessageA(message);
  const LRESULT result =
      ::SendMessageA(window, number, static_cast<WPARAM>(std::strtoull(wparam, nullptr, 10)),
                     static_cast<LPARAM>(std::strtoll(lparam, nullptr, 10)));
  std::printf("%ld\n", static_cast<long>(static_cast<std::int32_t>(result)));
  return 0;
}

int Boxes(const char* caption, const char* log) {
  for (;;) {
    // Message boxes are dialogs of the system's dialog class.
    if (HWND box = ::FindWindowA("#32770", caption); box != nullptr) {
      char text[512] = {};
      ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the box's static text
      if (FILE* out = std::fopen(log, "a"); out != nullptr) {
        std::fprintf(out, "%s\n", text);
        std::fclose(out);
      }
      ::SendMessageA(box, WM_COMMAND, IDOK, 0);
    }
    ::Sleep(100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "send") == 0)
    return Send(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (argc == 4 && std::strcmp(argv[1], "boxes") == 0) return Boxes(argv[2], argv[3]);
  return Usage();
}
