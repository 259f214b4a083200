// The host's signals between threads under load: the module lock changed from many
// threads at once, and stop requests racing the start of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "host/service_host.h"
#include "tests/host/host_world.h"

namespace zep::host {
namespace {

class HostRaceTest : public testing::HostWorld {
 protected:
  HostRaceTest() {
    // An agent that starts, so that every run reaches its loop.
    theHost.create_agent = [] { return true; };
    StartPlainRun();
  }
  static void StartPlainRun() {
    InitHost(0, kServiceNameId);
    theHost.as_service = false;
  }
};

TEST_F(HostRaceTest, ModuleLockCountsEveryChangeAndQuitsOnceAtZero) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  // The first lock is held throughout, so only its release brings the count to zero.
  ASSERT_EQ(LockModule(), 1);
  theHost.run_thread_id = platform::OsThreadId();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const std::int32_t locked = LockModule();
        EXPECT_GE(locked, 2);
        EXPECT_GE(UnlockModule(), 1);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(theHost.lock_count.load(), 1);
  EXPECT_EQ(QuitsPosted(), 0);
  EXPECT_EQ(UnlockModule(), 0);
  // The loop is not running yet: the quit waits for it.
  EXPECT_EQ(QuitsPosted(), 0);
}

TEST_F(HostRaceTest, StopRacingTheStartOfTheRunIsNeverLost) {
  std::mt19937 random(20261219);
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 300; ++round) {
    StartPlainRun();
    const int delay = static_cast<int>(random() % 2000);
    std::thread stopper([delay] {
      for (std::atomic<int> spin{0}; spin.load() < delay; spin.fetch_add(1)) {
      }
      RequestHostStop();
    });
    testing::Watchdog watchdog(std::chrono::seconds(10));
    RunHost();
    stopper.join();
    const bool fired = watchdog.Stop();
    if (fired) {
      ::testing::internal::GetCapturedStdout();
      FAIL() << "round " << round << ": the stop was lost";
    }
  }
  ::testing::internal::GetCapturedStdout();
  // Exactly one quit per run: none is left over to end a later loop early.
  EXPECT_EQ(QuitsPosted(), 300);
}

}  // namespace
}  // namespace zep::host
