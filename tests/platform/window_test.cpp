/*
 * Tests the in-process window manager from a single thread, then a recording variant of it. A
 * window is created with a procedure; Send calls that procedure at once, while Post queues a
 * message that GetNext takes out and Dispatch delivers. GetNext returns 1 for an ordinary message
 * and 0 for a quit, whose wparam is the exit code. Each test builds its own manager, so message
 * numbers and window lookups start afresh.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/common/window_manager.h"
#include "platform/testing/recording_window_manager.h"

namespace zep::platform {
namespace {

// Doubles wparam, so an answer from the procedure can be told from the 0 that undelivered messages
// give.
class Echo : public WindowProcedure {
 public:
  LResult HandleMessage(WindowHandle, std::uint32_t message, WParam wparam, LParam) override {
    seen.push_back(message);
    return static_cast<LResult>(wparam) * 2;
  }
  std::vector<std::uint32_t> seen;
};

TEST(WindowManagerTest, RegisteredMessageNumbersAreStablePerName) {
  InProcessWindowManager windows;
  const std::uint32_t korvane = windows.RegisterMessageName("Korvane");
  const std::uint32_t other = windows.RegisterMessageName("Other");
  // Numbers are handed out upwards from 0xC000. A known name gets its old number back whatever its
  // case, and 0 stands for a refused empty or null name.
  EXPECT_EQ(korvane, 0xC000u);
  EXPECT_EQ(other, 0xC001u);
  EXPECT_EQ(windows.RegisterMessageName("Korvane"), korvane);
  EXPECT_EQ(windows.RegisterMessageName("KORVANE"), korvane);
  EXPECT_EQ(windows.RegisterMessageName(""), 0u);
  EXPECT_EQ(windows.RegisterMessageName(nullptr), 0u);
}

TEST(WindowManagerTest, RegisteredMessageNumbersRunOutAtTheTop) {
  InProcessWindowManager windows;
  std::uint32_t last = 0;
  // The range 0xC000 to 0xFFFF holds 0x4000 numbers, so the inclusive loop registers 16384 names
  // and the last one gets 0xFFFF.
  for (std::uint32_t i = 0; i <= 0xFFFF - 0xC000; ++i)
    last = windows.RegisterMessageName(("m" + std::to_string(i)).c_str());
  EXPECT_EQ(last, 0xFFFFu);
  EXPECT_EQ(windows.RegisterMessageName("one too many"), 0u);
  // A full table refuses new names but still finds those it has.
  EXPECT_EQ(windows.RegisterMessageName("m0"), 0xC000u);
}

TEST(WindowManagerTest, DefaultProcedureAgreesToEndTheSessionOnly) {
  InProcessWindowManager windows;
  struct Case {
    std::uint32_t message;
    LResult result;
  };
  // Only the query to end the session is answered with 1; the others, including a registered
  // message number, give 0.
  for (const Case c : {Case{kWmQueryEndSession, 1}, Case{kWmEndSession, 0}, Case{kWmUser, 0},
                       Case{0xC000, 0}, Case{0x0010 /* WM_CLOSE */, 0}})
    EXPECT_EQ(windows.DefaultProcedure(1, c.message, 1, 1), c.result) << c.message;
}

TEST(WindowManagerTest, FindsWindowsByTitleAndClass) {
  InProcessWindowManager windows;
  Echo proc;
  const WindowHandle first =
      windows.CreateHiddenWindow("ZepAgent", "ZEP-Tng Discovery", kWsCaption, 0, 0, 0, 0, 0, &proc);
  const WindowHandle second =
      windows.CreateHiddenWindow("Other", "ZEP-Tng Discovery", 0, 0, 0, 0, 0, 0, &proc);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  // Handles must fit in 32 bits.
  EXPECT_LE(second, 0xFFFFFFFFu);
  // A null class matches windows of either class. Both windows share the title, and the first one
  // created wins until it is destroyed.
  EXPECT_EQ(windows.FindByTitle(nullptr, "zep-tng discovery"), first);
  EXPECT_EQ(windows.FindByTitle("OTHER", "ZEP-Tng Discovery"), second);
  EXPECT_EQ(windows.FindByTitle(nullptr, "Nobody"), 0u);
  EXPECT_TRUE(windows.Destroy(first));
  EXPECT_EQ(windows.FindByTitle(nullptr, "ZEP-Tng Discovery"), second);
  // A window without a procedure is refused.
  EXPECT_EQ(windows.CreateHiddenWindow("C", "no procedure", 0, 0, 0, 0, 0, 0, nullptr), 0u);
}

