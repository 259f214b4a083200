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

// Delivers discovery events from several threads through the fake agent manager and checks what
// ends up in the in-memory repository. SetUp opens the repository, makes the agent with its scope,
// then connects it to the agent manager, which gives events their path to the sink. The tests
// overlap events with one another, with a scope reload, with the agent's teardown and with the
// closing of the connection. They use the repository's fault hook to yield or pause inside its
// calls. The last test exercises HostLocks alone.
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
      // nullopt injects no fault, so the repository call goes on as usual and just the timing
      // changes.
      return std::nullopt;
    });
  }

  // Not owned: it is the same object as theAgent, which the fixture's destructor deletes.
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
      // The code repeats every four rounds: found, found, status changed, server changed. With 48
      // rounds each host gets 24 found events, 12 status changes and 12 server changes. The inner
      // loop runs over the hosts, so neighbouring events concern different hosts and the same host
      // returns four events later.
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
      // Results line up with events by index. A found event must answer 1 whether it created the
      // system or met one already made by another thread.
      EXPECT_EQ(results[i], 1) << i;
    }
  }
  for (int h = 0; h < kHosts; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(SystemsOf(hosts[h]).size(), 1u);
    EXPECT_EQ(memory.Children(hosts[h], "Unispace").size(), 1u);
  }
  // Counts over the whole repository and under the business view also catch a surplus object that
  // is not linked to its host: four hosts, four objects.
  EXPECT_EQ(memory.Objects("Korvane").size(), static_cast<std::size_t>(kHosts));
  EXPECT_EQ(memory.Children(repository::theBusinessView.uuid, "Korvane").size(),
            static_cast<std::size_t>(kHosts));
  // Events that lost the race to create must have closed their lists and results too.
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
    // Pauses the first event in the middle of host a's creation. Calls made for host b do not
    // carry KOA_a, so they pass through the hook without waiting.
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
    // Host b's event must not start before a's creation is paused; otherwise the two might run one
    // after the other and prove nothing.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return a_creating; }));
  }
  EXPECT_EQ(manager->Deliver(server_b.get(), kServerFound), 1);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex and before the notification, so the waiting hook cannot miss the change.
    b_done = true;
  }
  changed.notify_all();
  first.join();

  EXPECT_TRUE(b_done_while_a_waited);
  EXPECT_EQ(SystemsOf(b).size(), 1u);
  EXPECT_EQ(memory.Objects("Korvane").size(), 2u);
}

TEST_F(ConcurrencyTest, TheScopeIsReloadedWhileEventsReadIt) {
  // The stored names equal the scope the fixture gave the agent, so Workstation is in scope before
  // and after each reload, and the 64 events must yield one system whatever the timing.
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
  // Deletes the agent while events may still be in flight. The manager's reference keeps the sink
  // alive, so those events have a valid object to call.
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

// A point inside a repository call where one thread is held until the test lets it go.
// Every wait is bounded, so a fault makes the test fail instead of hang.
class Blocker {
 public:
  void Block() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }
  bool WaitReached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// For states another thread reaches without telling anyone; bounded.
template <class Predicate>
bool Eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds the first creation of a "Korvane" object at the blocker.
MemoryRepository::Fault BlockManagedSystemCreation(Blocker& blocker) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  return [&blocker, first](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == 40 && call.detail.rfind("Korvane", 0) == 0 && first->exchange(false))
      blocker.Block();
    return std::nullopt;
  };
}

struct EndCase {
  const char* label;
  bool session_end;  // else the end of the run
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.label; }

class EventsInsideTest : public ConcurrencyTest, public ::testing::WithParamInterface<EndCase> {
 public:
  // Closes the connection at the session end, or quiesces at the end of the run.
  bool End(std::chrono::milliseconds bound) {
    if (!GetParam().session_end) return QuiesceDiscovery(bound);
    const wv::Handle repository = repo();
    wv::WvUnsubscribe(repository, kNotifyNewObject);  // what the session end does first
    return agent->CloseConnection(bound);
  }
};

