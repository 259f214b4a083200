// The library as COM loads it: its exported entry points, its own copy of the platform
// facilities, and its files in the machine folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/agent_manager.h"
#include "platform/env.h"
#include "platform/testing/temp_folder.h"
#include "standins/agentmgr/com_ref.h"
#include "standins/agentmgr/exports.h"
#include "tests/platform/registry_helpers.h"
#include "tests/standins/agentmgr/fake_sink.h"
#include "tests/standins/agentmgr/test_support.h"

namespace zep::agentmgr::testing {
namespace {

using platform::HResult;

// The literal is unsigned because its top bit, which marks a failure in COM, is set; the cast
// turns it into the signed-style result that the entry points return.
constexpr HResult kClassEClassNotAvailable = static_cast<HResult>(0x80040111u);
constexpr const char* kClassKey = "CLSID\\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}";
constexpr const char* kServerKey = "CLSID\\{CDAE57ED-805B-11D2-B5C5-00A0C90830A3}\\InprocServer32";

// Gives each test a machine folder of its own. Tests that hold references must drop them before
// their body ends, because TearDown asks the library whether it could be unloaded.
class ModuleTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone and before machine_ is destroyed, so any answer but
  // S_OK means that the test or the library leaked a reference or a server lock.
  void TearDown() override { EXPECT_EQ(DllCanUnloadNow(), platform::kSOk); }

  // DllGetClassObject returns a reference that is already counted. Adopt takes it over without
  // adding another, so the ComRef's release is the one that balances it.
  ComRef<platform::IClassFactory> Factory() {
    void* out = nullptr;
    EXPECT_EQ(DllGetClassObject(agent::kClsidAgentManager, platform::kIidIClassFactory, &out),
              platform::kSOk);
    return ComRef<platform::IClassFactory>::Adopt(static_cast<platform::IClassFactory*>(out));
  }

  // The factory is a temporary that dies at the end of the call's statement, so afterwards the
  // manager alone keeps the library from being unloadable.
  ComRef<agent::IAgentManager> Create() {
    void* out = nullptr;
    EXPECT_EQ(Factory()->CreateInstance(nullptr, agent::kIidAgentManager, &out), platform::kSOk);
    return ComRef<agent::IAgentManager>::Adopt(static_cast<agent::IAgentManager*>(out));
  }

  // Reads a string value under HKEY_CLASSES_ROOT; an empty name means the key's default value. The
  // last stored byte is dropped as the terminator, so the five bytes of "Both" with its NUL come
  // back as "Both". A read error and a value without data both give "<missing>".
  std::string RegistryText(const char* key, const char* name) {
    const auto read = platform::testing::ReadValue(*platform::Env::Current().registry,
                                                   platform::kHkeyClassesRoot, key, name);
    if (read.error != platform::kErrorSuccess || read.data.empty()) return "<missing>";
    return std::string(read.data.begin(), read.data.end() - 1);
  }

