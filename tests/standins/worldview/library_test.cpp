// The embedded repository as the program sees it: the function table bound to the
// platform (machine folder, registry setting, window manager), and the shared library
// with its exported ordinals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/env.h"
#include "platform/testing/temp_folder.h"
#include "standins/worldview/embedded_library.h"
#include "tests/standins/worldview/library_calls.h"

namespace zep::worldview::testing {
namespace {

TEST_F(LibraryTest, EveryEntryOfTheTableIsFilled) {
  const wv::Library& library = EmbeddedLibrary();
  // The table must be exactly one pointer per ordinal, with no padding or extra members. That is
  // what allows copying it into a plain array of pointers to look at the entries one by one.
  static_assert(sizeof(wv::Library) == sizeof(void*) * std::size(wv::kOrdinals));
  void* entries[std::size(wv::kOrdinals)];
  std::memcpy(entries, &library, sizeof entries);
  for (std::size_t i = 0; i < std::size(entries); ++i)
    EXPECT_NE(entries[i], nullptr) << "ordinal " << wv::kOrdinals[i];
}

TEST_F(LibraryTest, DefaultRepositoryComesFromTheRegistrySetting) {
  SetDefaultSetting("PlantRep");
  Calls c(EmbeddedLibrary());
  char name[31] = {};
  ASSERT_EQ(c.lib.get_default_repository(c.app, name), wv::kOk);
  EXPECT_STREQ(name, "PlantRep");
  ASSERT_EQ(c.lib.prepare_default(c.app, 1), wv::kOk);
  // Naming the repository creates nothing by itself; the check for its data file comes after
  // prepare_default has run for the name in the setting.
  EXPECT_TRUE(std::filesystem::exists(Store::DataPath(RepositoryFolder(), "PlantRep")));
  SetDefaultSetting("");
  // The same application handle is asked again after the setting changed, so the name has to be
  // read at the call and not remembered from registration.
  ASSERT_EQ(c.lib.get_default_repository(c.app, name), wv::kOk);
  EXPECT_STREQ(name, kDefaultRepositoryName);
}

TEST_F(LibraryTest, CreationsReachAPortableWindowOnItsOwnThread) {
  Calls c(EmbeddedLibrary());
  c.OpenDefault();
  // Declared after c, so it is destroyed first: its thread decodes through c until it is joined.
  NotifiedWindow window(&c);
  ASSERT_EQ(c.lib.notify_window(c.repo, window.window(), platform::kWmUser), wv::kOk);
  Calls other(EmbeddedLibrary());
  other.OpenDefault();
  // One object is made by another application and one by the listening one; both must reach the
  // window, in the order of creation.
  ASSERT_EQ(other.Create("Windows_NT_Server", 1), wv::kOk);
  ASSERT_EQ(c.Create("Unispace", 2), wv::kOk);
  auto classes = window.WaitFor(2);
  EXPECT_EQ(classes, (std::vector<std::string>{"TNGREP:Windows_NT_Server", "TNGREP:Unispace"}));
  ASSERT_EQ(c.lib.stop_notify(c.repo), wv::kOk);
  ASSERT_EQ(c.Create("Unispace", 3), wv::kOk);
  // Covers two things. The window released both handles, which it does before recording a class,
  // so WaitFor(2) implies it; and the third creation, made after stop_notify, produced no handle
  // at all.
  EXPECT_EQ(ProcessEngine().OutstandingNotifications(), 0u);
}

TEST_F(LibraryTest, SharedLibraryExportsEveryOrdinalAndWorksOnTheSameFiles) {
  void* so = ::dlopen(ZEP_CAWVAPI, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << ::dlerror();
  wv::Library library;
  void* entries[std::size(wv::kOrdinals)];
  // The symbols are looked up in the order of kOrdinals, which is also the order of the table's
  // members, so the filled array can be copied over the table as a whole.
  for (std::size_t i = 0; i < std::size(wv::kOrdinals); ++i) {
    std::string symbol = wv::kOrdinalSymbolPrefix + std::to_string(wv::kOrdinals[i]);
    entries[i] = ::dlsym(so, symbol.c_str());
    ASSERT_NE(entries[i], nullptr) << symbol;
  }
  std::memcpy(&library, entries, sizeof entries);
  {
    // The inner block ends both objects before dlclose, because the destructor of through_so still
    // calls functions inside the shared library.
    Calls through_so(library);
    through_so.OpenDefault();
    ASSERT_EQ(through_so.Create("Windows_NT_Server", 42), wv::kOk);
    // The library's engine is its own; the repository file is shared, as between processes.
    Calls here(EmbeddedLibrary());
    here.OpenDefault();
    // The object made by the other engine is found here, and its uuid is taken here as well:
    // creating number 42 again is refused, so uniqueness holds for the repository file and not
    // just for one engine.
    EXPECT_EQ(here.CountUuid(42), 1);
    EXPECT_EQ(here.Create("Windows_NT_Server", 42), wv::kCreateDetail);
  }
  ::dlclose(so);
}

}  // namespace
}  // namespace zep::worldview::testing
