// Delivery threads, the watcher and overlapping callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/standins/agentmgr/manager_fixture.h"

namespace zep::agentmgr::testing {
namespace {

using namespace std::chrono_literals;

// A gate a test opens once; waits time out so a fault shows as a failure, not a hang.
class Gate {
 public:
  void Open() {
    {
      // The flag changes under the mutex so that a waiter caught between testing it and going to
      // sleep cannot miss the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Returns at once if the gate was opened earlier, because the predicate is tested before
  // sleeping. False means the timeout ran out with the gate still shut.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

std::string Servers(int count, int status) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "10.1.0." + std::to_string(i) + " " + std::to_string(status) + " " + std::to_string(i) +
            "\n";
  return text;
}

TEST_F(ManagerTest, EventsOfDifferentServersOverlap) {
  WriteServers("10.0.0.1 1 1\n10.0.0.2 2 2\n");
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  std::atomic<int> inside{0};
  Gate both_inside;
  sink_.set_hook([&](const SeenEvent&) {
    if (++inside == 2) both_inside.Open();
    both_inside.Wait(5s);
  });
  Submit("10.0.0.1");
  Submit("10.0.0.2");
  EXPECT_TRUE(both_inside.Wait()) << "the second event waited for the first";
  // The hook refers to locals of this test, so the deliveries have to end before the body returns.
  manager_->WaitForDeliveries();
}

TEST_F(ManagerTest, EventsOfOneServerKeepTheirOrder) {
  WriteServers("10.0.0.1 1 1\n10.0.0.2 2 2\n");
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  Gate release_first;
  std::atomic<bool> first_seen{false};
  sink_.set_hook([&](const SeenEvent& event) {
    if (event.address == "10.0.0.1" && !first_seen.exchange(true)) release_first.Wait();
  });
  Submit("10.0.0.1");  // held in the sink
  WriteServers("10.0.0.1 5 1\n10.0.0.2 2 2\n");
  manager_->Rescan();  // a status change for the same server
  Submit("10.0.0.2");  // another server goes past both
  // The sink records an event before it runs the hook, so the held event counts as one of the two.
  ASSERT_TRUE(sink_.WaitForEvents(2));
  const auto by_address = sink_.ByAddress();
  // The rescan has already run, yet the change to status 5 must still be queued behind the held
  // call.
  EXPECT_EQ(by_address.at("10.0.0.1"), (std::vector<std::string>{"2 10.0.0.1 s1 l1"}));
  EXPECT_EQ(by_address.at("10.0.0.2"), (std::vector<std::string>{"2 10.0.0.2 s2 l2"}));
  release_first.Open();
  manager_->WaitForDeliveries();
  EXPECT_EQ(sink_.ByAddress().at("10.0.0.1"),
            (std::vector<std::string>{"2 10.0.0.1 s1 l1", "1 10.0.0.1 s5 l1"}));
}

TEST_F(ManagerTest, WatcherFollowsTheFileAsItChanges) {
  WriteServers("10.0.0.1 1 1\n");
  Knobs knobs;
  knobs.poll_ms = 10;
  Make(knobs);
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  Submit("10.0.0.1");
  // This address is not listed yet and brings no event now, but the second step needs it submitted
  // to get its found event.
  Submit("10.0.0.2");
  ASSERT_TRUE(sink_.WaitForEvents(1));
  struct Step {
    const char* file;
    const char* event;
  };
  const Step steps[] = {
      {"10.0.0.1 4 1\n", "1 10.0.0.1 s4 l1"},
      {"10.0.0.1 4 1\n10.0.0.2 0 6\n", "2 10.0.0.2 s0 l6"},
      {"10.0.0.2 0 6\n", "4 10.0.0.1 s4 fail 0"},
  };
  std::size_t expected = 1;
  for (const Step& step : steps) {
    WriteServers(step.file);
    // The wait counts events from the start of the test, so the first step waits for two in total
    // and the last one for four.
    ++expected;
    ASSERT_TRUE(sink_.WaitForEvents(expected)) << "no event for " << step.file;
    EXPECT_EQ(sink_.events().back().Text(), step.event);
  }
}

TEST_F(ManagerTest, SinkMayReleaseTheLastReferenceDuringAnEvent) {
  WriteServers("10.0.0.1 1 1\n10.0.0.2 2 2\n");
  Knobs knobs;
  knobs.poll_ms = 5;  // the watcher must stop as well
  Make(knobs);
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  Manager* manager = manager_;
  // With the member null, TearDown does not release the manager a second time. It also rules out
  // Submit, which goes through the member, so the calls below use the local pointer.
  manager_ = nullptr;  // the sink takes over the test's reference
  std::atomic<bool> released{false};
  Gate submitted;
  sink_.set_hook([&](const SeenEvent&) {
    // Events of the two servers can be in the hook at the same time; the exchange picks the one
    // that gives up the single reference.
    if (released.exchange(true)) return;
    submitted.Wait();  // the test is done with its calls
    manager->Release();
  });
  platform::BstrOwner first(std::string("10.0.0.1"));
  platform::BstrOwner second(std::string("10.0.0.2"));
  manager->SubmitAddress(first.get(), 1);
  manager->SubmitAddress(second.get(), 1);
  submitted.Open();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The release happens on another thread that the test cannot join, so it polls the module counts
  // until objects and threads are gone.
  while (!module_.CanUnload() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(module_.CanUnload())
      << "objects " << module_.objects << ", threads " << module_.threads;
  EXPECT_EQ(sink_.refs(), 0);
}

TEST_F(ManagerTest, NoEventArrivesAfterTheLastRelease) {
  WriteServers(Servers(50, 1));
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  std::atomic<bool> gone{false};
  std::atomic<int> late{0};
  sink_.set_hook([&](const SeenEvent&) {
    if (gone.load()) ++late;
    // Slows the deliveries so that the queue of 50 is still partly full at the release; the size
    // check below depends on that.
    std::this_thread::sleep_for(2ms);
  });
  for (int i = 0; i < 50; ++i) Submit("10.1.0." + std::to_string(i));
  ASSERT_TRUE(sink_.WaitForEvents(1));
  manager_->Release();
  manager_ = nullptr;
  // Set after Release has returned, so a hook that starts from here on is counted as late. The 20
  // ms that follow are ten times the length of one hook call.
  gone = true;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(late.load(), 0);
  EXPECT_LT(sink_.events().size(), 50u) << "the release waited for the whole queue";
  EXPECT_EQ(sink_.refs(), 0);
  EXPECT_TRUE(module_.CanUnload());
}

TEST_F(ManagerTest, OverlappingCallersSeeConsistentServers) {
  constexpr int kServers = 20;
  WriteServers(Servers(kServers, 1));
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Submitters, lookups, a re-attaching caller and a writer with rescans, all at once.
  threads.emplace_back([&] {
    // The submitter and the writer run a fixed 20 rounds, while the lookup and attach threads loop
    // until they are told to stop.
    for (int round = 0; round < 20; ++round)
      for (int i = 0; i < kServers; ++i) Submit("10.1.0." + std::to_string(i));
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (int i = 0; i < kServers; ++i) {
        platform::BstrOwner address("10.1.0." + std::to_string(i));
        agent::IServerDescription* server = nullptr;
        if (manager_->FindServer(address.get(), &server) == platform::kSOk) {
          std::int32_t status = 0;
          server->GetStatus(&status);
          // The writer alternates between these two statuses, so another value would mean a
          // description mixed up from different states.
          EXPECT_TRUE(status == 1 || status == 2) << status;
          server->Release();
        }
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop) manager_->AttachSink(&sink_);
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      WriteServers(Servers(kServers, 1 + round % 2));
      manager_->Rescan();
    }
  });
  // The two bounded threads are joined before the flag is set. Joining a looping thread first
  // would hang, as nothing would end its loop.
  threads[0].join();
  threads[3].join();
  stop = true;
  threads[1].join();
  threads[2].join();
  manager_->WaitForDeliveries();
  for (const SeenEvent& event : sink_.events()) {
    EXPECT_TRUE(event.status == 1 || event.status == 2) << event.Text();
    EXPECT_EQ(event.refs_during_call, 2u);
  }
  // However often the sink was attached, the manager holds one reference to it, and the one object
  // left is the manager itself.
  EXPECT_EQ(sink_.refs(), 1);
  EXPECT_EQ(module_.objects.load(), 1) << "descriptions left behind";
}

TEST_F(ManagerTest, OverlappingLaunchesWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLaunches = 50;
  WriteServers(Servers(kThreads, 1));
  Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A failed assertion here leaves this thread's lambda and not the test; the missing lines
      // then show in the final count.
      ComRef<agent::IServerDescription> server = Find("10.1.0." + std::to_string(t));
      ASSERT_TRUE(server);
      for (int i = 0; i < kLaunches; ++i)
        EXPECT_EQ(server->Launch(0, -1, static_cast<std::uint32_t>(i), nullptr), platform::kSOk);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::ifstream in(folder_.File("launch.log"));
  // The single digit after "10.1.0." fits server numbers 0 to 7. With more than ten threads the
  // pattern would have to accept longer numbers.
  const std::regex line_form(R"(\S+Z 10\.1\.0\.(\d) 0 -1 (\d+))");
  std::set<std::string> seen;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
    // The key joins server and launch number, such as "3/17". No duplicates together with a total
    // of 8 * 50 = 400 lines shows that no launch was lost or written twice.
    EXPECT_TRUE(seen.insert(match[1].str() + "/" + match[2].str()).second) << line;
  }
  EXPECT_EQ(lines, kThreads * kLaunches);
}

}  // namespace
}  // namespace zep::agentmgr::testing