  // The library and this test find the registry and the files here.
  platform::testing::ScopedMachineFolder machine_;
};

TEST_F(ModuleTest, ClassObjectIsGivenForTheAgentManagerClassOnly) {
  struct Case {
    const char* name;
    platform::Guid clsid;
    platform::Guid iid;
    HResult result;
  };
  // The last row passes an interface id as the class id: a well-formed GUID that names no class
  // here. The row before it has the right class, so its refusal comes from the interface.
  const Case cases[] = {
      {"class factory", agent::kClsidAgentManager, platform::kIidIClassFactory, platform::kSOk},
      {"IUnknown", agent::kClsidAgentManager, platform::kIidIUnknown, platform::kSOk},
      {"the manager's interface", agent::kClsidAgentManager, agent::kIidAgentManager,
       platform::kENoInterface},
      {"another class", agent::kIidAgentManager, platform::kIidIClassFactory,
       kClassEClassNotAvailable},
  };
  for (const Case& c : cases) {
    // Starts at a non-null value, so the null check for the refused cases proves that the call
    // itself cleared the pointer.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &out), c.result) << c.name;
    if (c.result == platform::kSOk) {
      ASSERT_NE(out, nullptr) << c.name;
      // Gives back the reference that the successful call handed out; otherwise TearDown would
      // find the library still in use.
      static_cast<platform::IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
    }
  }
  EXPECT_EQ(DllGetClassObject(agent::kClsidAgentManager, platform::kIidIClassFactory, nullptr),
            platform::kEPointer);
}

TEST_F(ModuleTest, FactoryRefusesAggregationAndUnknownInterfaces) {
  ComRef<platform::IClassFactory> factory = Factory();
  ASSERT_TRUE(factory);
  struct Case {
    const char* name;
    bool outer;
    platform::Guid iid;
    HResult result;
  };
  const Case cases[] = {
      {"IUnknown", false, platform::kIidIUnknown, platform::kSOk},
      {"the manager's interface", false, agent::kIidAgentManager, platform::kSOk},
      {"the sink's interface", false, agent::kIidDiscoveryEvents, platform::kENoInterface},
      {"an outer object", true, platform::kIidIUnknown, platform::kClassENoAggregation},
  };
  for (const Case& c : cases) {
    // As above, a non-null start shows that a refused creation clears the pointer.
    void* out = reinterpret_cast<void*>(0x1);
    // The factory serves as the outer object simply because it is a COM object at hand. The row
    // asks for IUnknown, so the refusal is due to the aggregation and not to the interface.
    EXPECT_EQ(factory->CreateInstance(c.outer ? factory.get() : nullptr, c.iid, &out), c.result)
        << c.name;
    if (c.result == platform::kSOk) {
      ASSERT_NE(out, nullptr) << c.name;
      // Release returns the count that is left. Zero shows that CreateInstance handed out exactly
      // one reference and kept none of its own.
      EXPECT_EQ(static_cast<platform::IUnknown*>(out)->Release(), 0u) << c.name;
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
    }
  }
  EXPECT_EQ(factory->CreateInstance(nullptr, platform::kIidIUnknown, nullptr), platform::kEPointer);
}

// Holds the library by one thing at a time (a factory, a lock, a manager, a description) and
// checks that each is enough by itself to refuse the unload.
TEST_F(ModuleTest, UnloadWaitsForObjectsFactoriesAndLocks) {
  EXPECT_EQ(DllCanUnloadNow(), platform::kSOk);
  {
    ComRef<platform::IClassFactory> factory = Factory();
    EXPECT_EQ(DllCanUnloadNow(), platform::kSFalse) << "a factory reference is held";
    // The lock is taken through this factory but outlives it: after the block no factory reference
    // is left, and the library must still refuse.
    EXPECT_EQ(factory->LockServer(1), platform::kSOk);
  }
  EXPECT_EQ(DllCanUnloadNow(), platform::kSFalse) << "the server is locked";
  // Unlocking needs a factory again. This one is a temporary, gone by the end of the statement, so
  // it doesn't disturb the check that follows.
  Factory()->LockServer(0);
  EXPECT_EQ(DllCanUnloadNow(), platform::kSOk);
  {
    ComRef<agent::IAgentManager> manager = Create();
    ASSERT_TRUE(manager);
    EXPECT_EQ(DllCanUnloadNow(), platform::kSFalse) << "a manager is alive";
    // Written after the manager was made, so the address can be found only once the running
    // manager has read the file again.
    WriteFile(machine_.File("servers.txt"), "10.0.0.1 1 2\n");
    // The manager read the file when it was made; give its watcher time to see it.
    ComRef<agent::IServerDescription> server;
    // Up to 500 tries with a 10 ms sleep after each miss, about 5 seconds in all; the loop ends
    // early as soon as the address is found.
    for (int i = 0; i < 500 && !server; ++i) {
      server = FindServer(*manager.get(), "10.0.0.1");
      if (!server) platform::Env::Default().kernel->Sleep(10);
    }
    ASSERT_TRUE(server) << "the watcher never read the new servers file";
    // Assigning an empty ComRef releases the manager while the description lives on, which leaves
    // the description as the sole reason to refuse.
    manager = ComRef<agent::IAgentManager>();
    EXPECT_EQ(DllCanUnloadNow(), platform::kSFalse) << "a description is alive";
  }
  EXPECT_EQ(DllCanUnloadNow(), platform::kSOk);
}

TEST_F(ModuleTest, ManagerReportsTheServersOfTheMachineFolder) {
  // Both files must be in place before Create, because the manager reads the servers when it is
  // made.
  WriteFile(machine_.File("servers.txt"), "10.1.2.3 2 77\n");
  WriteFile(machine_.File("agentmgr.knobs"), "workers 2\npoll_ms 0\n");
  // Declared outside the block so that it outlives the manager, which holds references to it. The
  // check after the block then shows that the manager gave them all back.
  FakeSink sink;
  {
    ComRef<agent::IAgentManager> manager = Create();
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->AttachSink(&sink), platform::kSOk);
    platform::BstrOwner address(std::string("10.1.2.3"));
    EXPECT_EQ(manager->SubmitAddress(address.get(), 1), platform::kSOk);
    ASSERT_TRUE(sink.WaitForEvents(1));
    // The s2 and l77 come from the line in servers.txt, whose fields are address, status and
    // launch value.
    EXPECT_EQ(sink.events()[0].Text(), "2 10.1.2.3 s2 l77");
  }
  EXPECT_EQ(sink.refs(), 0);
}

