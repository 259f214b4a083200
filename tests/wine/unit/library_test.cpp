// Binding by ordinal, resources of a module and type-library registration, against a
// module built for the purpose (zep_win32_test_module.dll, beside the test program).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// Loads a small test module through Win32Libraries and uses its handle to look up exports by
// ordinal and to read string and typed resources. The type-library tests work from a file path
// instead, and need COM initialised on the thread before they register anything. The fixture loads
// the module before each of its tests and frees it afterwards, so function pointers taken from it
// are valid only within that test.
constexpr const char* kModule = "zep_win32_test_module.dll";
// The test module's type library.
constexpr Guid kTestLibid = {
    0x5E0C4A21, 0x7D3B, 0x4C8E, {0x9F, 0x11, 0x2B, 0x6A, 0x0C, 0x3D, 0x4E, 0x51}};
// The same id as kTestLibid in registry form; the two must be changed together.
constexpr const char* kTestLibidKey = "TypeLib\\{5E0C4A21-7D3B-4C8E-9F11-2B6A0C3D4E51}";

using OrdinalFn = std::int32_t(ZEP_STDCALL*)(std::int32_t);

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32Error error = 0;
    module_ = libraries_.Load(kModule, &error);
    ASSERT_NE(module_, 0u) << "error " << error;
  }
  void TearDown() override { libraries_.Free(module_); }

  // Asks the loaded module for its path, so that registration works on the very file the loader
  // found.
  std::string ModulePath() const {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(reinterpret_cast<HMODULE>(module_), path, MAX_PATH);
    return path;
  }

  Win32Libraries libraries_;
  LibraryHandle module_ = 0;
};

TEST_F(ModuleTest, ExportsAreFoundByOrdinalOnly) {
  struct Case {
    std::uint16_t ordinal;
    std::int32_t result_for_one;  // 0: no such ordinal
  };
  // The exported functions add their ordinal to the argument, so 7 gives 8 for 1 and 47 gives 48.
  // Ordinals 1, 8 and 48 check that neither a gap nor a neighbour is taken for an export.
  for (const Case& c : {Case{7, 8}, Case{47, 48}, Case{1, 0}, Case{8, 0}, Case{48, 0}}) {
    SCOPED_TRACE(c.ordinal);
    auto* proc = reinterpret_cast<OrdinalFn>(libraries_.ProcByOrdinal(module_, c.ordinal));
    if (c.result_for_one == 0) {
      EXPECT_EQ(proc, nullptr);
    } else {
      ASSERT_NE(proc, nullptr);
      EXPECT_EQ(proc(1), c.result_for_one);
    }
  }
  // NONAME: the names are not exported.
  EXPECT_EQ(::GetProcAddress(reinterpret_cast<HMODULE>(module_), "ZepTestSeven"), nullptr);
}

TEST(LibraryTest, MissingLibraryAnswersZeroWithTheReason) {
  Win32Libraries libraries;
  Win32Error error = 0;
  EXPECT_EQ(libraries.Load("zeptng-absent.dll", &error), 0u);
  EXPECT_EQ(error, static_cast<Win32Error>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(libraries.ProcByOrdinal(0, 7), nullptr);
}

TEST_F(ModuleTest, StringResourceIsCopiedWithinTheBuffer) {
  Win32Resources resources;
  struct Case {
    std::uint32_t id;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {100, 256, "Tavix TNG-KOA AutoDiscovery"},
      {100, 6, "Tavix"},  // size - 1 characters and the terminator
      {101, 256, ""},     // no such string
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[256];
    // Filled with a non-zero byte so that the string comparison passes only if LoadText wrote the
    // terminator itself, also for the missing string.
    std::memset(buffer, 'x', sizeof buffer);
    // The count leaves out the terminator: a size of 6 gives the 5 characters of Tavix.
    const int copied = resources.LoadText(module_, c.id, buffer, c.size);
    EXPECT_EQ(copied, static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST_F(ModuleTest, TypedResourceYieldsItsExactBytes) {
  Win32Resources resources;
  std::string data;
  ASSERT_TRUE(resources.LoadData(module_, "REGISTRY", 100, &data));
  EXPECT_EQ(data, "HKCR\r\n{\r\n  NoRemove AppID\r\n}\r\n");
  EXPECT_FALSE(resources.LoadData(module_, "REGISTRY", 101, &data));
  EXPECT_FALSE(resources.LoadData(module_, "NOSUCHTYPE", 100, &data));
}

TEST_F(ModuleTest, TypeLibraryRegistersAndUnregisters) {
  Win32Com com;
  ASSERT_TRUE(Succeeded(com.InitializeApartment()));
  ::RegDeleteTreeA(HKEY_CLASSES_ROOT, kTestLibidKey);
  ASSERT_EQ(com.RegisterTypeLibrary(ModulePath()), kSOk);
  HKEY key = nullptr;
  // Registration files a library under its id and then its version; the default value of the
  // version key is the library's description.
  ASSERT_EQ(::RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string(kTestLibidKey) + "\\1.0").c_str(), 0,
                            KEY_READ, &key),
            ERROR_SUCCESS);
  char text[128] = {};
  LONG size = sizeof text;
  EXPECT_EQ(::RegQueryValueA(key, nullptr, text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "ZEPTNG platform test library");
  ::RegCloseKey(key);

  // Version 1.0, the same as the subkey opened above.
  EXPECT_EQ(com.UnregisterTypeLibrary(kTestLibid, 1, 0, 0x409), kSOk);
  // The key of the id itself must be gone, not just the version below it.
  EXPECT_NE(::RegOpenKeyExA(HKEY_CLASSES_ROOT, kTestLibidKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  com.Uninitialize();
}

TEST(TypeLibraryTest, ModuleWithoutATypeLibraryFailsToRegister) {
  Win32Com com;
  Win32Kernel kernel;
  ASSERT_TRUE(Succeeded(com.InitializeApartment()));
  // The test program is a valid module that exists on disk, so the failure comes from the absent
  // type library and not from a bad path.
  EXPECT_TRUE(Failed(com.RegisterTypeLibrary(kernel.ModuleFileName())));
  com.Uninitialize();
}

}  // namespace
}  // namespace zep::platform::win32
