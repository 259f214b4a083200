/*
 * Checks the registry entries that RegisterServer writes, RegisteredFolder reads back and
 * UnregisterServer removes, against a registry kept in a temporary file. The fixture builds a new
 * folder and registry for each test, so a test begins with no entries and sets up what it needs
 * through RegisterServer. ExpectText and ExpectMissing read raw values, which keeps the checks
 * independent of RegisteredFolder.
 */
#include "standins/agentmgr/registration.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/portable/file_registry.h"
#include "platform/testing/temp_folder.h"
#include "tests/platform/registry_helpers.h"

namespace zep::agentmgr {
namespace {

using platform::testing::ReadValue;
using platform::testing::Text;

constexpr const char* kClassKey = "CLSID\\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}";
constexpr const char* kServerKey = "CLSID\\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}\\InprocServer32";

class RegistrationTest : public ::testing::Test {
 protected:
  platform::testing::TempFolder folder_;
  // Must stay below folder_: members are built in declaration order, and this initializer already
  // asks folder_ for a path.
  platform::portable::FileRegistry registry_{folder_.File("registry.reg")};

  void ExpectText(const char* key, const char* name, const std::string& text) {
    const auto read = ReadValue(registry_, platform::kHkeyClassesRoot, key, name);
    // A failed ASSERT leaves only this helper, skipping the type and data checks; the calling test
    // carries on.
    ASSERT_EQ(read.error, platform::kErrorSuccess) << key << " " << name;
    EXPECT_EQ(read.type, platform::kRegSz) << key << " " << name;
    EXPECT_EQ(read.data, Text(text)) << key << " " << name;
  }
  void ExpectMissing(const char* key, const char* name) {
    // After an unregistration the key itself is gone, and the same error code is expected as for a
    // missing value.
    EXPECT_EQ(ReadValue(registry_, platform::kHkeyClassesRoot, key, name).error,
              platform::kErrorFileNotFound)
        << key << " " << name;
  }
};

TEST_F(RegistrationTest, WritesTheInProcessServerEntries) {
  EXPECT_EQ(ClassKeyPath(), kClassKey);
  ASSERT_EQ(RegisterServer(registry_, "/opt/zep/libAgentMgr.so", ""), platform::kErrorSuccess);
  ExpectText(kClassKey, "", "AgentMgr stand-in");
  ExpectText(kServerKey, "", "/opt/zep/libAgentMgr.so");
  ExpectText(kServerKey, "ThreadingModel", "Both");
  // An empty folder argument means no MachineFolder value at all, not an empty one.
  ExpectMissing(kClassKey, "MachineFolder");
  EXPECT_EQ(RegisteredFolder(registry_), "");
  // A key left open by registering, reading or looking up the folder would show up here.
  EXPECT_EQ(registry_.open_handles(), 0u);
}

TEST_F(RegistrationTest, FolderValueIsWrittenAndDroppedByTheNextRegistrationWithout) {
  ASSERT_EQ(RegisterServer(registry_, "/a/libAgentMgr.so", "/srv/machine"),
            platform::kErrorSuccess);
  ExpectText(kClassKey, "MachineFolder", "/srv/machine");
  EXPECT_EQ(RegisteredFolder(registry_), "/srv/machine");
  // Registering again must delete the old value as well as overwrite the path, or /srv/machine
  // would outlive the registration that set it.
  ASSERT_EQ(RegisterServer(registry_, "/b/libAgentMgr.so", ""), platform::kErrorSuccess);
  ExpectText(kServerKey, "", "/b/libAgentMgr.so");
  ExpectMissing(kClassKey, "MachineFolder");
  EXPECT_EQ(RegisteredFolder(registry_), "");
}

TEST_F(RegistrationTest, FolderValueOfAnotherTypeIsIgnored) {
  ASSERT_EQ(RegisterServer(registry_, "/a/libAgentMgr.so", ""), platform::kErrorSuccess);
  platform::RegKey key = 0;
  ASSERT_EQ(
      registry_.OpenKey(platform::kHkeyClassesRoot, kClassKey, 0, platform::kKeyAllAccess, &key),
      platform::kErrorSuccess);
  const std::uint8_t number[4] = {1, 0, 0, 0};
  // The name is right and only the type differs, so the empty answer below can only come from the
  // type check.
  registry_.SetValue(key, "MachineFolder", platform::kRegDword, number, 4);
  registry_.CloseKey(key);
  EXPECT_EQ(RegisteredFolder(registry_), "");
}

TEST_F(RegistrationTest, UnregisterRemovesBothKeysAndMayRunTwice) {
  ASSERT_EQ(RegisterServer(registry_, "/a/libAgentMgr.so", "/srv"), platform::kErrorSuccess);
  EXPECT_EQ(UnregisterServer(registry_), platform::kErrorSuccess);
  platform::RegKey key = 0;
  EXPECT_EQ(registry_.OpenKey(platform::kHkeyClassesRoot, kClassKey, 0, platform::kKeyRead, &key),
            platform::kErrorFileNotFound);
  // With nothing left to remove, the call still reports success.
  EXPECT_EQ(UnregisterServer(registry_), platform::kErrorSuccess);
  EXPECT_EQ(RegisteredFolder(registry_), "");
}

TEST_F(RegistrationTest, UnregisterLeavesAClassKeyWithOtherSubKeys) {
  ASSERT_EQ(RegisterServer(registry_, "/a/libAgentMgr.so", ""), platform::kErrorSuccess);
  platform::RegKey key = 0;
  ASSERT_EQ(
      registry_.CreateKey(platform::kHkeyClassesRoot, (std::string(kClassKey) + "\\ProgID").c_str(),
                          platform::kKeyAllAccess, &key),
      platform::kErrorSuccess);
  registry_.CloseKey(key);
  // Someone else's entry stays, and the failure says so.
  EXPECT_EQ(UnregisterServer(registry_), platform::kErrorAccessDenied);
  // Removal is partial: the server subkey is gone, while the class key keeps its text along with
  // the foreign subkey.
  ExpectMissing(kServerKey, "");
  ExpectText(kClassKey, "", "AgentMgr stand-in");
}

}  // namespace
}  // namespace zep::agentmgr
