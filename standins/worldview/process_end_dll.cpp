// The client library as a Windows DLL. Its detach runs at process end after every other
// thread of the process has been killed, wherever it was: a mutex the watching thread
// held stays locked and the thread can never be joined, so nothing may wait then. The
// library pins itself when it is loaded, so no FreeLibrary unloads it under a running
// watching thread either; the detach of the ending process therefore has nothing to do.
#include <windows.h>

#include "standins/worldview/embedded_library.h"

namespace zep::worldview {

void StopWatchingAtProcessEnd() {}

}  // namespace zep::worldview

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE pinned = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(instance), &pinned);
  }
  return TRUE;
}
