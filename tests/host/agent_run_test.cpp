// The host's run with the real discovery agent: the module lock that ends a plain
// process when the agent's start fails, and the session end that the agent's window
// turns into the end of a service run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/agent_manager.h"
#include "agent/discovery_agent.h"
#include "agent/testing/fake_agent_manager.h"
#include "agent/testing/memory_repository.h"
#include "host/service_host.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/wv_api.h"
#include "tests/host/host_world.h"
#include "tests/host/registry_view.h"

namespace zep::host {
namespace {

using platform::kServiceRunning;
using platform::kServiceStartPending;
using platform::kServiceStopped;
using ::testing::ElementsAre;

class AgentRunTest : public testing::HostWorld {
 protected:
  AgentRunTest() {
    repository::theConnection = repository::RepositoryConnection();
    repository::theBusinessView = repository::BusinessViewObject();
    InitHost(0, kServiceNameId);
    // The agent's own creation, then the probe for the loop.
    theHost.create_agent = [this] {
      agent_started = agent::CreateDiscoveryAgent();
      probe.Arm();
      return agent_started;
    };
  }
  ~AgentRunTest() override {
    delete agent::theAgent;
    wv::Bind(nullptr);
  }

  bool agent_started = true;
};

TEST_F(AgentRunTest, PlainProcessWhoseAgentFailsEndsAtItsFirstWait) {
  // No client library: the connection fails, the agent is torn down and its sink goes.
  theHost.as_service = false;
  ::testing::internal::CaptureStdout();
  {
    testing::Watchdog watchdog;
    RunHost();
    EXPECT_FALSE(watchdog.Stop()) << "the loop did not end by itself";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service started\n");
  EXPECT_FALSE(agent_started);
  EXPECT_EQ(agent::theAgent, nullptr);
  EXPECT_EQ(theHost.lock_count.load(), 0);
  EXPECT_EQ(QuitsPosted(), 1);
  // The quit was queued behind the probe posted before the loop, and nothing after it ran.
  EXPECT_EQ(probe.runs(), 1);
  EXPECT_TRUE(scm.statuses().empty());
}

class StartedAgentRunTest : public AgentRunTest {
 protected:
  StartedAgentRunTest()
      : manager(agent::testing::FakeAgentManager::Make()),
        factory(agent::testing::FakeAgentManagerFactory::Make(manager.get())) {
    agent_com.Register(agent::kClsidAgentManager, factory.get());
    wv::Bind(&agent::testing::MemoryRepository::Table());
    // A discovery scope of one class, so the initial sweep has something to read.
    testing::SetTextValue(platform::kHkeyLocalMachine,
                          std::string(agent::kScopeKey) + "\\" + agent::kPartialScopeKey, "class0",
                          "Host");
    memory.Add("Host", {{"name", "srv1"}, {"address", "10.1.2.3"}});
  }

  agent::testing::MemoryRepository memory;
  agent::testing::FakeComRuntime agent_com;
  agent::ComPtr<agent::testing::FakeAgentManager> manager;
  agent::ComPtr<agent::testing::FakeAgentManagerFactory> factory;
  platform::ScopedEnv com_env{[this] {
    platform::Env env;
    env.com = &agent_com;
    return env;
  }()};
};

TEST_F(StartedAgentRunTest, SessionEndAtTheAgentsWindowEndsTheServiceWithoutStopPending) {
  probe.set_action([this] {
    const platform::WindowHandle agent_window = windows.FindByTitle(nullptr, agent::kWindowTitle);
    ASSERT_NE(agent_window, 0u);
    windows.Post(agent_window, platform::kWmQueryEndSession, 0, 0);
  });
  {
    testing::Watchdog watchdog;
    StartHost();
    EXPECT_FALSE(watchdog.Stop()) << "the run did not end by itself";
  }
  EXPECT_TRUE(agent_started);
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopped));
  EXPECT_THAT(event_log.texts(), ElementsAre("Service started", "Service stopped"));
  // The sink is held by the agent and the agent manager; the agent stays.
  EXPECT_NE(agent::theAgent, nullptr);
  EXPECT_GE(theHost.lock_count.load(), 1);
  EXPECT_EQ(QuitsPosted(), 0);
}

}  // namespace
}  // namespace zep::host
