// Security, resources, libraries and uuids of the portable platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

#include "platform/env.h"
#include "platform/portable/builtin_resources.h"
#include "platform/portable/library_loader.h"
#include "platform/portable/security.h"
#include "platform/portable/uuid_source.h"
#include "platform/testing/case_label.h"
#include "platform/testing/recording_kernel.h"
#include "platform/testing/temp_folder.h"

namespace zep::platform {
namespace {

using testing::PrintTo;

TEST(SecurityTest, ThreadsDoNotImpersonateAndTheProcessTokenNamesItsUser) {
  portable::PortableSecurity security;
  // Starts at a value other than 0 to show that the failed call resets it.
  TokenHandle token = 99;
  EXPECT_EQ(security.OpenThreadToken(kTokenQuery, true, &token), kErrorNoToken);
  EXPECT_EQ(token, 0u);
  ASSERT_EQ(security.OpenProcessToken(kTokenQuery, &token), kErrorSuccess);
  std::string user, group;
  ASSERT_EQ(security.TokenUser(token, &user), kErrorSuccess);
  ASSERT_EQ(security.TokenPrimaryGroup(token, &group), kErrorSuccess);
  // The account number is appended to a fixed prefix: user id 1000 gives S-1-5-21-0-0-0-1000.
  // Effective ids are used, for the user and the group alike.
  EXPECT_EQ(user, "S-1-5-21-0-0-0-" + std::to_string(::geteuid()));
  EXPECT_EQ(group, "S-1-5-21-0-0-0-" + std::to_string(::getegid()));
  EXPECT_TRUE(portable::IsSidText(user));
  security.CloseToken(token);
  EXPECT_EQ(security.TokenUser(token, &user), kErrorInvalidHandle);
}

TEST(SecurityTest, DescriptorsHoldTheirAccountsUntilFreed) {
  portable::PortableSecurity security;
  SecurityDescriptor descriptor = nullptr;
  const std::vector<std::string> allowed = {kSidLocalSystem, kSidBuiltinAdministrators,
                                            "S-1-5-21-0-0-0-1000"};
  ASSERT_EQ(
      security.BuildDescriptor("S-1-5-21-0-0-0-1000", "S-1-5-21-0-0-0-100", allowed, &descriptor),
      kErrorSuccess);
  // The contents belong to the security object and are reachable only until FreeDescriptor, so
  // this pointer must not be used after that call. Inspect then answers null for the old
  // descriptor.
  const portable::DescriptorContents* contents = security.Inspect(descriptor);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(contents->owner, "S-1-5-21-0-0-0-1000");
  EXPECT_EQ(contents->group, "S-1-5-21-0-0-0-100");
  EXPECT_EQ(contents->allowed, allowed);
  security.FreeDescriptor(descriptor);
  EXPECT_EQ(security.Inspect(descriptor), nullptr);

  // Texts with too few parts, a non-digit, a lower-case s, an empty part between two dashes, or a
  // wrong first letter. Owner and group are valid here, so the error can only come from the
  // allowed list.
  for (const char* bad : {"", "S-1", "S-1-", "S-1-5-x", "s-1-5-18", "S-1-5--18", "X-1-5-18"}) {
    SecurityDescriptor out = &security;
    EXPECT_EQ(security.BuildDescriptor(kSidLocalSystem, kSidLocalSystem, {bad}, &out),
              portable::kErrorInvalidSid)
        << bad;
    EXPECT_EQ(out, nullptr);
  }
}

constexpr char kService[] = "Tavix TNG-KOA AutoDiscovery";
constexpr char kScript[] = "HKCR\n{\n}\n";
// Five characters with a nul in the middle, plus the terminator. It tells apart the loader that
// stops at a nul from the one that returns all bytes.
constexpr char kWithNul[] = "ab\0cd";
// Sizes leave out each literal's terminator. The tests pass the row count 3 by hand, so it has to
// change with the table.
const BuiltinResource kTable[] = {
    {"STRING", 100, kService, sizeof kService - 1},
    {"REGISTRY", 100, kScript, sizeof kScript - 1},
    {"STRING", 101, kWithNul, sizeof kWithNul - 1},
};

// The size is the buffer room including the terminator, while the answer counts characters without
// it.
struct LoadTextCase {
  const char* label;
  std::uint32_t id;
  int size;
  int answer;
  const char* text;
};

class LoadTextTest : public ::testing::TestWithParam<LoadTextCase> {};

TEST_P(LoadTextTest, HasLoadStringSemantics) {
  const LoadTextCase& c = GetParam();
  portable::BuiltinResources resources(kTable, 3);
  char buffer[65];  // one guard byte after the largest size given
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(resources.LoadText(0, c.id, buffer, c.size), c.answer);
  // With size 0 there is no room even for a terminator, so the buffer stays untouched and holds no
  // string to compare.
  if (c.size > 0) {
    EXPECT_STREQ(buffer, c.text);
  }
  EXPECT_EQ(buffer[c.size], 'X');  // nothing written past the given size
}

// The service name has 27 characters, so 28 bytes are an exact fit. With 6 bytes, 5 characters and
// the terminator remain, and the answer is the cut length 5, not the full 27.
INSTANTIATE_TEST_SUITE_P(Cases, LoadTextTest,
                         ::testing::Values(LoadTextCase{"RoomToSpare", 100, 64, 27, kService},
                                           LoadTextCase{"ExactFit", 100, 28, 27, kService},
                                           LoadTextCase{"CutToTheBuffer", 100, 6, 5, "Tavix"},
                                           LoadTextCase{"RoomForTheTerminatorOnly", 100, 1, 0, ""},
                                           LoadTextCase{"NoBuffer", 100, 0, 0, ""},
                                           LoadTextCase{"StopsAtAnEmbeddedNul", 101, 64, 2, "ab"},
                                           LoadTextCase{"NoSuchString", 102, 64, 0, ""}));

TEST(ResourcesTest, LoadDataByTypeAndId) {
  portable::BuiltinResources resources(kTable, 3);
  std::string data;
  // The type name is matched without regard to case.
  ASSERT_TRUE(resources.LoadData(0, "registry", 100, &data));
  EXPECT_EQ(data, kScript);
  ASSERT_TRUE(resources.LoadData(0, "STRING", 101, &data));
  // Unlike LoadText, LoadData does not stop at the nul and returns all five bytes.
  EXPECT_EQ(data, std::string(kWithNul, 5));
  // Type and id have to match together: 101 exists, but only as a STRING.
  EXPECT_FALSE(resources.LoadData(0, "REGISTRY", 101, &data));
  EXPECT_FALSE(resources.LoadData(0, "TYPELIB", 1, &data));
}

TEST(ResourcesTest, TheProgramsTableServesTheDefaultResources) {
  SetBuiltinResources(kTable, 3);
  char buffer[64];
  EXPECT_EQ(Env::Default().resources->LoadText(0, 100, buffer, sizeof buffer), 27);
  // The table is process-wide, so it is removed again to keep later tests from seeing it. The
  // repeated lookup confirms that the removal takes effect at once.
  SetBuiltinResources(nullptr, 0);
  EXPECT_EQ(Env::Default().resources->LoadText(0, 100, buffer, sizeof buffer), 0);
}

TEST(LibraryNameTest, DllNamesMapToSharedObjects) {
  EXPECT_EQ(portable::SharedObjectName("CAWVAPI.dll"), "libCAWVAPI.so");
  EXPECT_EQ(portable::SharedObjectName("CAWVAPI.DLL"), "libCAWVAPI.so");
  EXPECT_EQ(portable::SharedObjectName("CAWVAPI"), "libCAWVAPI.so");
  // The folder part is kept, and the lib prefix goes in front of the last path component only.
  EXPECT_EQ(portable::SharedObjectName("/opt/tng/CAWVAPI.dll"), "/opt/tng/libCAWVAPI.so");
}

class LibraryLoaderTest : public ::testing::Test {
 protected:
  // The library lies in the test library folder; pretend the executable does too.
  void SetUp() override {
    // Only the folder matters, since the loader looks beside the executable; no file called exe is
    // needed.
    kernel_.set_module_file_name(std::string(ZEP_TEST_LIBRARY_DIR) + "/exe");
  }
  // Declared before the environment that points to it, so it is still alive when the environment
  // is restored.
  testing::RecordingKernel kernel_;
  ScopedEnv env_{Env{.kernel = &kernel_}};
  portable::SharedObjectLoader loader_;
};

TEST_F(LibraryLoaderTest, FindsTheLibraryBesideTheExecutableAndBindsByOrdinal) {
  Win32Error error = 99;
  const LibraryHandle library = loader_.Load("ZepTestLib.dll", &error);
  ASSERT_NE(library, 0u);
  EXPECT_EQ(error, kErrorSuccess);
  // The loader returns untyped addresses, so the cast must match the real signature of the export;
  // nothing checks it.
  auto first = reinterpret_cast<int (*)()>(loader_.ProcByOrdinal(library, 1));
  auto seventh = reinterpret_cast<int (*)()>(loader_.ProcByOrdinal(library, 7));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(seventh, nullptr);
  EXPECT_EQ(first(), 11);
  EXPECT_EQ(seventh(), 77);
  // An ordinal without an export and a library handle of 0 both give null instead of failing
  // harder.
  EXPECT_EQ(loader_.ProcByOrdinal(library, 2), nullptr);
  EXPECT_EQ(loader_.ProcByOrdinal(0, 1), nullptr);
  // The function pointers obtained above must not be called after this.
  loader_.Free(library);
}

TEST_F(LibraryLoaderTest, MissingAndBrokenLibraries) {
  testing::TempFolder folder;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(folder.File("libBroken.so")) << "not a shared object";
  kernel_.set_module_file_name(folder.File("exe"));
  Win32Error error = 0;
  EXPECT_EQ(loader_.Load("Nowhere.dll", &error), 0u);
  EXPECT_EQ(error, kErrorModNotFound);
  // The file is found but cannot be loaded, which has to be reported with a different error than a
  // missing one.
  EXPECT_EQ(loader_.Load("Broken.dll", &error), 0u);
  EXPECT_EQ(error, 193u);
  EXPECT_EQ(loader_.Load("ZepTestLib.dll", &error), 0u);  // no longer beside the executable
  EXPECT_EQ(error, kErrorModNotFound);
  // The error pointer is optional, so a failure with null must not write through it.
  EXPECT_EQ(loader_.Load("", nullptr), 0u);
}

TEST(UuidSourceTest, GivesRandomVersion4Uuids) {
  portable::RandomUuidSource uuids;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Guid guid{};
    // Create fills the 16 bytes of the structure directly.
    ASSERT_EQ(uuids.Create(reinterpret_cast<std::uint8_t*>(&guid)), kRpcSOk);
    // With the opening brace at index 0, the third group starts at 1 + 8 + 1 + 4 + 1 = 15, the
    // version digit, and the fourth at 20, whose first digit carries the variant.
    const std::string text = GuidToString(guid);
    // {xxxxxxxx-xxxx-4xxx-[89AB]xxx-xxxxxxxxxxxx}
    EXPECT_EQ(text[15], '4') << text;
    EXPECT_THAT(std::string("89AB"), ::testing::HasSubstr(std::string(1, text[20]))) << text;
    seen.insert(text);
  }
  // A repeated uuid would collapse in the set and leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zep::platform
