// Kernel facility: the process's own identity, file appends and uuids.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// Built beside the test program for the library tests.
constexpr const char* kTestModule = "zep_win32_test_module.dll";

// GetTempPathA ends its answer with a backslash, so the folder name is joined on directly. The
// result of the creation is ignored because the folder usually exists from an earlier call; it is
// left in place afterwards.
std::string TempFolder() {
  char path[MAX_PATH] = {};
  ::GetTempPathA(MAX_PATH, path);
  std::string folder = std::string(path) + "zeptng-kernel-test";
  ::CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

// Binary mode keeps carriage returns and zero bytes as they are, so callers can compare exact
// contents. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(KernelTest, ModulePathAndCommandLineNameTheRunningProgram) {
  Win32Kernel kernel;
  const std::string path = kernel.ModuleFileName();
  // Longer than a bare drive root such as C:\, which also makes path[1] below a valid index.
  ASSERT_GT(path.size(), 3u);
  EXPECT_EQ(path[1], ':') << path;  // a full path with its drive
  EXPECT_NE(::GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << path;
  EXPECT_NE(kernel.CommandLine().find("zep_win32_platform_tests"), std::string::npos)
      << kernel.CommandLine();
  EXPECT_EQ(kernel.CurrentThreadId(), ::GetCurrentThreadId());
}

TEST(ModulePathTest, NamesTheModuleThatHoldsTheAddressAndLeavesItsReferenceCount) {
  Win32Kernel kernel;
  Win32Libraries libraries;
  Win32Error error = 0;
  const LibraryHandle library = libraries.Load(kTestModule, &error);
  ASSERT_NE(library, 0u) << "error " << error;
  char library_path[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameA(reinterpret_cast<HMODULE>(library), library_path, MAX_PATH), 0u);
  // Static, so that it lies in the program's own image and not on the stack.
  static const int in_the_program = 0;
  const auto on_the_heap = std::make_unique<int>(0);
  struct Case {
    const char* label;
    const void* address;
    std::string path;
  };
  // An address inside a loaded module gives that module's path; one that belongs to no module,
  // such as the heap or null, gives an empty string.
  const Case cases[] = {
      {"program data", &in_the_program, kernel.ModuleFileName()},
      {"library code", libraries.ProcByOrdinal(library, 7), library_path},
      {"heap", on_the_heap.get(), ""},
      {"null", nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ModulePathOf(c.address), c.path) << c.label;
  // Named, not held: the one free unloads the library.
  libraries.Free(library);
  // One load and one free bring the count back to zero. Had ModulePathOf kept a reference, the
  // module would still be found here.
  EXPECT_EQ(::GetModuleHandleA(kTestModule), nullptr);
}

class AppendTest : public ::testing::Test {
 protected:
  // The file carries the running test's name, so tests do not share one, and it is deleted first
  // so that the first append has to create it.
  void SetUp() override {
    folder_ = TempFolder();
    file_ =
        folder_ + "\\" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    ::DeleteFileA(file_.c_str());
  }
  void TearDown() override { ::DeleteFileA(file_.c_str()); }

  Win32Kernel kernel_;
  std::string folder_;
  std::string file_;
};

TEST_F(AppendTest, TextIsAppendedToANewOrExistingFile) {
  ASSERT_TRUE(kernel_.AppendToFile(file_, "RVT successfully started\n"));
  ASSERT_TRUE(kernel_.AppendToFile(file_, "\n"));
  // The explicit length of 3 is needed because the embedded zero byte would otherwise end the
  // literal after the a.
  ASSERT_TRUE(kernel_.AppendToFile(file_, std::string("a\0b", 3)));
  // 25 bytes of the first line, 1 for the bare newline and 3 for the last piece make 29. A newline
  // that grew into CR LF on the way would break the match.
  EXPECT_EQ(ReadFile(file_), std::string("RVT successfully started\n\na\0b", 29));
}

TEST_F(AppendTest, UnwritablePlacesAnswerFalse) {
  // A folder in place of a file, a file whose parent folder does not exist, and no path at all.
  for (const std::string& path :
       {folder_, folder_ + "\\missing-folder\\ZEPTrace.txt", std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(kernel_.AppendToFile(path, "x"));
  }
}

TEST_F(AppendTest, LinkAtTheFinalComponentIsNotFollowed) {
  const std::string target = folder_ + "\\target.txt";
  const std::string link = folder_ + "\\link.txt";
  ::DeleteFileA(link.c_str());
  { std::ofstream(target, std::ios::binary) << "kept"; }
  // Wine answers success without making a link; only a link that exists shows anything.
  const bool made = ::CreateSymbolicLinkA(link.c_str(), target.c_str(), 0) != FALSE;
  // GetFileAttributesA describes the link itself and not its target, so the reparse flag tells a
  // real link from a plain file.
  const DWORD attributes = ::GetFileAttributesA(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    ::DeleteFileA(target.c_str());
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  // The answer is not checked; what counts is that the target's contents stay as they were.
  kernel_.AppendToFile(link, "written through the link");
  EXPECT_EQ(ReadFile(target), "kept");
  ::DeleteFileA(link.c_str());
  ::DeleteFileA(target.c_str());
}

// The program's last step: its output reaches the file although nothing flushed it, the
// exit code is the one given, and a thread still running is simply stopped; nothing
// registered to run at exit runs, so no static object is destroyed behind that thread.
TEST(EndProcessDeathTest, FlushesTheOutputAndEndsWithTheCodeTearingNothingDown) {
  const std::string path = TempFolder() + "\\end-process-stdout.txt";
  ::DeleteFileA(path.c_str());
  // The block runs in a child process, since EndProcess would end the test program itself. The 64
  // KB buffer is far larger than the text, so nothing reaches the file until EndProcess flushes
  // it. The parent reads the file afterwards, and text from the exit handler would show up there.
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::abort();
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        std::atexit([] { std::fputs(" and torn down", stdout); });
        std::thread([] {
          // Never returns, so the thread is certain to be running still when the process ends.
          for (;;) ::Sleep(1);
        }).detach();
        std::fputs("written before the end", stdout);
        EndProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(ReadFile(path), "written before the end");
  ::DeleteFileA(path.c_str());
}

// The machine folder's registry value, set or removed for one test.
class MachineFolderTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a test's folder value does not stay behind to redirect
  // later tests.
  void TearDown() override { ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kMachineFolderKey); }

  // The stored size counts the terminator, so an empty text is written as one byte. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  static void SetFolderValue(const char* text) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMachineFolderKey, 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExA(key, kMachineFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(std::strlen(text) + 1));
    ::RegCloseKey(key);
  }
};

TEST_F(MachineFolderTest, RegistryValueNamesTheFolderElseProgramData) {
  char data[MAX_PATH] = {};
  ASSERT_GT(::GetEnvironmentVariableA("ProgramData", data, MAX_PATH), 0u);
  // What MachineFolder must answer whenever the registry names no folder.
  const std::string fallback = std::string(data) + "\\ZEPTNG";
  struct Case {
    const char* value;  // null: no value at all
    std::string expected;
  };
  const Case cases[] = {
      {"Z:\\work\\machine", "Z:\\work\\machine"},
      {"", fallback},  // an empty value names nothing
      {nullptr, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(none)" : c.value);
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kMachineFolderKey);
    // The key was deleted just before, so a null case runs with no key at all and not with the
    // value of the case before it.
    if (c.value != nullptr) SetFolderValue(c.value);
    EXPECT_EQ(MachineFolder(), c.expected);
  }
  EXPECT_EQ(TraceFilePath(), "c:\\temp\\ZEPTrace.txt");
}

TEST(UuidTest, EveryCallGivesAFreshRandomUuid) {
  Win32Uuids uuids;
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::uint8_t bytes[16] = {};
    const std::int32_t status = uuids.Create(bytes);
    // The local-only status still delivers a uuid, one promised to be unique on this machine only,
    // so it counts as success.
    EXPECT_TRUE(status == kRpcSOk || status == kRpcSUuidLocalOnlyStatus) << status;
    // The version is the high half of the third field, which is stored low byte first and so has
    // its high byte at index 7: 0x4A >> 4 is 4.
    EXPECT_EQ(bytes[7] >> 4, 4) << "version 4";
    // The top two bits must be 10, which allows 0x80 to 0xBF: 0x9F & 0xC0 is 0x80.
    EXPECT_EQ(bytes[8] & 0xC0, 0x80) << "RFC 4122 variant";
    seen.insert(std::string(reinterpret_cast<char*>(bytes), 16));
  }
  // A set drops duplicates, so a repeated uuid would leave fewer than 16.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace zep::platform::win32
