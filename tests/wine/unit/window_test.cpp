// Hidden windows, registered messages and message queues across threads.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// Exercises window creation, sending, posting, lookup and destruction through Win32Windows, mostly
// with the window on one thread and the test on another. WindowThread creates the window and pumps
// its messages, and RecordingProcedure notes each probe with the thread it ran on. Tests then
// compare those records with what they sent. Later tests use bare threads to show when a message
// queue exists, since a thread message posted before that is refused.
constexpr std::uint32_t kProbe = kWmUser + 1;
constexpr std::uint32_t kDestroySelf = kWmUser + 2;

struct Call {
  std::uint32_t message;
  WParam wparam;
  LParam lparam;
  std::uint32_t thread;
};

// Runs on the window's thread while the test thread reads the results, hence the mutex around the
// calls and the atomic flag and counter.
class RecordingProcedure : public WindowProcedure {
 public:
  explicit RecordingProcedure(Win32Windows* windows) : windows_(windows) {}

  LResult HandleMessage(WindowHandle window, std::uint32_t message, WParam wparam,
                        LParam lparam) override {
    // Comes before the message is examined, so whatever arrives inside the Destroy call below is
    // counted. The kDestroySelf message itself is not, as the flag is still false when it enters.
    if (destroying_) ++during_destroy_;
    if (message == kProbe) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({message, wparam, lparam, ::GetCurrentThreadId()});
      // Mixes both parameters so that the sender can tell they arrived intact: 20 and 2 give 42.
      return static_cast<LResult>(wparam) * 2 + lparam;
    }
    if (message == kDestroySelf) {
      destroying_ = true;
      // Windows lets only the creating thread destroy a window, so tests send kDestroySelf to get
      // this call made on the owner.
      const bool destroyed = windows_->Destroy(window);
      destroying_ = false;
      return destroyed ? 1 : 0;
    }
    return windows_->DefaultProcedure(window, message, wparam, lparam);
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Messages that reached the procedure while its window was being destroyed.
  int during_destroy() const { return during_destroy_; }

 private:
  Win32Windows* windows_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<bool> destroying_{false};
  std::atomic<int> during_destroy_{0};
};

// A window owned by a thread of its own that runs the message loop until WM_QUIT.
class WindowThread {
 public:
  WindowThread(Win32Windows* windows, WindowProcedure* procedure, const char* title) {
    std::promise<void> ready;
    auto created = ready.get_future();
    // The pointers are captured by copy because the message loop goes on using them after the
    // constructor has returned.
    thread_ = std::thread([&, windows, procedure, title] {
      thread_id_ = ::GetCurrentThreadId();
      window_ = windows->CreateHiddenWindow("ZEPTNGTestWindow", title, kWsCaption, 0, 0, 0, 100,
                                            100, procedure);
      ready.set_value();
      Message message;
      int result;
      while ((result = windows->GetNext(&message)) > 0) windows->Dispatch(message);
      // The loop ends on 0 for a quit message or a negative value for an error, and this keeps the
      // two apart.
      loop_result_ = result;
    });
    // Waits until the id and handle are stored, so both getters are usable once the constructor
    // returns.
    created.wait();
  }
  ~WindowThread() { Stop(); }

  // Ends the loop with a quit message posted to the thread.
  void Stop() {
    // Tests may call Stop themselves before the destructor does; the second call finds nothing to
    // join and returns.
    if (!thread_.joinable()) return;
    ::PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

  WindowHandle window() const { return window_; }
  std::uint32_t thread_id() const { return thread_id_; }
  int loop_result() const { return loop_result_; }

 private:
  // Starts empty and is assigned in the constructor body, when the atomics below are already
  // initialized. Starting it in the initializer list would let the thread write to them too early.
  std::thread thread_;
  std::atomic<std::uint32_t> thread_id_{0};
  std::atomic<WindowHandle> window_{0};
  // -2 means that the loop has not ended yet.
  std::atomic<int> loop_result_{-2};
};

class WindowTest : public ::testing::Test {
 protected:
  Win32Windows windows_;
  RecordingProcedure procedure_{&windows_};
};

TEST_F(WindowTest, SendFromAnotherThreadRunsOnTheOwnerAndReturnsItsResult) {
  WindowThread owner(&windows_, &procedure_, "ZEPTNG send test");
  ASSERT_NE(owner.window(), 0u);
  EXPECT_EQ(windows_.Send(owner.window(), kProbe, 20, 2), 42);
  const auto calls = procedure_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, owner.thread_id());
  EXPECT_NE(calls[0].thread, ::GetCurrentThreadId());
}

