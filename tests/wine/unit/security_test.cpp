// Tokens and the access descriptor handed to COM.
#include <gtest/gtest.h>
#include <objbase.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// Checks the tokens and the security descriptors that Win32Security produces by reading the
// descriptors back with the Windows API. The fixture opens the process token and keeps its user
// and primary group as SID text, which then serve as owner and group of the descriptors built.
// SidText turns the binary SIDs found there back into text, so results can be compared with what
// went in. Tokens and descriptors are released through the same object that made them.
std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "<invalid>";
  std::string result = text;
  ::LocalFree(text);
  return result;
}

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(security_.OpenProcessToken(kTokenQuery, &token_), kErrorSuccess);
    ASSERT_EQ(security_.TokenUser(token_, &user_), kErrorSuccess);
    ASSERT_EQ(security_.TokenPrimaryGroup(token_, &group_), kErrorSuccess);
  }
  void TearDown() override { security_.CloseToken(token_); }

  Win32Security security_;
  TokenHandle token_ = 0;
  std::string user_;
  std::string group_;
};

TEST_F(SecurityTest, ThreadWithoutImpersonationHasNoToken) {
  TokenHandle thread_token = 0;
  EXPECT_EQ(security_.OpenThreadToken(kTokenQuery, true, &thread_token), kErrorNoToken);
  EXPECT_EQ(thread_token, 0u);
}

TEST_F(SecurityTest, ProcessTokenNamesItsUserAndGroup) {
  // A search from the end limited to position 0 matches only at the start, so this tests for the
  // prefix.
  EXPECT_EQ(user_.rfind("S-1-", 0), 0u) << user_;
  EXPECT_EQ(group_.rfind("S-1-", 0), 0u) << group_;
}

TEST_F(SecurityTest, DescriptorAdmitsExactlyTheListedAccounts) {
  // Three accounts, one and none; the trace shows the length of the list that failed.
  const std::vector<std::vector<std::string>> lists = {
      {kSidLocalSystem, kSidBuiltinAdministrators, user_}, {kSidLocalSystem}, {},  // nobody
  };
  for (const auto& allowed : lists) {
    SCOPED_TRACE(allowed.size());
    SecurityDescriptor descriptor = nullptr;
    ASSERT_EQ(security_.BuildDescriptor(user_, group_, allowed, &descriptor), kErrorSuccess);
    ASSERT_NE(descriptor, nullptr);
    ASSERT_TRUE(::IsValidSecurityDescriptor(descriptor));

    PSID owner = nullptr;
    PSID group = nullptr;
    // Starts as TRUE so that the check for false below shows the call really set it.
    BOOL defaulted = TRUE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    EXPECT_EQ(SidText(owner), user_);
    EXPECT_FALSE(defaulted);
    ASSERT_TRUE(::GetSecurityDescriptorGroup(descriptor, &group, &defaulted));
    EXPECT_EQ(SidText(group), group_);

    BOOL present = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(acl, nullptr);  // an empty list must deny, not be a null (allow-all) DACL
    // One entry for each account and no more. ASSERT, because the loop below uses the entry's
    // number as an index into allowed.
    ASSERT_EQ(acl->AceCount, allowed.size());
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* raw = nullptr;
      ASSERT_TRUE(::GetAce(acl, i, &raw));
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      // Each entry grants the COM execute right and nothing beyond it.
      EXPECT_EQ(ace->Mask, static_cast<DWORD>(COM_RIGHTS_EXECUTE));
      // SidStart is the first part of a SID stored inside the entry itself, so its address serves
      // as the SID. Entries are expected in the order of the list.
      EXPECT_EQ(SidText(const_cast<DWORD*>(&ace->SidStart)), allowed[i]);
    }
    security_.FreeDescriptor(descriptor);
  }
}

TEST_F(SecurityTest, MalformedAccountTextIsAnError) {
  struct Case {
    const char* what;
    std::string owner;
    std::string group;
    std::vector<std::string> allowed;
  };
  // Each case spoils one argument and keeps the others well formed, so the error can only come
  // from the one named. In the last, a valid account precedes the bad one, so the whole list must
  // be checked.
  const Case cases[] = {
      {"owner", "S-1-x", group_, {}},
      {"group", user_, "", {}},
      {"allowed", user_, group_, {kSidLocalSystem, "Administrators"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecurityDescriptor descriptor = nullptr;
    EXPECT_NE(security_.BuildDescriptor(c.owner, c.group, c.allowed, &descriptor), kErrorSuccess);
    // No half-built descriptor is handed out, so there is nothing to free after a failure.
    EXPECT_EQ(descriptor, nullptr);
  }
}

}  // namespace
}  // namespace zep::platform::win32
