/*
 * Tests a portable COM runtime: initialisation counted per thread, process security, object
 * creation, and type library registration and parsing. Fixture tests share one file-backed
 * registry with the runtime, so a test can plant a server entry and watch creation follow it, or
 * let the runtime write keys and then read them back. Creation takes one of two routes, a class
 * object registered in the process or a shared object named under the class's InprocServer32 key.
 * Creation fails until COM has been initialised, so the fixture does that first and undoes it
 * last.
 */
#include "platform/portable/com_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/portable/builtin_resources.h"
#include "platform/portable/file_registry.h"
#include "platform/portable/registry_tools.h"
#include "platform/testing/case_label.h"
#include "platform/testing/temp_folder.h"
#include "tests/platform/registry_helpers.h"
#include "tests/platform/test_com_object.h"

namespace zep::platform {
namespace {

using portable::PortableCom;
using testing::Adder;
using testing::AdderFactory;
using testing::IAdder;
using testing::kClsidAdder;
using testing::kIidAdder;
using testing::PrintTo;

class ComRuntimeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown. The Uninitialize
  // there is then unbalanced, which the runtime must tolerate.
  void SetUp() override { ASSERT_EQ(com_.Initialize(kCoinitMultithreaded), kSOk); }
  void TearDown() override { com_.Uninitialize(); }

  // Writes the entry that CreateInstance follows to find a server library for the class. The
  // ASSERT returns from this helper only, so after a failure the calling test carries on.
  void RegisterServer(const Guid& clsid, const std::string& path) {
    ASSERT_EQ(
        portable::SetTextValue(registry_, kHkeyClassesRoot,
                               "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "", path),
        kErrorSuccess);
  }

  // Declaration order matters: the registry file lies in the folder and the runtime works through
  // the registry's address. Members are destroyed in reverse, so the runtime goes first and the
  // folder last.
  testing::TempFolder folder_;
  portable::FileRegistry registry_{folder_.File("registry.reg")};
  PortableCom com_{&registry_};
};

// Traces the count on one thread: two successful calls make 2, the refused one leaves it at 2, and
// two Uninitialize calls bring it to 0.
TEST(ComInitializationTest, CountsPerThreadAndRefusesAChangeOfModel) {
  PortableCom com;
  EXPECT_EQ(com.Initialize(kCoinitMultithreaded), kSOk);
  // kSFalse is still a success: it adds to the count and needs its own Uninitialize.
  EXPECT_EQ(com.Initialize(kCoinitMultithreaded), kSFalse);
  EXPECT_EQ(com.InitializeApartment(), kRpcEChangedMode);
  EXPECT_EQ(com.initialization_count(), 2);
  // A new thread starts at 0 and may pick the other model although the main thread is already
  // multithreaded. Its Uninitialize must not touch the main thread's count, which the two calls
  // after the join rely on.
  std::thread([&] {
    EXPECT_EQ(com.initialization_count(), 0);
    EXPECT_EQ(com.InitializeApartment(), kSOk);
    com.Uninitialize();
  }).join();
  com.Uninitialize();
  com.Uninitialize();
  EXPECT_EQ(com.initialization_count(), 0);
  com.Uninitialize();  // unbalanced: no effect
  // Succeeds only because the count is back at exactly 0, which also frees the thread to choose a
  // different model than before.
  EXPECT_EQ(com.InitializeApartment(), kSOk);
  com.Uninitialize();
}

TEST(ComInitializationTest, SecurityIsSetOnceAfterInitialisation) {
  PortableCom com;
  // Only the address of this variable matters; it is compared with the recorded pointer below.
  int descriptor = 0;
  EXPECT_EQ(com.InitializeSecurity(&descriptor, 4, 3, 0), kCoENotInitialized);
  ASSERT_EQ(com.Initialize(kCoinitMultithreaded), kSOk);
  EXPECT_EQ(com.InitializeSecurity(&descriptor, 4, 3, 0), kSOk);
  EXPECT_EQ(com.InitializeSecurity(&descriptor, 4, 3, 0), kRpcETooLate);
  // Refused calls are recorded too, so there are three entries: too early at index 0, accepted at
  // index 1, too late at index 2.
  const auto calls = com.security_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].descriptor, &descriptor);
  EXPECT_EQ(calls[1].authn_level, 4);
  EXPECT_EQ(calls[1].imp_level, 3);
  EXPECT_EQ(calls[1].capabilities, 0u);
  // Another thread of a process with a multithreaded apartment may use COM.
  std::thread([&] {
    void* out = nullptr;
    // The answer "not registered" instead of "not initialised" shows that this thread got past the
    // initialisation check without a call of its own. No class is registered with this runtime, so
    // creation cannot get further.
    EXPECT_EQ(com.CreateInstance(kClsidAdder, nullptr, kClsctxInprocServer, kIidAdder, &out),
              kClassENotRegistered);
  }).join();
  com.Uninitialize();
}

