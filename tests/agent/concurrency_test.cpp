// Discovery events arriving on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "agent/host_locks.h"
#include "agent_world.h"

namespace zep::agent::testing {
namespace {

using platform::HResult;

class ConcurrencyTest : public AgentWorld {
 public:
  void SetUp() override {
    ConnectRepository();
    agent = &MakeAgent({"Server", "Workstation"});
    ASSERT_TRUE(agent->ConnectAgentManager());
  }

  // Letting other threads in between the repository's calls widens every window in
  // which overlapping events could interleave.
  void YieldOnEveryCall() {
    memory.set_fault([](const MemoryRepository::Call&) -> std::optional<wv::Result> {
      std::this_thread::yield();
      return std::nullopt;
    });
  }

  DiscoveryAgent* agent = nullptr;
};

TEST_F(ConcurrencyTest, OverlappingEventsCreateExactlyOneManagedSystemPerHost) {
  constexpr int kHosts = 4;
  constexpr int kEventsPerHost = 48;
  std::vector<Uuid> hosts;
  std::vector<ComPtr<FakeServerDescription>> servers;
  for (int h = 0; h < kHosts; ++h) {
    const std::string address = "10.0.0." + std::to_string(h + 1);
    hosts.push_back(
        AddHost(h % 2 == 0 ? "Server" : "Workstation", "srv" + std::to_string(h), address));
    servers.push_back(FakeServerDescription::Make(address));
    servers.back()->set_launch_value(platform::kSOk, 100 + h);
    servers.back()->set_status(platform::kSOk, 4);
  }
  std::vector<FakeAgentManager::Event> events;
  for (int i = 0; i < kEventsPerHost; ++i) {
    for (int h = 0; h < kHosts; ++h) {
      const std::int16_t code = i % 4 == 3   ? kServerChanged
                                : i % 4 == 2 ? kStatusChanged
                                             : kServerFound;
      events.push_back({servers[h].get(), code});
    }
  }
  YieldOnEveryCall();

  const std::vector<HResult> results = manager->DeliverConcurrently(events, 8);

  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].code == kServerFound) {
      EXPECT_EQ(results[i], 1) << i;
    }
  }
  for (int h = 0; h < kHosts; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(SystemsOf(hosts[h]).size(), 1u);
    EXPECT_EQ(memory.Children(hosts[h], "Unispace").size(), 1u);
  }
  EXPECT_EQ(memory.Objects("Korvane").size(), static_cast<std::size_t>(kHosts));
  EXPECT_EQ(memory.Children(repository::theBusinessView.uuid, "Korvane").size(),
            static_cast<std::size_t>(kHosts));
  EXPECT_EQ(memory.OpenLists(), 0);
  EXPECT_EQ(memory.OpenResults(), 0);
}

TEST_F(ConcurrencyTest, AnEventForOneHostDoesNotWaitForAnotherHostsCreation) {
  AddHost("Server", "a", "10.0.0.1");
  Uuid b = AddHost("Server", "b", "10.0.0.2");
  auto server_a = FakeServerDescription::Make("10.0.0.1");
  auto server_b = FakeServerDescription::Make("10.0.0.2");

  std::mutex mutex;
  std::condition_variable changed;
  bool a_creating = false;
  bool b_done = false;
  bool b_done_while_a_waited = false;
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == 40 && call.detail.find("KOA_a") != std::string::npos) {
      std::unique_lock lock(mutex);
      a_creating = true;
      changed.notify_all();
      // Bounded, so a lock that serialises the hosts fails the test instead of hanging it.
      b_done_while_a_waited =
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return b_done; });
    }
    return std::nullopt;
  });

  std::thread first([&] { EXPECT_EQ(manager->Deliver(server_a.get(), kServerFound), 1); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return a_creating; }));
  }
  EXPECT_EQ(manager->Deliver(server_b.get(), kServerFound), 1);
  {
    std::lock_guard lock(mutex);
    b_done = true;
  }
  changed.notify_all();
  first.join();

  EXPECT_TRUE(b_done_while_a_waited);
  EXPECT_EQ(SystemsOf(b).size(), 1u);
  EXPECT_EQ(memory.Objects("Korvane").size(), 2u);
}

