// The agent's window on real per-thread message queues: messages from other threads
// run on the thread that owns the window, and none reaches a torn-down agent.
#include <gtest/gtest.h>

#include <thread>

#include "agent_world.h"
#include "platform/testing/recording_window_manager.h"

namespace zep::agent::testing {
namespace {

class WindowLoopTest : public AgentWorld {
 public:
  WindowLoopTest() : scoped_windows_(WindowsOnly(&queues)) {}

  void SetUp() override {
    WriteScope(std::nullopt, kPartialScopeKey, {"Server"});
    AddHost("Server", "s1", "10.0.0.1");
  }

  // The message loop of the host's run thread.
  int RunLoop() {
    int dispatched = 0;
    platform::Message message;
    while (queues.GetNext(&message) > 0) {
      queues.Dispatch(message);
      ++dispatched;
    }
    return dispatched;
  }

  platform::testing::RecordingWindowManager queues;

 private:
  static platform::Env WindowsOnly(platform::WindowManager* windows) {
    platform::Env env;
    env.windows = windows;
    return env;
  }
  platform::ScopedEnv scoped_windows_;
};

TEST_F(WindowLoopTest, MessagesFromOtherThreadsAreHandledOnTheWindowsThread) {
  ASSERT_TRUE(CreateDiscoveryAgent());
  const platform::WindowHandle window = theAgent->window_handle;
  const std::uint32_t launch_message = theAgent->launch_message;
  auto server = FakeServerDescription::Make();
  server->set_launch(0x77);
  manager->AddServer("10.0.0.1", platform::kSOk, server.get());
  const wv::LParam notification = memory.AddNotification("MemoryRepository", Uuid{}, "Server");
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id launched_on;
  server->set_on_launch([&] { launched_on = std::this_thread::get_id(); });

  platform::LResult launch_answer = 0;
  std::thread sender([&] {
    EXPECT_TRUE(queues.Post(window, platform::kWmUser, 2, notification));
    launch_answer = queues.Send(window, launch_message, 0x0100000A, 0);
    EXPECT_TRUE(queues.Post(window, platform::kWmQueryEndSession, 0, 0));
  });
  RunLoop();
  sender.join();

  EXPECT_EQ(launch_answer, 0x77);
  EXPECT_EQ(launched_on, loop_thread);
  EXPECT_EQ(memory.ReleasedNotifications(), std::vector<wv::LParam>{notification});
  EXPECT_EQ(queues.quit_codes(), std::vector<int>{0});
}

TEST_F(WindowLoopTest, AMessageQueuedBeforeAFailedStartNeverReachesTheAgent) {
  // While the start is still running, a notification is queued for the window; then the
  // start fails and the agent is torn down.
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal != 78) return std::nullopt;
    queues.Post(theAgent->window_handle, platform::kWmUser, 2, 99);
    return 1;
  });
  ASSERT_FALSE(CreateDiscoveryAgent());
  memory.ClearCalls();
  queues.PostQuit(0);

  ASSERT_EQ(queues.posted().size(), 1u);
  EXPECT_EQ(queues.posted()[0].message, platform::kWmUser);
  EXPECT_EQ(RunLoop(), 0);  // the window is gone, so the queued message is dropped
  EXPECT_TRUE(memory.calls().empty());
  EXPECT_TRUE(memory.ReleasedNotifications().empty());
}

}  // namespace
}  // namespace zep::agent::testing
