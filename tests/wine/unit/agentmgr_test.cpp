// The stand-in agent manager's DLL as regsvr32 registers it: a copy of the library,
// away from where it was built, registers its own path.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// Beside the test program, in a folder of its own.
constexpr const char* kCopyFolder = "agentmgr-copy";
constexpr const char* kServerKey = "CLSID\\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}\\InprocServer32";

using Entry = HResult(ZEP_STDCALL*)();

// The registered file of the class, empty when there is none.
std::string RegisteredServer() {
  char data[1024] = {};
  DWORD size = sizeof data;
  if (::RegGetValueA(HKEY_CLASSES_ROOT, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS)
    return std::string();
  return data;
}

std::string ProgramFolder() {
  const std::string program = Win32Kernel().ModuleFileName();
  return program.substr(0, program.find_last_of('\\'));
}

TEST(AgentManagerDllTest, ServerRegistrationOfACopyNamesTheCopy) {
  const std::string copy = ProgramFolder() + "\\" + kCopyFolder + "\\AgentMgr.dll";
  HMODULE library = ::LoadLibraryA(copy.c_str());
  ASSERT_NE(library, nullptr) << "error " << ::GetLastError() << " loading " << copy;
  char loaded[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameA(library, loaded, MAX_PATH), 0u);
  const auto register_server = reinterpret_cast<Entry>(
      reinterpret_cast<void*>(::GetProcAddress(library, "DllRegisterServer")));
  const auto unregister_server = reinterpret_cast<Entry>(
      reinterpret_cast<void*>(::GetProcAddress(library, "DllUnregisterServer")));
  ASSERT_NE(register_server, nullptr);
  ASSERT_NE(unregister_server, nullptr);

  EXPECT_EQ(register_server(), kSOk);
  EXPECT_EQ(RegisteredServer(), loaded);
  EXPECT_NE(std::string(loaded).find(kCopyFolder), std::string::npos) << loaded;
  EXPECT_EQ(unregister_server(), kSOk);
  EXPECT_EQ(RegisteredServer(), "");
  ::FreeLibrary(library);
}

}  // namespace
}  // namespace zep::platform::win32
