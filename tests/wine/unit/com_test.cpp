// COM initialisation and creation by CLSID.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// Checks the COM wrapper's per-thread initialisation count, its answer for a class that is not
// registered, and its process-wide security setup. Each test makes its own Win32Com and undoes its
// successful initialisations before it ends, because the count belongs to the thread and would
// otherwise carry over into the next test.
TEST(ComTest, InitialisationCountsPerThread) {
  Win32Com com;
  ASSERT_EQ(com.Initialize(kCoinitMultithreaded), kSOk);
  EXPECT_EQ(com.Initialize(kCoinitMultithreaded), kSFalse);
  // A thread in the multithreaded apartment cannot switch to a single-threaded one.
  EXPECT_EQ(com.InitializeApartment(), static_cast<HResult>(RPC_E_CHANGED_MODE));
  // One call for the S_OK and one for the S_FALSE; the refused apartment switch added nothing to
  // the count.
  com.Uninitialize();
  com.Uninitialize();
}

TEST(ComTest, UnregisteredClassIsReportedAndLeavesNoObject) {
  Win32Com com;
  ASSERT_TRUE(Succeeded(com.Initialize(kCoinitMultithreaded)));
  constexpr Guid kAbsent = {0x0BADC0DE, 0x1111, 0x2222, {0x33, 0x33, 0, 0, 0, 0, 0, 1}};
  // Starts as a non-null value so that the null check below proves the failed call cleared it.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(com.CreateInstance(kAbsent, nullptr, kClsctxAgentManager, kIidIUnknown, &object),
            kClassENotRegistered);
  EXPECT_EQ(object, nullptr);
  com.Uninitialize();
}

TEST(ComTest, ProcessSecurityAcceptsADescriptorOnce) {
  Win32Com com;
  Win32Security security;
  ASSERT_TRUE(Succeeded(com.Initialize(kCoinitMultithreaded)));
  TokenHandle token = 0;
  ASSERT_EQ(security.OpenProcessToken(kTokenQuery, &token), kErrorSuccess);
  std::string user;
  std::string group;
  ASSERT_EQ(security.TokenUser(token, &user), kErrorSuccess);
  ASSERT_EQ(security.TokenPrimaryGroup(token, &group), kErrorSuccess);
  security.CloseToken(token);
  SecurityDescriptor descriptor = nullptr;
  // The user is both the owner and, beside the local system, one of the accounts let in.
  ASSERT_EQ(security.BuildDescriptor(user, group, {kSidLocalSystem, user}, &descriptor),
            kErrorSuccess);
  // RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE.
  EXPECT_TRUE(Succeeded(com.InitializeSecurity(descriptor, 4, 3, 0)));
  security.FreeDescriptor(descriptor);
  com.Uninitialize();
}

}  // namespace
}  // namespace zep::platform::win32
