/*
 * Tests the trace writer first against a recording kernel, then against real files. ScopedEnv puts
 * the recording kernel in place for one block, and the appends it collected are compared with the
 * expected path and text. The file tests keep the default kernel and get a machine folder from the
 * fixture, which has to exist before the trace path is computed.
 */
#include "support/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/env.h"
#include "platform/testing/recording_kernel.h"
#include "platform/testing/temp_folder.h"

namespace zep::support {
namespace {

namespace fs = std::filesystem;

TEST(TraceLineTest, AppendsTheTextAndOneNewlineToTheTraceFile) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Each case pairs an input with the exact bytes expected: one newline is added whatever the text
  // ends in, and null is treated as empty text.
  const Case cases[] = {
      {"abc\n", "abc\n\n"},  // the agent's texts already end in a newline
      {"abc", "abc\n"},
      {"", "\n"},
      {"100% %s %n", "100% %s %n\n"},  // the text is data, never a format
      {nullptr, "\n"},
  };
  for (const Case& c : cases) {
    platform::testing::RecordingKernel kernel;
    // Recording has to be switched on before TraceLine runs, or there would be nothing to compare.
    kernel.RecordAppends();
    platform::Env replacement;
    replacement.kernel = &kernel;
    platform::ScopedEnv scoped(replacement);
    TraceLine(c.text);
    const auto appends = kernel.appends();
    ASSERT_EQ(appends.size(), 1u) << (c.text ? c.text : "null");
    EXPECT_EQ(appends[0].path, platform::TraceFilePath());
    EXPECT_EQ(appends[0].text, c.written);
  }
}

TEST(TraceLineTest, RefusedAppendIsDropped) {
  platform::testing::RecordingKernel kernel;
  // The argument false makes the kernel refuse appends while still recording the attempts.
  kernel.RecordAppends(false);
  platform::Env replacement;
  replacement.kernel = &kernel;
  platform::ScopedEnv scoped(replacement);
  TraceLine("lost\n");
  TraceLine("also lost\n");
  // Every call still tries once; none retries or reports.
  EXPECT_EQ(kernel.appends().size(), 2u);
}

// The real kernel, writing into a machine folder of the test's own.
class TraceFileTest : public ::testing::Test {
 protected:
  // machine_ is a member and so is built before SetUp runs. The trace path taken here therefore
  // already lies in its folder, as the first file test confirms.
  void SetUp() override {
    ASSERT_FALSE(machine_.path().empty());
    folder_ = machine_.path();
    trace_ = platform::TraceFilePath();
  }
  // A missing file reads as empty text, so comparing with the expected content also proves that
  // the file exists.
  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  platform::testing::ScopedMachineFolder machine_;
  fs::path folder_;
  fs::path trace_;
};

TEST_F(TraceFileTest, LinesAccumulateInTheMachineFolder) {
  ASSERT_EQ(trace_.parent_path(), folder_);
  TraceLine("first\n");
  TraceLine("second");
  EXPECT_EQ(Contents(trace_), "first\n\nsecond\n");
}

TEST_F(TraceFileTest, ExistingTraceIsKept) {
  std::ofstream(trace_, std::ios::binary) << "earlier\n";
  TraceLine("later");
  EXPECT_EQ(Contents(trace_), "earlier\nlater\n");
}

// Both halves matter: the target keeps its text, and the link is still a link, so it was neither
// followed nor replaced by a new file.
TEST_F(TraceFileTest, PlantedSymbolicLinkIsNotFollowed) {
  const fs::path victim = folder_ / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "precious\n";
  fs::create_symlink(victim, trace_);
  TraceLine("redirected?\n");
  EXPECT_EQ(Contents(victim), "precious\n");
  // symlink_status looks at the link itself, where status would report on the target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trace_)));
}

// The target does not exist beforehand, so its appearance would show that the link had been
// followed.
TEST_F(TraceFileTest, DanglingSymbolicLinkCreatesNothing) {
  const fs::path target = folder_ / "created-through-link.txt";
  fs::create_symlink(target, trace_);
  TraceLine("redirected?\n");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace zep::support
