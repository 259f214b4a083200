// The shared library inside a program that exports its symbols, as the agent's
// executable does: the library's notifications must reach a window of the program's
// own window manager, not of a copy inside the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/standins/worldview/library_calls.h"

namespace zep::worldview::testing {
namespace {

TEST_F(LibraryTest, LoadedLibraryPostsToTheProgramsWindows) {
  void* so = ::dlopen(ZEP_CAWVAPI, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << ::dlerror();
  void* entries[std::size(wv::kOrdinals)];
  for (std::size_t i = 0; i < std::size(wv::kOrdinals); ++i) {
    std::string symbol = wv::kOrdinalSymbolPrefix + std::to_string(wv::kOrdinals[i]);
    entries[i] = ::dlsym(so, symbol.c_str());
    ASSERT_NE(entries[i], nullptr) << symbol;
  }
  wv::Library library;
  std::memcpy(&library, entries, sizeof entries);
  {
    Calls c(library);
    c.OpenDefault();
    NotifiedWindow window(&c);
    ASSERT_EQ(c.lib.notify_window(c.repo, window.window(), platform::kWmUser), wv::kOk);
    ASSERT_EQ(c.Create("Windows_NT_Server", 7), wv::kOk);
    EXPECT_EQ(window.WaitFor(1), (std::vector<std::string>{"TNGREP:Windows_NT_Server"}));
  }
  ::dlclose(so);
}

}  // namespace
}  // namespace zep::worldview::testing
