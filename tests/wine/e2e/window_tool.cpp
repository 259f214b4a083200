// zep_wine_window: plays the outside programs of the end-to-end test.
//
//   zep_wine_window send <title> <message> <wparam> <lparam> <wait-ms>
//       Waits up to wait-ms for a top-level window with that title, sends it the
//       message (a registered message name, or a number) and prints the result as a
//       signed 32-bit number. Exit 3 when no such window appeared.
//   zep_wine_window stop <service> <after-start-ms> <wait-ms>
//       after-start-ms >= 0: starts the service and sends the stop that many ms later;
//       -1: only sends the stop. A stop refused while the service is still starting is
//       sent again. Waits up to wait-ms for the stopped state and prints how long the
//       stop took (ms) and the states seen. Exit 1 when it did not stop in time.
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
               "       zep_wine_window stop <service> <after-start-ms> <wait-ms>\n"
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

int Stop(const char* name, long after_start_ms, long wait_ms) {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager != nullptr
                          ? ::OpenServiceA(manager, name, SERVICE_START | SERVICE_STOP |
                                                              SERVICE_QUERY_STATUS)
                          : nullptr;
  if (service == nullptr) {
    std::fprintf(stderr, "zep_wine_window: cannot open %s (%lu)\n", name, ::GetLastError());
    return 2;
  }
  if (after_start_ms >= 0) {
    if (!::StartServiceA(service, 0, nullptr)) {
      std::fprintf(stderr, "zep_wine_window: start failed (%lu)\n", ::GetLastError());
      return 2;
    }
    ::Sleep(static_cast<DWORD>(after_start_ms));
  }
  const DWORD begin = ::GetTickCount();
  std::string states;
  DWORD last = 0;
  bool sent = false;
  for (;;) {
    SERVICE_STATUS status{};
    if (!sent) {
      if (::ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        sent = true;
      } else if (::GetLastError() == ERROR_SERVICE_NOT_ACTIVE) {
        sent = true;  // stopped already
      }
    }
    if (::QueryServiceStatus(service, &status) && status.dwCurrentState != last) {
      last = status.dwCurrentState;
      states += " " + std::to_string(last);
    }
    const DWORD elapsed = ::GetTickCount() - begin;
    if (last == SERVICE_STOPPED) {
      std::printf("%lu ms,%s\n", static_cast<unsigned long>(elapsed), states.c_str());
      return 0;
    }
    if (static_cast<long>(elapsed) >= wait_ms) {
      std::printf("not stopped after %lu ms,%s\n", static_cast<unsigned long>(elapsed),
                  states.c_str());
      return 1;
    }
    ::Sleep(10);
  }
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
  if (argc == 5 && std::strcmp(argv[1], "stop") == 0)
    return Stop(argv[2], std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
  return Usage();
}