TEST(WindowManagerTest, OwnThreadSendRunsAtOnceAndPostsWaitForTheLoop) {
  InProcessWindowManager windows;
  Echo proc;
  const WindowHandle w = windows.CreateHiddenWindow("C", "T", 0, 0, 0, 0, 0, 0, &proc);
  // The sender owns the window, so the procedure runs inside Send without a message loop: 21 comes
  // back as 42.
  EXPECT_EQ(windows.Send(w, kWmUser, 21, 0), 42);
  EXPECT_THAT(proc.seen, ::testing::ElementsAre(kWmUser));
  ASSERT_TRUE(windows.Post(w, kWmUser + 1, 5, 6));
  ASSERT_TRUE(windows.Post(0, kWmUser + 2, 7, 8));  // to the thread
  windows.PostQuit(3);
  // Still only the sent message has been seen; the posts and the quit wait in the queue.
  EXPECT_EQ(proc.seen.size(), 1u);
  Message m;
  ASSERT_EQ(windows.GetNext(&m), 1);
  EXPECT_EQ(m.window, w);
  EXPECT_EQ(m.message, kWmUser + 1u);
  EXPECT_EQ(m.wparam, 5u);
  EXPECT_EQ(m.lparam, 6);
  EXPECT_EQ(windows.Dispatch(m), 10);
  ASSERT_EQ(windows.GetNext(&m), 1);
  EXPECT_EQ(m.window, 0u);
  EXPECT_EQ(m.message, kWmUser + 2u);
  EXPECT_EQ(windows.Dispatch(m), 0);  // thread messages reach no procedure
  // The quit request comes after everything posted before it.
  EXPECT_EQ(windows.GetNext(&m), 0);
  EXPECT_EQ(m.message, kWmQuit);
  EXPECT_EQ(m.wparam, 3u);
  EXPECT_THAT(proc.seen, ::testing::ElementsAre(kWmUser, kWmUser + 1));
}

TEST(WindowManagerTest, DestroyedWindowsReceiveNothing) {
  InProcessWindowManager windows;
  Echo proc;
  const WindowHandle w = windows.CreateHiddenWindow("C", "T", 0, 0, 0, 0, 0, 0, &proc);
  ASSERT_TRUE(windows.Post(w, kWmUser, 1, 0));
  ASSERT_TRUE(windows.Destroy(w));
  EXPECT_FALSE(windows.Destroy(w));
  EXPECT_FALSE(windows.Post(w, kWmUser, 2, 0));
  EXPECT_EQ(windows.Send(w, kWmUser, 3, 0), 0);
  // A message kept by the caller and dispatched after Destroy finds no procedure and gives 0.
  EXPECT_EQ(windows.Dispatch(Message{w, kWmUser, 4, 0}), 0);
  windows.PostQuit(0);
  Message m;
  EXPECT_EQ(windows.GetNext(&m), 0);  // the message posted before Destroy was dropped
  EXPECT_TRUE(proc.seen.empty());
}

TEST(WindowManagerTest, PostedQuitMessageEndsTheLoopToo) {
  InProcessWindowManager windows;
  ASSERT_TRUE(windows.Post(0, kWmUser, 0, 0));
  // A posted quit keeps its place between the two user messages. GetNext returns 0 for it, yet the
  // queue stays usable and the next call delivers the last message.
  ASSERT_TRUE(windows.Post(0, kWmQuit, 9, 0));
  ASSERT_TRUE(windows.Post(0, kWmUser, 1, 0));
  Message m;
  EXPECT_EQ(windows.GetNext(&m), 1);
  EXPECT_EQ(windows.GetNext(&m), 0);
  EXPECT_EQ(m.wparam, 9u);
  EXPECT_EQ(windows.GetNext(&m), 1);
  EXPECT_EQ(m.wparam, 1u);
}

TEST(WindowManagerTest, MessageBoxGoesToStandardError) {
  InProcessWindowManager windows;
  ::testing::internal::CaptureStderr();
  const int answer =
      windows.ShowMessageBox("Service installed", "Tavix TNG-KOA AutoDiscovery", kMbOk);
  // The caption comes first, then the text, on one line; the answer is OK without any user.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tavix TNG-KOA AutoDiscovery: Service installed\n");
  EXPECT_EQ(answer, kIdOk);
}

TEST(RecordingWindowManagerTest, RecordsBoxesPostsAndQuits) {
  testing::RecordingWindowManager windows;
  // The scripted answer 2 must come back from the box, which is recorded and prints nothing.
  windows.set_message_box_answer(2);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(windows.ShowMessageBox("text", "caption", kMbOk), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(windows.message_boxes().size(), 1u);
  EXPECT_EQ(windows.message_boxes()[0].text, "text");
  EXPECT_EQ(windows.message_boxes()[0].caption, "caption");
  EXPECT_TRUE(windows.PostToThread(OsThreadId(), kWmQuit, 0, 0));
  windows.PostQuit(4);
  // The quit from PostQuit is not counted among the posts; it is kept in the list of quit codes.
  ASSERT_EQ(windows.posted().size(), 1u);
  EXPECT_EQ(windows.posted()[0].thread_id, OsThreadId());
  EXPECT_EQ(windows.posted()[0].message, kWmQuit);
  EXPECT_THAT(windows.quit_codes(), ::testing::ElementsAre(4));
  Message m;
  EXPECT_EQ(windows.GetNext(&m), 0);  // the real queue got the message too
  // From here on registration and creation give 0 although the name and the procedure are valid,
  // so the zeros come from the scripted failures.
  windows.FailMessageRegistration();
  windows.FailWindowCreation();
  Echo proc;
  EXPECT_EQ(windows.RegisterMessageName("Korvane"), 0u);
  EXPECT_EQ(windows.CreateHiddenWindow("C", "T", 0, 0, 0, 0, 0, 0, &proc), 0u);
}

}  // namespace
}  // namespace zep::platform
