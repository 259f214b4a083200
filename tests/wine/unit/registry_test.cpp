// The registry facility against the real registry, under a key of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// A key per test, so that tests may run side by side.
std::string TestKeyPath() {
  // Runs while the fixture is being constructed, when the current test is already known to the
  // framework.
  return std::string("Software\\ZEPTNGTest\\") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Gives each test an open, empty key with full access. The tree is deleted before the key is
// created, so leftovers of an interrupted run cannot change a result, and again at the end.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    ASSERT_EQ(registry_.CreateKey(kHkeyCurrentUser, path_.c_str(), kKeyAllAccess, &key_),
              kErrorSuccess);
  }
  void TearDown() override {
    // The handle is still 0 when SetUp failed to create the key. It is closed before the tree is
    // deleted.
    if (key_ != 0) registry_.CloseKey(key_);
    ::RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
  }

  // Stores the terminator as part of the data, as REG_SZ expects: a text of 11 characters is
  // written as 12 bytes.
  Win32Error SetText(const char* name, const std::string& text) {
    return registry_.SetValue(key_, name, kRegSz,
                              reinterpret_cast<const std::uint8_t*>(text.c_str()),
                              static_cast<std::uint32_t>(text.size() + 1));
  }

  const std::string path_ = TestKeyPath();
  Win32Registry registry_;
  RegKey key_ = 0;
};

