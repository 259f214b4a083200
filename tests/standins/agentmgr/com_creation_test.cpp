// The stand-in created the way the agent creates the agent manager: through the COM run
// time, from its registry entry, with the library loaded by the run time alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/agent_manager.h"
#include "platform/env.h"
#include "platform/testing/temp_folder.h"
#include "standins/agentmgr/com_ref.h"
#include "standins/agentmgr/registration.h"
#include "tests/standins/agentmgr/fake_sink.h"
#include "tests/standins/agentmgr/test_support.h"

namespace zep::agentmgr::testing {
namespace {

using platform::HResult;

class ComCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(com().Initialize(platform::kCoinitMultithreaded), platform::kSOk);
  }
  void TearDown() override { com().Uninitialize(); }

  static platform::ComRuntime& com() { return *platform::Env::Current().com; }
  static platform::Registry& registry() { return *platform::Env::Current().registry; }

  platform::testing::ScopedMachineFolder machine_;
};

TEST_F(ComCreationTest, AgentCreatesTheRegisteredStandInAndGetsItsEvents) {
  // Registration must come first: creation goes by the registry entry, and the run time loads the
  // library named there.
  ASSERT_EQ(RegisterServer(registry(), ZEP_AGENTMGR_LIBRARY, ""), platform::kErrorSuccess);
  // The address gets status 2 and launch value 77 here; both come back in the event text as "s2
  // l77".
  WriteFile(machine_.File("servers.txt"), "10.1.2.3 2 77\n");
  // Declared outside the block so that the manager and its references are gone before the sink's
  // count is checked against 0.
  FakeSink sink;
  {
    agent::IAgentManager* created = nullptr;
    ASSERT_EQ(agent::CreateAgentManager(&created), platform::kSOk);
    ComRef<agent::IAgentManager> manager = ComRef<agent::IAgentManager>::Adopt(created);
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->AttachSink(&sink), platform::kSOk);
    platform::BstrOwner address(std::string("10.1.2.3"));
    EXPECT_EQ(manager->SubmitAddress(address.get(), 1), platform::kSOk);
    // The event need not have arrived when SubmitAddress returns, so the test waits before it
    // reads the first entry.
    ASSERT_TRUE(sink.WaitForEvents(1));
    EXPECT_EQ(sink.events()[0].Text(), "2 10.1.2.3 s2 l77");

    ComRef<agent::IServerDescription> server = FindServer(*manager.get(), "10.1.2.3");
    ASSERT_TRUE(server);
    std::int32_t out = -1;
    EXPECT_EQ(server->Launch(0, -1, 4660, &out), platform::kSOk);
  }
  EXPECT_EQ(sink.refs(), 0);
  std::ifstream log(machine_.File("launch.log"));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  // Only the address and the arguments given to Launch are searched for, whatever stands before
  // them in the line.
  EXPECT_NE(line.find(" 10.1.2.3 0 -1 4660"), std::string::npos) << line;
}

TEST_F(ComCreationTest, CreationFailsWithoutAUsableRegistration) {
  struct Case {
    const char* name;
    const char* library;  // null: not registered
    HResult result;
  };
  const Case cases[] = {
      {"not registered", nullptr, platform::kClassENotRegistered},
      {"missing library", "/nonexistent/libAgentMgr.so",
       platform::HResultFromWin32(platform::kErrorModNotFound)},
  };
  for (const Case& c : cases) {
    // Each round starts without an entry, so the second case does not depend on what the first
    // left behind.
    UnregisterServer(registry());
    if (c.library != nullptr) {
      ASSERT_EQ(RegisterServer(registry(), c.library, ""), platform::kErrorSuccess);
    }
    // Starting from a pointer that is not null shows that a failed creation clears the result. It
    // is compared but not dereferenced.
    agent::IAgentManager* created = reinterpret_cast<agent::IAgentManager*>(0x1);
    EXPECT_EQ(agent::CreateAgentManager(&created), c.result) << c.name;
    EXPECT_EQ(created, nullptr) << c.name;
  }
}

}  // namespace
}  // namespace zep::agentmgr::testing