TEST_F(WindowTest, SendOnTheOwningThreadRunsAtOnceWithoutALoop) {
  const WindowHandle window = windows_.CreateHiddenWindow(
      "ZEPTNGTestWindow", "ZEPTNG local test", kWsCaption, 0, 0, 0, 100, 100, &procedure_);
  ASSERT_NE(window, 0u);
  // A send to a window of the calling thread calls the procedure directly, so no loop is needed: 1
  // * 2 + 1 = 3.
  EXPECT_EQ(windows_.Send(window, kProbe, 1, 1), 3);
  EXPECT_EQ(procedure_.Calls().size(), 1u);
  EXPECT_TRUE(windows_.Destroy(window));
}

TEST_F(WindowTest, PostedMessagesArriveInOrderWithTheirParameters) {
  WindowThread owner(&windows_, &procedure_, "ZEPTNG post test");
  ASSERT_NE(owner.window(), 0u);
  // Sends the pairs (1, -1) to (5, -5); the negative half shows that the sign of lparam survives.
  for (WParam i = 1; i <= 5; ++i)
    ASSERT_TRUE(windows_.Post(owner.window(), kProbe, i, -static_cast<LParam>(i)));
  // The quit message queues behind the posted ones, so the loop handles them all first.
  owner.Stop();
  const auto calls = procedure_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].wparam, i + 1);
    EXPECT_EQ(calls[i].lparam, -static_cast<LParam>(i + 1));
    EXPECT_EQ(calls[i].thread, owner.thread_id());
  }
  EXPECT_EQ(owner.loop_result(), 0);
}

TEST_F(WindowTest, WindowIsFoundByTitleWithOrWithoutItsClass) {
  WindowThread owner(&windows_, &procedure_, "ZEP-Tng Discovery test");
  ASSERT_NE(owner.window(), 0u);
  EXPECT_EQ(windows_.FindByTitle(nullptr, "ZEP-Tng Discovery test"), owner.window());
  EXPECT_EQ(windows_.FindByTitle("ZEPTNGTestWindow", "ZEP-Tng Discovery test"), owner.window());
  EXPECT_EQ(windows_.FindByTitle("OtherClass", "ZEP-Tng Discovery test"), 0u);
  EXPECT_EQ(windows_.FindByTitle(nullptr, "ZEP-Tng Discovery absent"), 0u);
}

TEST_F(WindowTest, DestroyedWindowNoLongerReachesItsProcedure) {
  WindowThread owner(&windows_, &procedure_, "ZEPTNG destroy test");
  ASSERT_NE(owner.window(), 0u);
  ASSERT_EQ(windows_.Send(owner.window(), kDestroySelf, 0, 0), 1);
  // Not even the destruction's own messages (WM_DESTROY, WM_NCDESTROY).
  EXPECT_EQ(procedure_.during_destroy(), 0);
  EXPECT_EQ(windows_.FindByTitle(nullptr, "ZEPTNG destroy test"), 0u);
  // A live window would answer 3 here, so 0 shows that the procedure was not reached.
  EXPECT_EQ(windows_.Send(owner.window(), kProbe, 1, 1), 0);
  EXPECT_FALSE(windows_.Post(owner.window(), kProbe, 1, 1));
  EXPECT_TRUE(procedure_.Calls().empty());
}

TEST_F(WindowTest, QuitPostedToTheThreadEndsItsLoopWithZero) {
  WindowThread owner(&windows_, &procedure_, "ZEPTNG quit test");
  ASSERT_NE(owner.window(), 0u);
  ASSERT_TRUE(windows_.PostToThread(owner.thread_id(), kWmQuit, 0, 0));
  // Posts a second quit, but the loop ends at the first; the join makes the result final.
  owner.Stop();
  EXPECT_EQ(owner.loop_result(), 0);
}