TEST(ComInitializationTest, CreationNeedsInitialisedCom) {
  PortableCom com;
  // Starts non-null so that the check below proves the failing call cleared it.
  void* out = &com;
  EXPECT_EQ(com.CreateInstance(kClsidAdder, nullptr, kClsctxInprocServer, kIidAdder, &out),
            kCoENotInitialized);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ComRuntimeTest, CreatesThroughARegisteredClassObject) {
  // The factory's argument is added to each sum by its objects, so 2 + 3 gives 6 below and reveals
  // which factory made the adder.
  AdderFactory factory(1);
  std::uint32_t cookie = 0;
  ASSERT_EQ(com_.RegisterClassObject(kClsidAdder, &factory, &cookie), kSOk);
  // One reference belongs to the test and one to the registration. Revoking must give the second
  // back, since the factory lives on this stack frame.
  EXPECT_EQ(factory.references(), 2u);
  IAdder* adder = nullptr;
  // The pointer is requested as IUnknown but used directly as an IAdder, so the object must hand
  // out the same address for both interfaces.
  ASSERT_EQ(com_.CreateInstance(kClsidAdder, nullptr, kClsctxAgentManager, kIidIUnknown,
                                reinterpret_cast<void**>(&adder)),
            kSOk);
  ASSERT_NE(adder, nullptr);
  EXPECT_EQ(com_.Run(adder), kSOk);
  EXPECT_EQ(adder->Add(2, 3), 6);
  EXPECT_EQ(adder->Release(), 0u);
  ASSERT_EQ(com_.RevokeClassObject(cookie), kSOk);
  EXPECT_EQ(factory.references(), 1u);
  // A cookie is good for one revocation, and with the class object gone the class is unknown
  // again, because this test writes no registry entry for it.
  EXPECT_EQ(com_.RevokeClassObject(cookie), kEInvalidArg);
  void* out = nullptr;
  EXPECT_EQ(com_.CreateInstance(kClsidAdder, nullptr, kClsctxAgentManager, kIidIUnknown, &out),
            kClassENotRegistered);
}

