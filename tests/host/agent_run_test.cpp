// The host's run with the real discovery agent: the module lock that ends a plain
// process when the agent's start fails, and the session end that the agent's window
// turns into the end of a service run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent_manager.h"
#include "agent/discovery_agent.h"
#include "agent/discovery_sink.h"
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
    theHost.create_agent = [this](agent::StartReport* report) {
      agent_started = agent::CreateDiscoveryAgent(report);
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

TEST_F(AgentRunTest, PlainProcessWhoseAgentFailsEndsWithoutItsLoopAndSaysWhy) {
  // No client library: the connection fails, the agent is torn down and its sink goes.
  theHost.as_service = false;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    testing::Watchdog watchdog;
    StartHost();
    EXPECT_FALSE(watchdog.Stop()) << "the run did not end by itself";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service started\nService stopped\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), theHost.failure.message + "\n");
  EXPECT_EQ(theHost.failure.exit_code, kExitClientLibrary);
  EXPECT_THAT(theHost.failure.message, ::testing::HasSubstr("CAWVAPI.dll cannot be loaded"));
  EXPECT_FALSE(agent_started);
  EXPECT_EQ(agent::theAgent, nullptr);
  EXPECT_EQ(theHost.lock_count.load(), 0);
  // The loop never ran: the probe posted before it was never dispatched.
  EXPECT_EQ(probe.runs(), 0);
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

// The stop ends the agent manager's retries at once instead of after two minutes.
TEST_F(StartedAgentRunTest, StopDuringTheAgentManagerRetriesEndsTheRunAtOnce) {
  manager->ScriptAttach(std::vector<platform::HResult>(30, platform::kEFail));
  kernel.set_on_sleep([this](std::uint32_t) { scm.SendControl(platform::kServiceControlStop); });
  {
    testing::Watchdog watchdog;
    StartHost();
    EXPECT_FALSE(watchdog.Stop()) << "the run did not end by itself";
  }
  EXPECT_FALSE(agent_started);
  EXPECT_EQ(kernel.sleeps(), std::vector<std::uint32_t>{agent::kAgentManagerRetryMs});
  EXPECT_EQ(manager->attach_calls(), 1);
  EXPECT_EQ(scm.states().back(), kServiceStopped);
}

// A stop lets the event inside its step finish it before the run (and the process) ends.
TEST_F(StartedAgentRunTest, StopLetsTheEventInsideFinishBeforeTheRunEnds) {
  memory.Add("Host", {{"name", "srv2"}, {"label", "two"}, {"address", "10.1.2.4"}});
  auto server = agent::testing::FakeServerDescription::Make("10.1.2.4");
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  memory.set_fault(
      [&](const agent::testing::MemoryRepository::Call& call) -> std::optional<wv::Result> {
        if (call.ordinal != 40 || call.detail.rfind("Korvane", 0) != 0) return std::nullopt;
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        return std::nullopt;
      });
  std::atomic<bool> run_ended{false};
  bool ended_before_release = true;
  std::thread event;
  std::thread releaser;
  platform::HResult answered = 0;
  probe.set_action([&] {
    event = std::thread([&] { answered = manager->Deliver(server.get(), agent::kServerFound); });
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return reached; });
    }
    scm.SendControl(platform::kServiceControlStop);
    releaser = std::thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!agent::theAgent->events().gate().closed() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      ended_before_release = run_ended.load();
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    });
  });
  {
    testing::Watchdog watchdog;
    StartHost();
    run_ended = true;
    EXPECT_FALSE(watchdog.Stop()) << "the run did not end by itself";
  }
  if (event.joinable()) event.join();
  if (releaser.joinable()) releaser.join();

  EXPECT_FALSE(ended_before_release);
  EXPECT_EQ(answered, 1);
  const auto systems = memory.Objects("Korvane");
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(agent::testing::MemoryRepository::TextOf(systems[0], "address"), "10.1.2.4");
  EXPECT_EQ(scm.states().back(), kServiceStopped);
}

}  // namespace
}  // namespace zep::host