// The events inside their step finish it before the connection closes or the run
// ends; new ones are turned away meanwhile.
TEST_P(EventsInsideTest, FinishTheirStepFirstAndNoNewOneGetsIn) {
  const Uuid host = AddHost("Server", "s1", "10.0.0.1");
  AddHost("Server", "s2", "10.0.0.2");
  auto first = FakeServerDescription::Make("10.0.0.1");
  auto second = FakeServerDescription::Make("10.0.0.2");
  first->set_launch_value(platform::kSOk, 7);
  Blocker blocker;
  memory.set_fault(BlockManagedSystemCreation(blocker));

  HResult inside = 0;
  std::thread event([&] { inside = manager->Deliver(first.get(), kServerFound); });
  EXPECT_TRUE(blocker.WaitReached());
  std::atomic<bool> ended{false};
  bool drained = false;
  std::thread ending([&] {
    drained = End(std::chrono::seconds(20));
    ended = true;
  });
  EXPECT_TRUE(Eventually([&] { return agent->events().gate().closed(); }));
  EXPECT_EQ(manager->Deliver(second.get(), kServerFound), platform::kEAbort);
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(memory.Lines({4}).empty()) << "closed under a running event";
  blocker.Release();
  event.join();
  ending.join();

  EXPECT_TRUE(drained);
  EXPECT_EQ(inside, 1);
  const auto systems = SystemsOf(host);
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(MemoryRepository::TextOf(systems[0], "address"), "10.0.0.1");
  EXPECT_EQ(std::get<std::int32_t>(systems[0].at("Launch_LParam")), 7);
  EXPECT_EQ(memory.Objects("Korvane").size(), 1u);
  EXPECT_EQ(memory.Lines({4}).size(), GetParam().session_end ? 1u : 0u);
  EXPECT_EQ(kernel.StopRequested(), !GetParam().session_end);
}

// A repository call that does not come back never holds the end up beyond its bound;
// the connection then stays open under the event rather than closing under it.
TEST_P(EventsInsideTest, AStuckEventIsWaitedForOnlyWithinTheBound) {
  AddHost("Server", "s1", "10.0.0.1");
  auto first = FakeServerDescription::Make("10.0.0.1");
  Blocker blocker;
  memory.set_fault(BlockManagedSystemCreation(blocker));
  std::thread event([&] { manager->Deliver(first.get(), kServerFound); });
  EXPECT_TRUE(blocker.WaitReached());

  EXPECT_FALSE(End(std::chrono::milliseconds(0)));
  EXPECT_TRUE(memory.Lines({4}).empty());
  EXPECT_NE(repo(), 0u);
  blocker.Release();
  event.join();
  EXPECT_EQ(memory.Objects("Korvane").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, EventsInsideTest,
                         ::testing::Values(EndCase{"SessionEnd", true}, EndCase{"EndOfRun", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// An agent manager that answers a server's status or launch value only once its other
// deliveries for that server have returned: the sink asks before it takes the host's
// lock, so the second delivery is never stuck behind the first.
TEST_F(ConcurrencyTest, TheDescriptionIsAskedWithNoLockOfOursHeld) {
  AddHost("Server", "s1", "10.0.0.1");
  auto asking = FakeServerDescription::Make("10.0.0.1");
  auto other = FakeServerDescription::Make("10.0.0.1");
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool other_done = false;
  bool other_done_while_asking = false;
  asking->set_on_ask([&] {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    other_done_while_asking =
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return other_done; });
  });
  std::thread first([&] { EXPECT_EQ(manager->Deliver(asking.get(), kServerFound), 1); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return asked; }));
  }
  std::thread second([&] {
    manager->Deliver(other.get(), kStatusChanged);
    std::lock_guard lock(mutex);
    other_done = true;
    changed.notify_all();
  });
  second.join();
  first.join();
  EXPECT_TRUE(other_done_while_asking);
  EXPECT_EQ(memory.Objects("Korvane").size(), 1u);
}

struct StartMoment {
  const char* label;
  int ordinal;  // the call of the start during which the event comes
};