TEST_F(ComRuntimeTest, CreatesThroughAnInprocServerSharedObject) {
  RegisterServer(kClsidAdder, ZEP_TEST_COM_SERVER);
  IUnknown* unknown = nullptr;
  // No class object is registered here, so the runtime has to go through the registry entry and
  // load the library.
  ASSERT_EQ(com_.CreateInstance(kClsidAdder, nullptr, kClsctxAgentManager, kIidIUnknown,
                                reinterpret_cast<void**>(&unknown)),
            kSOk);
  IAdder* adder = nullptr;
  ASSERT_EQ(unknown->QueryInterface(kIidAdder, reinterpret_cast<void**>(&adder)), kSOk);
  // QueryInterface took a reference of its own, so the adder stays alive and its Release below is
  // the last one, returning 0.
  unknown->Release();
  EXPECT_EQ(adder->Add(2, 3), 105);  // the server's own factory adds 100
  EXPECT_EQ(adder->Release(), 0u);

  // The interface asked for is the server's answer.
  void* out = &unknown;
  // The class is found and its server loads, so the failure is kENoInterface and not
  // kClassENotRegistered.
  EXPECT_EQ(com_.CreateInstance(kClsidAdder, nullptr, kClsctxInprocServer, kIidIClassFactory, &out),
            kENoInterface);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ComRuntimeTest, CreationFailures) {
  // Three ids that differ from the adder's: the first is registered with a path where no file
  // exists, the second with a library that is no COM server, the third not at all.
  const Guid missing_library = {0x5A1E0003, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
  const Guid not_a_server = {0x5A1E0004, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}};
  const Guid unregistered = {0x5A1E0005, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 5}};
  RegisterServer(kClsidAdder, ZEP_TEST_COM_SERVER);
  RegisterServer(missing_library, folder_.File("libnothing.so"));
  // A shared object without DllGetClassObject (libc's own is fine for that).
  RegisterServer(not_a_server, "libm.so.6");
  // Serves twice: as a non-null outer object for the aggregation case and as the non-null start
  // value of out in the loop.
  AdderFactory outer_object;
  struct Case {
    const char* what;
    Guid clsid;
    IUnknown* outer;
    std::uint32_t context;
    HResult want;
  };
  // Each row breaks one thing. The adder is registered correctly, so "local server only" fails
  // purely because the context rules out the in-process entry, and "aggregation" purely because of
  // the outer object.
  const Case cases[] = {
      {"no registration", unregistered, nullptr, kClsctxAgentManager, kClassENotRegistered},
      {"local server only", kClsidAdder, nullptr, kClsctxLocalServer, kClassENotRegistered},
      {"aggregation", kClsidAdder, &outer_object, kClsctxAgentManager, kClassENoAggregation},
      {"library missing", missing_library, nullptr, kClsctxInprocServer,
       HResultFromWin32(kErrorModNotFound)},
      {"no DllGetClassObject", not_a_server, nullptr, kClsctxInprocServer, kCoEErrorInDll},
  };
  for (const Case& c : cases) {
    void* out = &outer_object;
    EXPECT_EQ(com_.CreateInstance(c.clsid, c.outer, c.context, kIidIUnknown, &out), c.want)
        << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  // Kept out of the table because the loop passes a valid out pointer each time.
  EXPECT_EQ(com_.CreateInstance(kClsidAdder, nullptr, kClsctxInprocServer, kIidIUnknown, nullptr),
            kEPointer);
  EXPECT_EQ(com_.Run(nullptr), kEInvalidArg);
}

// Type library description in the line-based form that ParseTypeLibraryText reads, with a key and
// then its value on each line.
constexpr char kTypeLibrary[] =
    "name ZEPTNGAGENTLib\n"
    "libid {8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\n"
    "version 1.0\n"
    "lcid 0x409\n"
    "helpstring ZEPTNGAgent 1.0 Type Library\n";
// Must stay equal to the libid line above. The last two groups of the text, ABE6 and 0004AC2EAF51,
// form the eight trailing bytes.
constexpr Guid kLibId = {
    0x8DFED711, 0xAFA1, 0x11D2, {0xAB, 0xE6, 0x00, 0x04, 0xAC, 0x2E, 0xAF, 0x51}};

