#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/common/window_manager.h"

namespace zep::platform {
namespace {

// Records the thread each message ran on; answers wparam + 1.
class ThreadRecorder : public WindowProcedure {
 public:
  LResult HandleMessage(WindowHandle, std::uint32_t message, WParam wparam, LParam) override {
    threads.push_back(OsThreadId());
    messages.push_back(message);
    return static_cast<LResult>(wparam) + 1;
  }
  // Written only on the owning thread; read after it was joined.
  std::vector<std::uint32_t> threads;
  std::vector<std::uint32_t> messages;
};

// A thread that owns a hidden window and runs a message loop until quit.
class LoopThread {
 public:
  LoopThread(WindowManager& windows, WindowProcedure& procedure) : windows_(windows) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &procedure, &ready] {
      thread_id_ = OsThreadId();
      window_ = windows_.CreateHiddenWindow("ZepTest", "loop", 0, 0, 0, 0, 0, 0, &procedure);
      ready.set_value();
      Message m;
      while (windows_.GetNext(&m) > 0) windows_.Dispatch(m);
      exit_code_ = static_cast<int>(m.wparam);
    });
    started.wait();
  }
  ~LoopThread() {
    if (thread_.joinable()) Stop();
  }
  void Stop() {
    windows_.PostToThread(thread_id_, kWmQuit, 0, 0);
    thread_.join();
  }
  void Join() { thread_.join(); }
  WindowHandle window() const { return window_; }
  std::uint32_t thread_id() const { return thread_id_; }
  int exit_code() const { return exit_code_; }

 private:
  WindowManager& windows_;
  std::thread thread_;
  WindowHandle window_ = 0;
  std::uint32_t thread_id_ = 0;
  int exit_code_ = -1;
};

TEST(WindowThreadsTest, PostFromAnotherThreadRunsOnTheOwningThread) {
  InProcessWindowManager windows;
  ThreadRecorder procedure;
  LoopThread loop(windows, procedure);
  std::thread poster([&] {
    for (WParam i = 0; i < 50; ++i) ASSERT_TRUE(windows.Post(loop.window(), kWmUser, i, 0));
  });
  poster.join();
  loop.Stop();
  ASSERT_EQ(procedure.threads.size(), 50u);
  for (std::uint32_t id : procedure.threads) EXPECT_EQ(id, loop.thread_id());
}

TEST(WindowThreadsTest, SendFromAnotherThreadWaitsForTheProcedure) {
  InProcessWindowManager windows;
  ThreadRecorder procedure;
  LoopThread loop(windows, procedure);
  std::vector<LResult> results;
  std::thread sender([&] {
    for (WParam i = 0; i < 20; ++i) results.push_back(windows.Send(loop.window(), kWmUser, i, 0));
  });
  sender.join();
  // Every answer came back before the sender went on, from the owner's thread.
  ASSERT_EQ(results.size(), 20u);
  for (WParam i = 0; i < 20; ++i) EXPECT_EQ(results[i], static_cast<LResult>(i) + 1);
  loop.Stop();
  ASSERT_EQ(procedure.threads.size(), 20u);
  for (std::uint32_t id : procedure.threads) EXPECT_EQ(id, loop.thread_id());
}

// Answers a message by sending one to another window, whose owner is blocked sending
// to us: both sends must complete.
class Relay : public WindowProcedure {
 public:
  Relay(WindowManager& windows) : windows_(windows) {}
  LResult HandleMessage(WindowHandle, std::uint32_t, WParam wparam, LParam) override {
    return windows_.Send(target.load(), kWmUser, wparam * 10, 0) + 1;
  }
  std::atomic<WindowHandle> target{0};

 private:
  WindowManager& windows_;
};

TEST(WindowThreadsTest, ThreadsSendingToEachOtherDoNotDeadlock) {
  InProcessWindowManager windows;
  ThreadRecorder answering;
  Relay relay(windows);
  LoopThread loop(windows, relay);
  std::promise<LResult> result;
  std::thread other([&] {
    // This thread owns a window too and is blocked in Send while the relay sends to it.
    const WindowHandle mine =
        windows.CreateHiddenWindow("ZepTest", "other", 0, 0, 0, 0, 0, 0, &answering);
    relay.target = mine;
    result.set_value(windows.Send(loop.window(), kWmUser, 4, 0));
  });
  other.join();
  EXPECT_EQ(result.get_future().get(), 4 * 10 + 1 + 1);
  loop.Stop();
  ASSERT_EQ(answering.messages.size(), 1u);
}

TEST(WindowThreadsTest, PostToAThreadBeforeItsLoopStartsIsKept) {
  InProcessWindowManager windows;
  std::promise<std::uint32_t> id;
  std::promise<void> go;
  auto go_signal = go.get_future();
  std::vector<Message> received;
  std::thread late([&] {
    id.set_value(OsThreadId());
    go_signal.wait();  // nothing of this thread touched the manager yet
    Message m;
    while (windows.GetNext(&m) > 0) received.push_back(m);
    received.push_back(m);
  });
  const std::uint32_t thread_id = id.get_future().get();
  ASSERT_TRUE(windows.PostToThread(thread_id, kWmUser, 1, 2));
  ASSERT_TRUE(windows.PostToThread(thread_id, kWmQuit, 0, 0));
  go.set_value();
  late.join();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].message, kWmUser);
  EXPECT_EQ(received[0].lparam, 2);
  EXPECT_EQ(received[1].message, kWmQuit);
  EXPECT_FALSE(windows.PostToThread(0, kWmQuit, 0, 0));
}

TEST(WindowThreadsTest, PostQuitEndsTheLoopWithItsCode) {
  InProcessWindowManager windows;
  struct Quitter : WindowProcedure {
    WindowManager* windows = nullptr;
    LResult HandleMessage(WindowHandle, std::uint32_t, WParam wparam, LParam) override {
      windows->PostQuit(static_cast<int>(wparam));
      return 0;
    }
  } quitter;
  quitter.windows = &windows;
  LoopThread loop(windows, quitter);
  ASSERT_TRUE(windows.Post(loop.window(), kWmUser, 7, 0));
  loop.Join();
  EXPECT_EQ(loop.exit_code(), 7);
}

TEST(WindowThreadsTest, SendToAWindowWhoseThreadEndsIsReleased) {
  InProcessWindowManager windows;
  ThreadRecorder procedure;
  std::promise<WindowHandle> created;
  std::promise<void> sent_started;
  auto may_end = sent_started.get_future();
  std::thread owner([&] {
    created.set_value(windows.CreateHiddenWindow("ZepTest", "gone", 0, 0, 0, 0, 0, 0, &procedure));
    may_end.wait();  // ends without ever running a loop
  });
  const WindowHandle window = created.get_future().get();
  std::thread sender([&] { EXPECT_EQ(windows.Send(window, kWmUser, 1, 0), 0); });
  // Give the sender a moment to queue its message; either order must end the send.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sent_started.set_value();
  owner.join();
  sender.join();
  EXPECT_TRUE(procedure.messages.empty());
  EXPECT_FALSE(windows.Post(window, kWmUser, 0, 0));
}

}  // namespace
}  // namespace zep::platform