TEST_F(ModuleTest, RegistrationWritesTheEntriesAndAFolderThatTheManagerThenUses) {
  platform::testing::TempFolder elsewhere;
  WriteFile(elsewhere.File("servers.txt"), "10.9.9.9 4 5\n");
  ASSERT_EQ(AgentMgrRegisterServerAt("/opt/zep/libAgentMgr.so", elsewhere.path().c_str()),
            platform::kSOk);
  EXPECT_EQ(RegistryText(kClassKey, ""), "AgentMgr stand-in");
  EXPECT_EQ(RegistryText(kClassKey, "MachineFolder"), elsewhere.path());
  EXPECT_EQ(RegistryText(kServerKey, ""), "/opt/zep/libAgentMgr.so");
  EXPECT_EQ(RegistryText(kServerKey, "ThreadingModel"), "Both");
  {
    ComRef<agent::IAgentManager> manager = Create();
    ASSERT_TRUE(manager);
    ComRef<agent::IServerDescription> server = FindServer(*manager.get(), "10.9.9.9");
    ASSERT_TRUE(server) << "the registered folder's servers file was not read";
    EXPECT_EQ(server->Launch(0, -1, 12, nullptr), platform::kSOk);
  }
  std::ifstream log(elsewhere.File("launch.log"));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  // Searches instead of comparing because the line has other text before the address. The three
  // numbers are the ones passed to Launch, in the same order.
  EXPECT_NE(line.find(" 10.9.9.9 0 -1 12"), std::string::npos) << line;

  // Without a module path nothing is written; the library's own path is the default.
  EXPECT_EQ(AgentMgrRegisterServerAt("", nullptr), platform::kEInvalidArg);
  EXPECT_EQ(AgentMgrRegisterServerAt(nullptr, nullptr), platform::kEInvalidArg);
  ASSERT_EQ(DllRegisterServer(), platform::kSOk);
  EXPECT_EQ(RegistryText(kServerKey, ""), ZEP_AGENTMGR_LIBRARY);
  // Registering without a folder also removes the MachineFolder value that the earlier
  // registration left behind.
  EXPECT_EQ(RegistryText(kClassKey, "MachineFolder"), "<missing>");
  EXPECT_EQ(DllUnregisterServer(), platform::kSOk);
  EXPECT_EQ(RegistryText(kClassKey, ""), "<missing>");
  // Unregistering again, with the entries already gone, still succeeds.
  EXPECT_EQ(DllUnregisterServer(), platform::kSOk);
}