TEST_F(ComRuntimeTest, RegistersTheEmbeddedTypeLibraryAsWindowsDoes) {
  // The size leaves out the literal's terminating nul, which is not part of the resource.
  const BuiltinResource table[] = {{"TYPELIB", 1, kTypeLibrary, sizeof kTypeLibrary - 1}};
  portable::BuiltinResources resources(table, 1);
  // RegisterTypeLibrary receives only a path, so it takes the resource from the scoped
  // environment. The resources are declared first and therefore outlive it.
  ScopedEnv env(Env{.resources = &resources});
  ASSERT_EQ(com_.RegisterTypeLibrary("/opt/zep/bin/zeptngagent"), kSOk);
  const std::string version = "TypeLib\\{8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\\1.0";
  struct Expected {
    std::string key;
    std::string text;
  };
  // Shows how the values are derived: HELPDIR is the program path without its last component, and
  // lcid 0x409 becomes the key "409", in hex without prefix or padding.
  for (const Expected& e :
       {Expected{version, "ZEPTNGAgent 1.0 Type Library"}, Expected{version + "\\FLAGS", "0"},
        Expected{version + "\\HELPDIR", "/opt/zep/bin"},
        Expected{version + "\\409\\win32", "/opt/zep/bin/zeptngagent"}}) {
    const testing::Read r = testing::ReadValue(registry_, kHkeyClassesRoot, e.key, nullptr);
    ASSERT_EQ(r.error, kErrorSuccess) << e.key;
    EXPECT_EQ(r.type, kRegSz);
    EXPECT_EQ(r.data, testing::Text(e.text)) << e.key;
  }

  // Another version of the library keeps the library key when this one goes.
  ASSERT_EQ(portable::SetTextValue(registry_, kHkeyClassesRoot,
                                   "TypeLib\\{8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\\2.0\\0\\win32",
                                   "", "/old"),
            kErrorSuccess);
  EXPECT_EQ(com_.UnregisterTypeLibrary(kLibId, 1, 0, 0x409), kSOk);
  EXPECT_EQ(testing::ReadValue(registry_, kHkeyClassesRoot, version, nullptr).error,
            kErrorFileNotFound);
  EXPECT_TRUE(portable::HasSubKeys(registry_, kHkeyClassesRoot,
                                   "TypeLib\\{8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}"));
  // Version 1.0 was removed just above, so a second removal is an error and not a silent success.
  EXPECT_EQ(com_.UnregisterTypeLibrary(kLibId, 1, 0, 0x409), kTypeERegistryAccess);
  // Matches the planted key, version 2.0 with lcid 0. It is the last version, so the library key
  // itself must disappear with it.
  EXPECT_EQ(com_.UnregisterTypeLibrary(kLibId, 2, 0, 0), kSOk);
  RegKey gone = 0;
  EXPECT_EQ(registry_.OpenKey(kHkeyClassesRoot, "TypeLib\\{8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}",
                              0, kKeyRead, &gone),
            kErrorFileNotFound);
}

TEST_F(ComRuntimeTest, NoTypeLibraryResourceIsAnError) {
  portable::BuiltinResources resources(nullptr, 0);
  ScopedEnv env(Env{.resources = &resources});
  EXPECT_EQ(com_.RegisterTypeLibrary("/opt/zep/bin/zeptngagent"), kTypeECantLoadLibrary);
  // A failed registration must not leave a partly written key behind.
  EXPECT_FALSE(portable::HasSubKeys(registry_, kHkeyClassesRoot, "TypeLib"));
}

struct TypeLibraryCase {
  const char* label;
  const char* text;
  bool ok;
  // Compared only when ok is true; the failing cases put zeros here.
  std::uint16_t major, minor;
  std::uint32_t lcid;
};

class TypeLibraryTextTest : public ::testing::TestWithParam<TypeLibraryCase> {};

TEST_P(TypeLibraryTextTest, Parses) {
  const TypeLibraryCase& c = GetParam();
  portable::TypeLibraryInfo info;
  ASSERT_EQ(portable::ParseTypeLibraryText(c.text, &info), c.ok) << c.text;
  if (!c.ok) return;
  EXPECT_TRUE(SameGuid(info.libid, kLibId));
  EXPECT_EQ(info.major, c.major);
  EXPECT_EQ(info.minor, c.minor);
  EXPECT_EQ(info.lcid, c.lcid);
}

// Both separators, a space and "=", are accepted, as are hex and decimal lcids: 0x409 and 1033 are
// the same number. The version is two integers and not a decimal fraction, so 2.13 gives major 2
// and minor 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeLibraryTextTest,
    ::testing::Values(
        TypeLibraryCase{"TheProgramsOwn", kTypeLibrary, true, 1, 0, 0x409},
        TypeLibraryCase{"CommentsLineEndsAndExtraKeys",
                        "# comment\nlibid={8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\r\nversion=2.13\n"
                        "lcid=1033\nextra=ignored\n",
                        true, 2, 13, 1033},
        TypeLibraryCase{"NoLibid", "version 1.0\n", false, 0, 0, 0},
        TypeLibraryCase{"NoVersion", "libid {8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\n", false, 0, 0,
                        0},
        TypeLibraryCase{"VersionWithoutMinor",
                        "libid {8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\nversion 1\n", false, 0, 0,
                        0},
        TypeLibraryCase{"MinorNotANumber",
                        "libid {8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\nversion 1.x\n", false, 0, 0,
                        0},
        TypeLibraryCase{"LibidNotAGuid", "libid {not a guid}\nversion 1.0\n", false, 0, 0, 0}));

}  // namespace
}  // namespace zep::platform