void PrintTo(const StartMoment& c, std::ostream* out) { *out << c.label; }

class StartWithEventsTest : public AgentWorld, public ::testing::WithParamInterface<StartMoment> {};

// Events the agent manager delivers as soon as it has the sink, while the start still
// publishes or removes the stale managed systems, wait for the clean-up and the scope:
// none is lost, and the clean-up removes only what the last run left.
TEST_P(StartWithEventsTest, EventsDuringTheCleanUpWaitAndTakeEffect) {
  WriteScope(std::nullopt, kPartialScopeKey, {"Server"});
  const Uuid host = AddHost("Server", "s1", "10.0.0.1");
  const Uuid unispace = memory.Add("Unispace", {{"name", "s1"}});
  memory.AddLink(host, unispace);
  const Uuid stale = memory.Add("Korvane", {{"name", "KOA_s1"},
                                            {"address", "10.0.0.1"},
                                            {"Launch_WParam", 0x0100000A},
                                            {"Launch_LParam", 0}});
  memory.AddLink(unispace, stale);
  auto server = FakeServerDescription::Make("10.0.0.1");

  std::thread event;
  HResult answered = 0;
  std::atomic<bool> delivered{false};
  const int ordinal = GetParam().ordinal;
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal != ordinal || delivered.exchange(true)) return std::nullopt;
    event = std::thread([&] { answered = manager->Deliver(server.get(), kServerFound); });
    // The event stays at the gate while the clean-up goes on.
    EXPECT_TRUE(Eventually([&] { return theAgent->events().gate().waiting() == 1; }));
    return std::nullopt;
  });

  EXPECT_TRUE(CreateDiscoveryAgent());
  if (event.joinable()) event.join();
  ASSERT_TRUE(delivered.load());

  EXPECT_EQ(answered, 1);
  const auto systems = SystemsOf(host);
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_NE(MemoryRepository::UuidOf(systems[0]), stale);
  EXPECT_EQ(memory.Objects("Korvane").size(), 1u);
  EXPECT_EQ(memory.Children(repository::theBusinessView.uuid, "Korvane").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Moments, StartWithEventsTest,
                         ::testing::Values(StartMoment{"AtThePublication", 26},
                                           StartMoment{"DuringTheCleanUp", 45}),
                         [](const auto& info) { return std::string(info.param.label); });

// An agent manager that calls the sink from within the start's own call to it (an
// in-process component may) is not made to wait for the start, which would never end.
TEST_F(AgentWorld, AnEventOnTheStartingThreadItselfIsNotHeld) {
  WriteScope(std::nullopt, kPartialScopeKey, {"Server"});
  AddHost("Server", "s1", "10.0.0.1");
  auto server = FakeServerDescription::Make("10.0.0.1");
  HResult answered = 0;
  std::atomic<bool> delivered{false};
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == 26 && !delivered.exchange(true))
      answered = manager->Deliver(server.get(), kStatusChanged);
    return std::nullopt;
  });
  EXPECT_TRUE(CreateDiscoveryAgent());
  EXPECT_TRUE(delivered.load());
  EXPECT_EQ(answered, platform::kSOk);
}

TEST(HostLocksTest, OneHolderPerHostAndNoEntryLeftBehind) {
  HostLocks locks;
  std::atomic<bool> other_host_taken{false};
  std::atomic<bool> same_host_taken{false};
  // Declared outside the block because this thread has to outlast the first hold, whose release
  // lets it go on.
  std::thread same_host;
  {
    HostLocks::Hold a = locks.Acquire("10.0.0.1");
    // Joined at once while the first host is held: if one lock covered both hosts, this join would
    // never return.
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
    // A slow start of the waiter can just make this pass, never fail, so the short sleep does not
    // make the test flaky.
    EXPECT_FALSE(same_host_taken);
  }
  same_host.join();
  EXPECT_TRUE(same_host_taken);
  // The entries for both addresses must be gone once the last hold is released, so the table does
  // not grow with the number of hosts seen.
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace zep::agent::testing
