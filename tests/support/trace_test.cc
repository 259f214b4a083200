/*
 * Checks the trace writer on two levels. The first tests install a kernel that keeps appends in
 * memory, so path, text and number of calls can be compared exactly. The later ones use the
 * default kernel and read the file it leaves on disk. For those, ZEPTNG_MACHINE must name the
 * test's folder before the trace path is asked for, because the path is derived from it.
 */
#include "support/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace zep::support {
namespace {

namespace fs = std::filesystem;

// Records the appends instead of touching the disk.
class RecordingKernel : public platform::Kernel {
 public:
  void Sleep(std::uint32_t) override {}
  std::uint32_t CurrentThreadId() override { return 1; }
  std::string CommandLine() override { return {}; }
  std::string ModuleFileName() override { return {}; }
  // Records the call before answering, so a refused append is counted too. The test of refused
  // appends relies on this.
  bool AppendToFile(const std::string& path, const std::string& text) override {
    appends.emplace_back(path, text);
    return accept;
  }

  bool accept = true;
  std::vector<std::pair<std::string, std::string>> appends;
};

TEST(TraceLineTest, AppendsTheTextAndOneNewlineToTheTraceFile) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"abc\n", "abc\n\n"},  // the agent's texts already end in a newline
      {"abc", "abc\n"},
      {"", "\n"},
      {"100% %s %n", "100% %s %n\n"},  // the text is data, never a format
      {nullptr, "\n"},
  };
  for (const Case& c : cases) {
    // A new kernel for each case makes the count of one append belong to that case alone. It is
    // declared before scoped and so outlives it: the replacement ends while the kernel still
    // exists.
    RecordingKernel kernel;
    platform::Env replacement;
    replacement.kernel = &kernel;
    platform::ScopedEnv scoped(replacement);
    TraceLine(c.text);
    ASSERT_EQ(kernel.appends.size(), 1u) << (c.text ? c.text : "null");
    EXPECT_EQ(kernel.appends[0].first, platform::TraceFilePath());
    EXPECT_EQ(kernel.appends[0].second, c.written);
  }
}

TEST(TraceLineTest, RefusedAppendIsDropped) {
  RecordingKernel kernel;
  kernel.accept = false;
  platform::Env replacement;
  replacement.kernel = &kernel;
  platform::ScopedEnv scoped(replacement);
  TraceLine("lost\n");
  TraceLine("also lost\n");
  // Every call still tries once; none retries or reports.
  EXPECT_EQ(kernel.appends.size(), 2u);
}

// The real kernel, writing into a machine folder of the test's own.
class TraceFileTest : public ::testing::Test {
 protected:
  // Remembers the variable's old state, then makes a folder and points the variable at it.
  void SetUp() override {
    const char* saved = getenv("ZEPTNG_MACHINE");
    // Copied at once, since the pointer from getenv may no longer be valid after setenv.
    if (saved != nullptr) saved_ = saved;
    // Tells an unset variable from one set to an empty text, so that TearDown can restore either.
    // It is set before the first assertion because TearDown runs even when SetUp fails.
    had_saved_ = saved != nullptr;
    std::string pattern = (fs::temp_directory_path() / "zep-trace-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the real name
    // is known only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("ZEPTNG_MACHINE", folder_.c_str(), 1);
    trace_ = platform::TraceFilePath();
  }
  void TearDown() override {
    if (had_saved_) {
      setenv("ZEPTNG_MACHINE", saved_.c_str(), 1);
    } else {
      unsetenv("ZEPTNG_MACHINE");
    }
    // With an error code remove_all does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path folder_;
  fs::path trace_;
  std::string saved_;
  bool had_saved_ = false;
};

TEST_F(TraceFileTest, LinesAccumulateInTheMachineFolder) {
  ASSERT_EQ(trace_.parent_path(), folder_);
  TraceLine("first\n");
  TraceLine("second");
  EXPECT_EQ(Contents(trace_), "first\n\nsecond\n");
}

// Text from before the call must stay in front, which a writer that truncates the file would fail.
TEST_F(TraceFileTest, ExistingTraceIsKept) {
  std::ofstream(trace_, std::ios::binary) << "earlier\n";
  TraceLine("later");
  EXPECT_EQ(Contents(trace_), "earlier\nlater\n");
}

// A link sits where the trace file belongs. The line must not reach the link's target, and the
// link itself must not be replaced.
TEST_F(TraceFileTest, PlantedSymbolicLinkIsNotFollowed) {
  const fs::path victim = folder_ / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "precious\n";
  fs::create_symlink(victim, trace_);
  TraceLine("redirected?\n");
  EXPECT_EQ(Contents(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trace_)));
}

// Opening a file for creation through a dangling link would normally create its target, so here
// the missing target is the proof.
TEST_F(TraceFileTest, DanglingSymbolicLinkCreatesNothing) {
  const fs::path target = folder_ / "created-through-link.txt";
  fs::create_symlink(target, trace_);
  TraceLine("redirected?\n");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace zep::support
