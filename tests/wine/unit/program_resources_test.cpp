// What the program file itself carries for the system's tools: the event log's message
// table, without which the event viewer shows "the description cannot be found" instead
// of the service's texts, and the version resource the file properties show.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

namespace {

// The program as Wine names it: the build's Unix path on the Z: drive.
std::string ProgramPath() {
  std::string path = std::string("Z:") + ZEP_PROGRAM_PATH;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

struct ModuleFree {
  void operator()(HMODULE module) const { ::FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

class ProgramResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.reset(::LoadLibraryExA(ProgramPath().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_NE(program_, nullptr) << ProgramPath() << ": error " << ::GetLastError();
  }

  // The text the event viewer shows for an event `id` with the one insertion string.
  std::string EventText(DWORD id, const char* insertion) {
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insertion)};
    char text[512] = {};
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                         program_.get(), id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                         sizeof text, reinterpret_cast<va_list*>(args));
    if (n == 0)
      return "<no message " + std::to_string(id) + ": error " + std::to_string(::GetLastError()) +
             ">";
    return std::string(text, n);
  }

  Module program_;
};

TEST_F(ProgramResourcesTest, EventZeroShowsTheServiceText) {
  // The service reports every event with identifier 0, whatever its type.
  for (const char* text :
       {"Service started", "Service stopped", "Handler not installed", "Bad service request"})
    EXPECT_EQ(EventText(0, text), std::string(text) + "\r\n");
}

TEST_F(ProgramResourcesTest, VersionResourceCarriesTheProjectVersion) {
  const std::string path = ProgramPath();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: error " << ::GetLastError();
  std::string block(size, '\0');
  ASSERT_TRUE(::GetFileVersionInfoA(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, ZEP_VERSION);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  for (const char* name : {"FileVersion", "ProductVersion"}) {
    char* value = nullptr;
    const std::string query = std::string("\\StringFileInfo\\040904E4\\") + name;
    ASSERT_TRUE(
        ::VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << name;
    EXPECT_STREQ(value, ZEP_VERSION) << name;
  }
}

}  // namespace