// As regsvr32 registers a copy of the library: the copy's own path is written, not the
// one the library was built at.
TEST_F(ModuleTest, ServerRegistrationOfACopyNamesTheCopy) {
  platform::testing::TempFolder elsewhere;
  const std::string copy = elsewhere.File("libAgentMgr.so");
  std::filesystem::copy_file(ZEP_AGENTMGR_LIBRARY, copy);
  // RTLD_LOCAL keeps the copy's symbols out of the global scope, so they can be reached only
  // through this handle.
  void* library = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using Entry = HResult (*)();
  // Looked up through the handle, because a plain call to DllRegisterServer would run the library
  // this test is linked with and write that one's path.
  const auto register_server = reinterpret_cast<Entry>(::dlsym(library, "DllRegisterServer"));
  const auto can_unload = reinterpret_cast<Entry>(::dlsym(library, "DllCanUnloadNow"));
  ASSERT_NE(register_server, nullptr);
  ASSERT_NE(can_unload, nullptr);
  EXPECT_EQ(register_server(), platform::kSOk);
  EXPECT_EQ(RegistryText(kServerKey, ""), copy);
  EXPECT_EQ(can_unload(), platform::kSOk);
  ::dlclose(library);
  // The entries are filed under the class id and not under the library's path, so the linked
  // library can remove what the copy wrote.
  EXPECT_EQ(DllUnregisterServer(), platform::kSOk);
}

TEST_F(ModuleTest, RegistrationToolRegistersTheLibraryBesideIt) {
  const std::string tool = ZEP_AGENTMGR_REGISTER_TOOL;
  struct Step {
    std::string arguments;
    int exit_code;
    const char* library;  // InprocServer32 afterwards
    const char* folder;   // MachineFolder afterwards
  };
  // The steps run in order on one registry, so each row expects what the rows before it left.
  // Wrong usage exits with 2 and changes nothing, and a help flag wins over whatever else is on
  // the line, even --unregister.
  const Step steps[] = {
      {"", 0, ZEP_AGENTMGR_LIBRARY, "<missing>"},
      {"--folder /srv/zep --module /x/libAgentMgr.so", 0, "/x/libAgentMgr.so", "/srv/zep"},
      {"--bogus", 2, "/x/libAgentMgr.so", "/srv/zep"},
      {"--folder", 2, "/x/libAgentMgr.so", "/srv/zep"},
      {"--help", 0, "/x/libAgentMgr.so", "/srv/zep"},
      {"--unregister /?", 0, "/x/libAgentMgr.so", "/srv/zep"},
      {"-? --folder /elsewhere", 0, "/x/libAgentMgr.so", "/srv/zep"},
      {"--unregister", 0, "<missing>", "<missing>"},
  };
  for (const Step& step : steps) {
    // The quotes keep a tool path with spaces in one piece for the shell.
    const std::string command = "'" + tool + "' " + step.arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), step.exit_code) << step.arguments;
    EXPECT_EQ(RegistryText(kServerKey, ""), step.library) << step.arguments;
    EXPECT_EQ(RegistryText(kClassKey, "MachineFolder"), step.folder) << step.arguments;
  }
}

TEST(RegisterTool, UsageGoesToStandardOutputWhenAskedForAndToStandardErrorOnWrongUsage) {
  const std::string tool = ZEP_AGENTMGR_REGISTER_TOOL;
  // Runs the tool through the shell and returns what reaches the pipe; the caller's redirections
  // decide which stream that is.
  auto output = [&](const std::string& redirected) {
    std::string text;
    FILE* pipe = ::popen(("'" + tool + "' " + redirected).c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
    return text;
  };
  for (const char* flag : {"-h", "--help", "/?", "-?"}) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the usage line.
    EXPECT_EQ(output(std::string(flag) + " 2>/dev/null").rfind("usage: agentmgr-register", 0), 0u)
        << flag;
    // The order of the redirections matters: standard error is sent to the pipe first, and only
    // then is standard output thrown away, so what is read is standard error alone.
    EXPECT_EQ(output(std::string(flag) + " 2>&1 >/dev/null"), "") << flag;
  }
  EXPECT_EQ(output("--bogus 2>/dev/null"), "");
  EXPECT_EQ(output("--bogus 2>&1 >/dev/null").rfind("usage: agentmgr-register", 0), 0u);
}

}  // namespace
}  // namespace zep::agentmgr::testing