// One value to write and read back; data holds the exact bytes, including any terminators.
struct ValueCase {
  const char* name;
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

TEST_F(RegistryTest, ValuesOfEachTypeReadBackAsWritten) {
  const std::vector<ValueCase> cases = {
      {"Text", kRegSz, {'Z', 'E', 'P', 0}},
      {"", kRegSz, {'d', 'e', 'f', 0}},  // the default value
      {"Number", kRegDword, {0x78, 0x56, 0x34, 0x12}},
      {"Bytes", kRegBinary, {0, 1, 2, 0xFF}},
      {"Empty", kRegBinary, {}},
      {"List", kRegMultiSz, {'a', 0, 'b', 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte count comes from the vector, so the value named Empty is written with a size of 0.
    ASSERT_EQ(registry_.SetValue(key_, c.name, c.type, c.data.data(),
                                 static_cast<std::uint32_t>(c.data.size())),
              kErrorSuccess);
    std::uint8_t buffer[64] = {};
    // In and out: the capacity of the buffer before the call, the size of the data after it.
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = 0;
    ASSERT_EQ(registry_.QueryValue(key_, c.name, &type, buffer, &size), kErrorSuccess);
    EXPECT_EQ(type, c.type);
    // Checked with ASSERT because the next line uses size as the end of the range it reads from
    // the buffer.
    ASSERT_EQ(size, c.data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + size), c.data);
    // The size alone, without a buffer.
    size = 0;
    // With a null buffer the call succeeds and only reports the size; a capacity of 0 is not an
    // error here.
    EXPECT_EQ(registry_.QueryValue(key_, c.name, nullptr, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, c.data.size());
  }
}

TEST_F(RegistryTest, ShortBufferAnswersMoreDataWithTheSizeNeeded) {
  ASSERT_EQ(SetText("LocalService", "ZEPTNGAgent"), kErrorSuccess);
  char buffer[4] = {};
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(registry_.QueryValue(key_, "LocalService", nullptr,
                                 reinterpret_cast<std::uint8_t*>(buffer), &size),
            kErrorMoreData);
  // 11 characters and the terminator: 12 bytes needed where 4 were offered. A caller can allocate
  // this size and ask again.
  EXPECT_EQ(size, std::strlen("ZEPTNGAgent") + 1);
}

TEST_F(RegistryTest, MissingThingsAnswerFileNotFound) {
  std::uint32_t size = 0;
  EXPECT_EQ(registry_.QueryValue(key_, "Absent", nullptr, nullptr, &size), kErrorFileNotFound);
  EXPECT_EQ(registry_.DeleteValue(key_, "Absent"), kErrorFileNotFound);
  RegKey sub = 0;
  EXPECT_EQ(registry_.OpenKey(key_, "Absent", 0, kKeyRead, &sub), kErrorFileNotFound);
  // A failed open leaves no handle behind that would have to be closed.
  EXPECT_EQ(sub, 0u);
  EXPECT_EQ(registry_.DeleteKey(key_, "Absent"), kErrorFileNotFound);
}

TEST_F(RegistryTest, DeletedValueIsGone) {
  ASSERT_EQ(SetText("LocalService", "ZEPTNGAgent"), kErrorSuccess);
  EXPECT_EQ(registry_.DeleteValue(key_, "LocalService"), kErrorSuccess);
  std::uint32_t size = 0;
  EXPECT_EQ(registry_.QueryValue(key_, "LocalService", nullptr, nullptr, &size),
            kErrorFileNotFound);
}

TEST_F(RegistryTest, EnumerationYieldsEveryValueThenNoMoreItems) {
  ASSERT_EQ(SetText("Alpha", "1"), kErrorSuccess);
  ASSERT_EQ(SetText("Beta", "22"), kErrorSuccess);
  std::vector<std::string> names;
  std::uint32_t index = 0;
  // Stops only at the no-more-items answer; any other failure ends the test through the ASSERT, so
  // the loop cannot run on.
  for (;; ++index) {
    char name[32];
    // Set afresh in each round because the call overwrites it: it goes in as the room in name,
    // terminator included, and comes back as the length without it.
    std::uint32_t chars = sizeof name;
    std::uint8_t data[32];
    std::uint32_t data_size = sizeof data;
    std::uint32_t type = 0;
    const Win32Error rc = registry_.EnumValue(key_, index, name, &chars, &type, data, &data_size);
    if (rc == kErrorNoMoreItems) break;
    ASSERT_EQ(rc, kErrorSuccess);
    EXPECT_EQ(chars, std::strlen(name));
    EXPECT_EQ(type, kRegSz);
    names.emplace_back(name, chars);
  }
  // Indexes 0 and 1 gave values, so the end was reported at 2.
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(RegistryTest, EnumerationIntoShortBuffersAnswersMoreData) {
  ASSERT_EQ(SetText("AVeryLongValueName", "0123456789"), kErrorSuccess);
  struct Case {
    const char* what;
    std::uint32_t name_chars;
    std::uint32_t data_size;
  };
  // The name has 18 characters and the data 11 bytes with its terminator. Each case makes one of
  // the two buffers too short, at 4, and leaves the other ample, at 64, so either shortage alone
  // must give the answer.
  for (const Case& c : {Case{"name", 4, 64}, Case{"data", 64, 4}}) {
    SCOPED_TRACE(c.what);
    char name[64];
    std::uint8_t data[64];
    std::uint32_t chars = c.name_chars;
    std::uint32_t size = c.data_size;
    EXPECT_EQ(registry_.EnumValue(key_, 0, name, &chars, nullptr, data, &size), kErrorMoreData);
  }
}

TEST_F(RegistryTest, KeysEnumerateAndAKeyWithSubKeysCannotBeDeleted) {
  RegKey child = 0;
  // Creates both levels in one call; the handle is that of Inner.
  ASSERT_EQ(registry_.CreateKey(key_, "FullDiscovery\\Inner", kKeyAllAccess, &child),
            kErrorSuccess);
  registry_.CloseKey(child);
  char name[32];
  std::uint32_t chars = sizeof name;
  ASSERT_EQ(registry_.EnumKey(key_, 0, name, &chars), kErrorSuccess);
  EXPECT_EQ(std::string(name, chars), "FullDiscovery");
  // The first call left 13 here, the length of FullDiscovery, so the capacity has to be restored.
  chars = sizeof name;
  EXPECT_EQ(registry_.EnumKey(key_, 1, name, &chars), kErrorNoMoreItems);

  // Refused while Inner exists. Keys must be deleted from the bottom up, as the next two lines do.
  EXPECT_EQ(registry_.DeleteKey(key_, "FullDiscovery"), kErrorAccessDenied);
  EXPECT_EQ(registry_.DeleteKey(key_, "FullDiscovery\\Inner"), kErrorSuccess);
  EXPECT_EQ(registry_.DeleteKey(key_, "FullDiscovery"), kErrorSuccess);
}

TEST_F(RegistryTest, ConnectedLocalRootSeesTheSameKeys) {
  ASSERT_EQ(SetText("SQLServer", "repo"), kErrorSuccess);
  // Both a null and an empty machine name mean the local computer.
  for (const char* machine : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(machine == nullptr ? "null machine" : "empty machine");
    RegKey root = 0;
    ASSERT_EQ(registry_.ConnectRegistry(machine, kHkeyCurrentUser, &root), kErrorSuccess);
    RegKey key = 0;
    // Opens this test's own path under the connected root; finding the value written through key_
    // shows that both lead to the same registry.
    ASSERT_EQ(registry_.OpenKey(root, path_.c_str(), 0, kKeyRead, &key), kErrorSuccess);
    char text[16] = {};
    std::uint32_t size = sizeof text;
    EXPECT_EQ(registry_.QueryValue(key, "SQLServer", nullptr, reinterpret_cast<std::uint8_t*>(text),
                                   &size),
              kErrorSuccess);
    EXPECT_STREQ(text, "repo");
    EXPECT_EQ(registry_.CloseKey(key), kErrorSuccess);
    EXPECT_EQ(registry_.CloseKey(root), kErrorSuccess);
  }
}

TEST_F(RegistryTest, ClosingAPredefinedRootLeavesItUsable) {
  // Code that closes every handle it was given may pass a predefined root; that must succeed and
  // leave the root open for the next call.
  EXPECT_EQ(registry_.CloseKey(kHkeyCurrentUser), kErrorSuccess);
  RegKey key = 0;
  ASSERT_EQ(registry_.OpenKey(kHkeyCurrentUser, path_.c_str(), 0, kKeyRead, &key), kErrorSuccess);
  registry_.CloseKey(key);
}

TEST_F(RegistryTest, ReadOnlyKeyRefusesWrites) {
  RegKey reader = 0;
  // The same key that key_ holds with full access, so the refusal below comes from the rights of
  // this handle and not from the key.
  ASSERT_EQ(registry_.OpenKey(kHkeyCurrentUser, path_.c_str(), 0, kKeyRead, &reader),
            kErrorSuccess);
  const std::uint8_t data[] = {'x', 0};
  EXPECT_EQ(registry_.SetValue(reader, "Denied", kRegSz, data, sizeof data), kErrorAccessDenied);
  registry_.CloseKey(reader);
}

}  // namespace
}  // namespace zep::platform::win32
