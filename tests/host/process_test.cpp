// The program itself on the portable platform: registration as a local server, a
// plain-process run with the outside components' stand-ins, and its end on a
// termination signal. Each test has a machine folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/portable/file_registry.h"
#include "platform/testing/temp_folder.h"
#include "tests/host/case_label.h"
#include "tests/host/registry_view.h"

extern char** environ;

namespace zep::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::PrintTo;

constexpr const char* kAppIdPath = "AppID\\{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}";
constexpr const char* kTypeLibraryPath = "TypeLib\\{8DFED711-AFA1-11D2-ABE6-0004AC2EAF51}\\1.0";

// One run of a program with the machine folder given; its standard output and error
// go to files in the folder.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::string& machine)
      : output_(machine + "/stdout.txt") {
    std::vector<std::string> environment = {"ZEPTNG_MACHINE=" + machine};
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::strncmp(*entry, "ZEPTNG_MACHINE=", 15) != 0) environment.push_back(*entry);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      Wait(milliseconds(5000));
    }
  }

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && !status_; }
  void Signal(int number) const { kill(pid_, number); }

  // The exit code, or -1 when it did not end in time or ended on a signal.
  int Wait(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (running()) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  std::string Output() const { return ReadFile(output_); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True once the file holds the text, within the limit.
bool AppearsIn(const std::string& path, const std::string& text, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (Child::ReadFile(path).find(text) != std::string::npos) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

class ProgramTest : public ::testing::Test {
 protected:
  int RunToEnd(const std::vector<std::string>& arguments) {
    Child child(ZEP_PROGRAM, arguments, folder_.path());
    EXPECT_TRUE(child.started());
    return child.Wait(milliseconds(20000));
  }

  // Reads the machine's registry file through the platform's own reader.
  template <typename Check>
  void WithRegistry(Check check) {
    platform::portable::FileRegistry registry(folder_.File("registry.reg"));
    platform::Env env;
    env.registry = &registry;
    platform::ScopedEnv scoped(env);
    check();
  }

  // The stand-in agent manager, and a discovery scope of one class, so the agent's start
  // succeeds and the run lasts until it is stopped.
  void PrepareAgentStart() {
    Child tool(ZEP_AGENTMGR_REGISTER, {}, folder_.path());
    ASSERT_EQ(tool.Wait(milliseconds(20000)), 0) << tool.Output();
    WithRegistry([] {
      testing::SetTextValue(platform::kHkeyLocalMachine,
                            "SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng\\PartialDiscovery", "class0",
                            "Host");
    });
  }

  std::string Trace() const { return folder_.File("ZEPTrace.txt"); }

  platform::testing::TempFolder folder_;
};

TEST_F(ProgramTest, RegServerRegistersTheLocalServerAndUnregServerTakesItAway) {
  ASSERT_EQ(RunToEnd({"-RegServer"}), 0);
  WithRegistry([] {
    EXPECT_EQ(testing::TextValue(platform::kHkeyClassesRoot, kAppIdPath, ""), "ZEPTNGAgent");
    EXPECT_EQ(testing::TextValue(platform::kHkeyClassesRoot, kAppIdPath, "LocalService"),
              std::nullopt);
    EXPECT_EQ(testing::TextValue(platform::kHkeyClassesRoot, "AppID\\ZEPTNGAgent.EXE", "AppID"),
              "{8DFED712-AFA1-11D2-ABE6-0004AC2EAF51}");
    EXPECT_EQ(testing::TextValue(platform::kHkeyClassesRoot, kTypeLibraryPath, ""),
              "ZEPTNGAgent 1.0 Type Library");
  });

  ASSERT_EQ(RunToEnd({"-UnregServer"}), 0);
  WithRegistry([] {
    EXPECT_FALSE(testing::KeyExists(platform::kHkeyClassesRoot, kAppIdPath));
    EXPECT_FALSE(testing::KeyExists(platform::kHkeyClassesRoot, "AppID\\ZEPTNGAgent.EXE"));
    EXPECT_FALSE(testing::KeyExists(platform::kHkeyClassesRoot, kTypeLibraryPath));
  });
}

TEST_F(ProgramTest, NeverRegisteredEndsWithCodeTwo) { EXPECT_EQ(RunToEnd({}), 2); }

struct SignalCase {
  const char* label;
  int signal;
};

class ProgramSignalTest : public ProgramTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ProgramSignalTest, PlainRunEndsCleanlyOnTheSignal) {
  ASSERT_EQ(RunToEnd({"-RegServer"}), 0);
  PrepareAgentStart();
  Child run(ZEP_PROGRAM, {}, folder_.path());
  ASSERT_TRUE(run.started());
  // The agent has reached the agent manager; the run goes on until it is stopped.
  ASSERT_TRUE(AppearsIn(Trace(), "RVT successfully started", milliseconds(20000))) << run.Output();
  EXPECT_EQ(run.Wait(milliseconds(200)), -1) << "the run ended by itself: " << run.Output();
  run.Signal(GetParam().signal);
  EXPECT_EQ(run.Wait(milliseconds(20000)), 0);
  EXPECT_EQ(run.Output(), "Service started\nService stopped\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignalTest,
                         ::testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Int", SIGINT}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ProgramTest, FirstSignalEndsARunStillWaitingForTheAgentManager) {
  // No agent manager: the agent's start is between its retries, and the stop ends that
  // wait at once instead of after two minutes.
  ASSERT_EQ(RunToEnd({"-RegServer"}), 0);
  Child run(ZEP_PROGRAM, {}, folder_.path());
  ASSERT_TRUE(AppearsIn(Trace(), "Unable to connect to the AgentMgr, retry 0", milliseconds(20000)))
      << run.Output();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(milliseconds(20000)), 0) << run.Output();
  EXPECT_FALSE(AppearsIn(Trace(), "retry 1", milliseconds(0)));
}

}  // namespace
}  // namespace zep::host
