// The world the host's tests run in: a registry file of the test's own, the test
// control manager, recording kernel, window manager and event log, the COM and
// security doubles, no client library, and the program's resources. theHost is made
// fresh for each test, with a stand-in for the agent unless the test wants the real one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/module_lock.h"
#include "host/service_host.h"
#include "platform/env.h"
#include "platform/portable/file_registry.h"
#include "platform/testing/fake_uuid_source.h"
#include "platform/testing/recording_event_log.h"
#include "platform/testing/recording_kernel.h"
#include "platform/testing/recording_window_manager.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_scm.h"
#include "platform/testing/test_single_instance.h"
#include "tests/host/host_doubles.h"

namespace zep::host::testing {

inline constexpr const char* kServiceName = "Tavix TNG-KOA AutoDiscovery";

// The resources the program carries: string 100 and the registration script.
class ProgramResources : public platform::Resources {
 public:
  ProgramResources() {
    std::ifstream file(ZEP_HOST_SOURCE_DIR "/ZEPTNGAgent.rgs", std::ios::binary);
    std::stringstream script;
    script << file.rdbuf();
    data_[{"STRING", 100}] = kServiceName;
    data_[{"REGISTRY", 100}] = script.str();
  }
  int LoadText(platform::ModuleHandle, std::uint32_t id, char* buffer, int size) override {
    const auto found = data_.find({"STRING", id});
    if (found == data_.end() || size <= 0) return 0;
    const int length = std::min<int>(static_cast<int>(found->second.size()), size - 1);
    found->second.copy(buffer, static_cast<std::size_t>(length));
    buffer[length] = '\0';
    return length;
  }
  bool LoadData(platform::ModuleHandle, const char* type, std::uint32_t id,
                std::string* data) override {
    const auto found = data_.find({type, id});
    if (found == data_.end()) return false;
    *data = found->second;
    return true;
  }
  void Set(const std::string& type, std::uint32_t id, std::string data) {
    data_[{type, id}] = std::move(data);
  }
  void Remove(const std::string& type, std::uint32_t id) { data_.erase({type, id}); }

 private:
  std::map<std::pair<std::string, std::uint32_t>, std::string> data_;
};

// Runs actions on the run thread from inside its message loop: the stand-in agent
// creates a window there and posts it a message, which the loop dispatches once it
// waits for messages. Each action runs from a message of its own, posted once the
// action before has returned, so whatever that action queued comes first.
class LoopProbe : public platform::WindowProcedure {
 public:
  static constexpr std::uint32_t kProbe = platform::kWmUser + 77;

  void set_action(std::function<void()> action) { actions_ = {std::move(action)}; }
  void set_actions(std::vector<std::function<void()>> actions) { actions_ = std::move(actions); }
  // Call on the run thread, before the loop.
  void Arm() {
    window_ = platform::Env::Current().windows->CreateHiddenWindow("HostProbe", "probe", 0, 0, 0, 0,
                                                                   1, 1, this);
    platform::Env::Current().windows->Post(window_, kProbe, 0, 0);
  }
  platform::LResult HandleMessage(platform::WindowHandle window, std::uint32_t message,
                                  platform::WParam wparam, platform::LParam lparam) override {
    if (message != kProbe)
      return platform::Env::Current().windows->DefaultProcedure(window, message, wparam, lparam);
    const std::size_t index = static_cast<std::size_t>(runs_++);
    if (index < actions_.size() && actions_[index]) actions_[index]();
    if (index + 1 < actions_.size()) platform::Env::Current().windows->Post(window_, kProbe, 0, 0);
    return 0;
  }
  int runs() const { return runs_.load(); }

 private:
  std::vector<std::function<void()>> actions_;
  platform::WindowHandle window_ = 0;
  std::atomic<int> runs_{0};
};

// Ends a run that does not end by itself, so a faulty host fails the test instead of
// hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(20))
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return;
          fired_ = true;
          platform::Env::Current().windows->PostToThread(theHost.run_thread_id.load(),
                                                         platform::kWmQuit, 0, 0);
        }) {}
  ~Watchdog() { Stop(); }
  // True when it had to end the run.
  bool Stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// The test control manager, able to refuse opening a service for anything but the
// installation test (a service whose rights the user lacks).
class HostScm : public platform::testing::TestScm {
 public:
  platform::ScHandle Open(platform::ScHandle manager, const char* service_name,
                          std::uint32_t access) override {
    if (refuse_control_access && access != platform::kServiceQueryConfig) return 0;
    return TestScm::Open(manager, service_name, access);
  }
  std::atomic<bool> refuse_control_access{false};
};

class HostWorld : public ::testing::Test {
 public:
  HostWorld() {
    kernel.set_module_file_name(kModulePath);
    theHost.lock_count = 0;
    theHost.create_agent = [this] {
      ++agent_creations;
      probe.Arm();
      return agent_result;
    };
    theHost.remove_schema = [this](int flag) {
      schema_removals.push_back(flag);
      return true;
    };
  }
  ~HostWorld() override {
    theHost.create_agent = nullptr;
    theHost.remove_schema = nullptr;
    agent::SetModuleLock(nullptr);
  }

  static platform::Env Facilities(HostWorld* w) {
    platform::Env env;
    env.registry = &w->registry;
    env.kernel = &w->kernel;
    env.uuids = &w->uuids;
    env.com = &w->com;
    env.windows = &w->windows;
    env.event_log = &w->event_log;
    env.scm = &w->scm;
    env.security = &w->security;
    env.resources = &w->resources;
    env.libraries = &w->libraries;
    env.instances = &w->instances;
    return env;
  }

  // WM_QUIT messages posted to any thread.
  int QuitsPosted() const {
    int quits = 0;
    for (const auto& posted : windows.posted())
      if (posted.message == platform::kWmQuit) ++quits;
    return quits;
  }

  static constexpr const char* kModulePath = "/opt/tavix/x-y/zeptngagent";

  platform::testing::TempFolder folder;
  platform::portable::FileRegistry registry{folder.File("registry.reg")};
  platform::testing::RecordingKernel kernel;
  platform::testing::FakeUuidSource uuids;
  platform::testing::RecordingWindowManager windows;
  platform::testing::RecordingEventLog event_log;
  HostScm scm;
  RecordingCom com;
  FakeSecurity security;
  NoLibraries libraries;
  ProgramResources resources;
  platform::testing::TestSingleInstance instances;
  platform::ScopedEnv env{Facilities(this)};

  LoopProbe probe;
  int agent_creations = 0;
  bool agent_result = true;
  std::vector<int> schema_removals;
};

}  // namespace zep::host::testing