TEST_F(ConcurrencyTest, TheScopeIsReloadedWhileEventsReadIt) {
  WriteScope(std::nullopt, kPartialScopeKey, {"Server", "Workstation"});
  Uuid host = AddHost("Workstation", "w1", "10.0.0.9");
  auto server = FakeServerDescription::Make("10.0.0.9");
  std::vector<FakeAgentManager::Event> events(64, {server.get(), kServerFound});

  std::thread loader([&] {
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(agent->LoadDiscoveryScope());
  });
  manager->DeliverConcurrently(events, 4);
  loader.join();

  EXPECT_EQ(SystemsOf(host).size(), 1u);
}

TEST_F(ConcurrencyTest, EventsDuringTheAgentsTeardownFindNoAgent) {
  AddHost("Server", "s1", "10.0.0.1");
  auto server = FakeServerDescription::Make("10.0.0.1");
  std::vector<FakeAgentManager::Event> events(64, {server.get(), kStatusChanged});
  YieldOnEveryCall();

  std::thread deliver([&] { manager->DeliverConcurrently(events, 4); });
  delete agent;
  agent = nullptr;
  deliver.join();

  // The agent manager still holds the sink; events now match nothing.
  memory.ClearCalls();
  EXPECT_EQ(manager->Deliver(server.get(), kServerFound), platform::kSOk);
  EXPECT_TRUE(memory.Lines({47}).empty());
  EXPECT_EQ(module_lock.count.load(), 1);
}

// The session end closes the connection, which clears its repository handle, while
// events on other threads read that handle.
TEST_F(ConcurrencyTest, TheConnectionClosesWhileEventsRun) {
  std::vector<Uuid> hosts;
  std::vector<ComPtr<FakeServerDescription>> servers;
  for (int h = 0; h < 3; ++h) {
    const std::string address = "10.0.1." + std::to_string(h + 1);
    hosts.push_back(AddHost("Server", "h" + std::to_string(h), address));
    servers.push_back(FakeServerDescription::Make(address));
  }
  std::vector<FakeAgentManager::Event> events;
  for (int i = 0; i < 32; ++i)
    for (const auto& server : servers)
      events.push_back({server.get(), i % 2 == 0 ? kServerFound : kStatusChanged});
  YieldOnEveryCall();

  std::thread deliver([&] { manager->DeliverConcurrently(events, 6); });
  agent->OnEndSession();
  deliver.join();

  EXPECT_EQ(repo(), 0u);
  for (const Uuid& host : hosts) EXPECT_LE(SystemsOf(host).size(), 1u);
  // With the connection closed events are turned away.
  const Uuid later = AddHost("Server", "late", "10.0.1.9");
  auto late = FakeServerDescription::Make("10.0.1.9");
  EXPECT_EQ(manager->Deliver(late.get(), kServerFound), platform::kEAbort);
  EXPECT_TRUE(SystemsOf(later).empty());
}

TEST(HostLocksTest, OneHolderPerHostAndNoEntryLeftBehind) {
  HostLocks locks;
  std::atomic<bool> other_host_taken{false};
  std::atomic<bool> same_host_taken{false};
  std::thread same_host;
  {
    HostLocks::Hold a = locks.Acquire("10.0.0.1");
    std::thread([&] {
      HostLocks::Hold b = locks.Acquire("10.0.0.2");
      other_host_taken = true;
    }).join();
    EXPECT_TRUE(other_host_taken);
    same_host = std::thread([&] {
      HostLocks::Hold again = locks.Acquire("10.0.0.1");
      same_host_taken = true;
    });
    // Given time to get in, the waiter still cannot while `a` is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(same_host_taken);
  }
  same_host.join();
  EXPECT_TRUE(same_host_taken);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace zep::agent::testing