TEST_F(WindowTest, PostQuitEndsTheCallersOwnLoop) {
  windows_.PostQuit(0);
  Message message;
  // Returns at once because the quit is already pending, and takes it off the queue so that it
  // cannot end a later loop on this thread.
  EXPECT_EQ(windows_.GetNext(&message), 0);
  EXPECT_EQ(message.message, kWmQuit);
}

TEST_F(WindowTest, PostToAThreadWithoutAQueueFails) {
  // A thread gets its queue with its first window-manager call; this one makes none.
  std::promise<std::uint32_t> id;
  std::promise<void> release;
  std::thread idle([&] {
    id.set_value(::GetCurrentThreadId());
    // Keeps the thread alive during the post, so that the failure comes from the lack of a queue
    // and not from a dead thread id. Waiting on a future creates no queue.
    release.get_future().wait();
  });
  const std::uint32_t thread_id = id.get_future().get();
  EXPECT_FALSE(windows_.PostToThread(thread_id, kWmQuit, 0, 0));
  release.set_value();
  idle.join();
}

// What a thread that has never called the window manager does first, and who posts to
// it afterwards.
struct FreshThreadCase {
  // Also becomes part of the test name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* label;
  bool ensures_queue;  // else it posts the quit to itself
};

// GoogleTest finds this by argument type and prints the label instead of the raw bytes of the
// struct.
void PrintTo(const FreshThreadCase& c, std::ostream* out) { *out << c.label; }

class FreshThreadTest : public WindowTest, public ::testing::WithParamInterface<FreshThreadCase> {};

// Two promises fix the order: the thread prepares its queue and signals ready, the quit is posted,
// and only then does posted let it call GetNext. The quit must therefore wait in the queue before
// anyone is waiting for it.
TEST_P(FreshThreadTest, QuitReachesItsFirstWait) {
  std::promise<std::uint32_t> ready;
  std::promise<void> posted;
  std::atomic<bool> self_post{false};
  std::atomic<bool> finished{false};
  std::atomic<int> result{-2};
  std::atomic<std::uint32_t> message{0};
  std::thread fresh([&] {
    if (GetParam().ensures_queue) {
      windows_.EnsureQueue();
    } else {
      self_post = windows_.PostToThread(::GetCurrentThreadId(), kWmQuit, 0, 0);
    }
    ready.set_value(::GetCurrentThreadId());
    posted.get_future().wait();
    Message got;
    result = windows_.GetNext(&got);
    message = got.message;
    finished = true;
  });
  const std::uint32_t thread_id = ready.get_future().get();
  // self_post was stored before ready was set, so it is final by now.
  const bool delivered =
      GetParam().ensures_queue ? windows_.PostToThread(thread_id, kWmQuit, 0, 0) : self_post.load();
  EXPECT_TRUE(delivered);
  posted.set_value();
  // A lost quit would leave the thread waiting for ever: its wait makes the queue, so
  // later quits reach it.
  while (!delivered && !finished) {
    ::PostThreadMessageA(thread_id, WM_QUIT, 0, 0);
    ::Sleep(10);
  }
  fresh.join();
  // Without delivery, the values come from the rescue posts above and say nothing about the first
  // quit.
  if (delivered) {
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(message.load(), kWmQuit);
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, FreshThreadTest,
                         ::testing::Values(FreshThreadCase{"PostsToItself", false},
                                           FreshThreadCase{"EnsuresItsQueue", true}),
                         [](const ::testing::TestParamInfo<FreshThreadCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(WindowTest, RegisteredMessagesAreStablePerNameAndInTheirRange) {
  const std::uint32_t korvane = windows_.RegisterMessageName("Korvane");
  // Registered messages lie between 0xC000 and 0xFFFF; the lower bound also catches 0, which
  // Windows returns on failure.
  EXPECT_GE(korvane, 0xC000u);
  EXPECT_LE(korvane, 0xFFFFu);
  EXPECT_EQ(windows_.RegisterMessageName("Korvane"), korvane);
  EXPECT_EQ(windows_.RegisterMessageName("korvane"), korvane);  // names ignore case
  EXPECT_NE(windows_.RegisterMessageName("ZEPTNG other message"), korvane);
}

}  // namespace
}  // namespace zep::platform::win32
