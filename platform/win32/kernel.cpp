#include <mbstring.h>
#include <windows.h>

#include <cstdio>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {

void Win32Kernel::Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

std::uint32_t Win32Kernel::CurrentThreadId() { return ::GetCurrentThreadId(); }

std::string Win32Kernel::CommandLine() {
  const char* line = ::GetCommandLineA();
  return line != nullptr ? line : "";
}

std::string Win32Kernel::ModuleFileName() {
  // MAX_PATH is the buffer the registration has always used; a longer path is cut
  // there, as GetModuleFileNameA does.
  char path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, length < MAX_PATH ? length : MAX_PATH - 1);
}

bool Win32Kernel::AppendToFile(const std::string& path, const std::string& text) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of what it points at; a
  // link found at the path is refused rather than written to.
  HANDLE file =
      ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ok = false;
  }
  const char* next = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, next, chunk, &written, nullptr) || written == 0) {
      ok = false;
      break;
    }
    next += written;
    left -= written;
  }
  ::CloseHandle(file);
  return ok;
}

}  // namespace zep::platform::win32

namespace zep::platform {

namespace {

// The longest path the wide file functions take; no module path is longer.
constexpr std::size_t kLongestPath = 32768;

}  // namespace

std::string ModulePathOf(const void* address) {
  HMODULE module = nullptr;
  // The module is only named, not held: its reference count stays as it is.
  if (address == nullptr || !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<const char*>(address), &module))
    return std::string();
  // A path cut at the buffer would name another file: the buffer grows until it fits.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= kLongestPath) return std::string();
    path.resize(path.size() * 2);
  }
}

void EndProcess(int exit_code) {
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(exit_code));
}

const char* NextChar(const char* p) {
  if (p == nullptr) return nullptr;
  return ::CharNextA(p);
}

int CompareNoCase(const char* a, const char* b) {
  return ::lstrcmpiA(a != nullptr ? a : "", b != nullptr ? b : "");
}

int MultibyteCompareNoCase(const char* a, const char* b) {
  return ::_mbsicmp(reinterpret_cast<const unsigned char*>(a != nullptr ? a : ""),
                    reinterpret_cast<const unsigned char*>(b != nullptr ? b : ""));
}

std::u16string AnsiToWide(const std::string& text) {
  if (text.empty()) return std::u16string();
  const int length = static_cast<int>(text.size());
  const int chars = ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (chars <= 0) return std::u16string();
  std::u16string wide(static_cast<std::size_t>(chars), u'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(wide.data()),
                        chars);
  return wide;
}

std::string WideToAnsi(const std::u16string& text) {
  if (text.empty()) return std::string();
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int bytes = ::WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string ansi(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide, length, ansi.data(), bytes, nullptr, nullptr);
  return ansi;
}

}  // namespace zep::platform
