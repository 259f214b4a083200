// The world the agent's tests run in: the in-memory repository behind the client
// library's table, the fake agent manager behind a recording COM run time, a
// registry file of the test's own, a recording kernel (no real waiting; trace lines
// recorded), scripted uuids and a recording window manager.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/discovery_agent.h"
#include "agent/discovery_sink.h"
#include "agent/module_lock.h"
#include "agent/testing/fake_agent_manager.h"
#include "agent/testing/memory_repository.h"
#include "platform/env.h"
#include "platform/portable/file_registry.h"
#include "platform/testing/fake_uuid_source.h"
#include "platform/testing/recording_kernel.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/wv_api.h"

namespace zep::agent::testing {

// A window manager that records what the agent asks of it and hands messages to the
// procedure of a live window.
class RecordingWindows : public platform::WindowManager {
 public:
  // An entry outlives its window: destruction only clears `alive`, because handles are computed
  // from positions in the list and erasing one would shift all later handles.
  struct Window {
    std::string class_name;
    std::string title;
    std::uint32_t style;
    std::uint32_t ex_style;
    int x, y, width, height;
    platform::WindowProcedure* procedure;
    bool alive;
  };
  // Differs from the 0 that Send gives for a window that is gone, so a test can tell that a
  // message really reached the default procedure.
  static constexpr platform::LResult kDefaultAnswer = 4242;
  static constexpr std::uint32_t kRegisteredNumber = 0xC123;

  // Every name gets the same number, whatever it is, and repeated registrations are recorded
  // again.
  std::uint32_t RegisterMessageName(const char* name) override {
    std::lock_guard lock(mutex_);
    registered_.push_back(name);
    return register_answer_;
  }
  platform::WindowHandle CreateHiddenWindow(const char* class_name, const char* title,
                                            std::uint32_t style, std::uint32_t ex_style, int x,
                                            int y, int width, int height,
                                            platform::WindowProcedure* procedure) override {
    std::lock_guard lock(mutex_);
    // A refused creation leaves no entry, so it uses up no handle and does not show in windows().
    if (fail_creation_) return 0;
    windows_.push_back({class_name, title, style, ex_style, x, y, width, height, procedure, true});
    // The size is read after the push, so the first window gets 0x1001, the second 0x1002, and no
    // live window can have handle 0.
    return windows_.size() + 0x1000;
  }
  bool Destroy(platform::WindowHandle window) override {
    std::lock_guard lock(mutex_);
    Window* w = Find(window);
    // Destroying a window twice, or an unknown handle, answers false and changes nothing.
    if (w == nullptr || !w->alive) return false;
    w->alive = false;
    return true;
  }
  platform::LResult DefaultProcedure(platform::WindowHandle, std::uint32_t message,
                                     platform::WParam, platform::LParam) override {
    std::lock_guard lock(mutex_);
    defaulted_.push_back(message);
    return kDefaultAnswer;
  }
  platform::WindowHandle FindByTitle(const char*, const char*) override { return 0; }
  bool Post(platform::WindowHandle, std::uint32_t, platform::WParam, platform::LParam) override {
    return false;
  }
  // Runs the procedure at once, as a send from the owning thread does; nullopt when the
  // window is gone.
  std::optional<platform::LResult> Deliver(platform::WindowHandle window, std::uint32_t message,
                                           platform::WParam wparam, platform::LParam lparam) {
    // The pointer is copied out under the lock and called after its release: a handler may call
    // back into Destroy or DefaultProcedure, which take the same non-recursive mutex and would
    // deadlock.
    platform::WindowProcedure* procedure = nullptr;
    {
      std::lock_guard lock(mutex_);
      Window* w = Find(window);
      if (w == nullptr || !w->alive) return std::nullopt;
      procedure = w->procedure;
    }
    return procedure->HandleMessage(window, message, wparam, lparam);
  }
  platform::LResult Send(platform::WindowHandle window, std::uint32_t message,
                         platform::WParam wparam, platform::LParam lparam) override {
    // A missing window and a handler that answers 0 look alike here; a test that must tell them
    // apart calls Deliver.
    return Deliver(window, message, wparam, lparam).value_or(0);
  }
  void PostQuit(int exit_code) override {
    std::lock_guard lock(mutex_);
    quits_.push_back(exit_code);
  }
  bool PostToThread(std::uint32_t, std::uint32_t, platform::WParam, platform::LParam) override {
    return false;
  }
  int GetNext(platform::Message*) override { return 0; }
  platform::LResult Dispatch(const platform::Message& m) override {
    return Send(m.window, m.message, m.wparam, m.lparam);
  }
  int ShowMessageBox(const char*, const char*, std::uint32_t) override { return platform::kIdOk; }

  // Takes no lock, as does set_fail_creation, so set both before other threads use the windows.
  void set_register_answer(std::uint32_t answer) { register_answer_ = answer; }
  void set_fail_creation(bool fail) { fail_creation_ = fail; }
  std::vector<Window> windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  std::vector<int> quits() const {
    std::lock_guard lock(mutex_);
    return quits_;
  }
  std::vector<std::uint32_t> defaulted() const {
    std::lock_guard lock(mutex_);
    return defaulted_;
  }

 private:
  // The caller holds mutex_. With two windows created, only 0x1001 and 0x1002 pass the range check
  // and map to indexes 0 and 1. The pointer is good only until the next creation, which may
  // reallocate the list.
  Window* Find(platform::WindowHandle window) {
    if (window <= 0x1000 || window > windows_.size() + 0x1000) return nullptr;
    return &windows_[window - 0x1001];
  }

  mutable std::mutex mutex_;
  std::uint32_t register_answer_ = kRegisteredNumber;
  bool fail_creation_ = false;
  std::vector<Window> windows_;
  std::vector<std::string> registered_;
  std::vector<int> quits_;
  std::vector<std::uint32_t> defaulted_;
};

// Counts the module lock the sink takes.
class CountingModuleLock : public ModuleLock {
 public:
  std::int32_t Lock() override { return ++count; }
  std::int32_t Unlock() override { return --count; }
  // Atomic because the sink may be released on any delivering thread; a count of 1 means one lock
  // is still outstanding.
  std::atomic<std::int32_t> count{0};
};

// Fails every call of `ordinal` whose detail begins with `prefix`.
inline MemoryRepository::Fault FailCall(int ordinal, std::string prefix = "", wv::Result code = 1) {
  // Captures by copy, since the returned function outlives this call and its arguments.
  return [=](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    // rfind from position 0 can match only at the start, so this is a prefix test; the default
    // empty prefix matches every detail of that ordinal.
    if (call.ordinal == ordinal && call.detail.rfind(prefix, 0) == 0) return code;
    return std::nullopt;
  };
}

// The fixture installs itself in process-wide state (environment, client table, module lock,
// connection, business view), so only one may exist at a time in a process.
class AgentWorld : public ::testing::Test {
 public:
  AgentWorld()
      : folder_(MakeFolder()),
        registry(folder_ + "/registry.reg"),
        manager(FakeAgentManager::Make()),
        factory(FakeAgentManagerFactory::Make(manager.get())) {
    platform::Env env;
    env.registry = &registry;
    env.kernel = &kernel;
    env.uuids = &uuids;
    env.com = &com;
    env.windows = &windows;
    scoped_env_ = std::make_unique<platform::ScopedEnv>(env);
    kernel.RecordAppends();
    com.Register(kClsidAgentManager, factory.get());
    wv::Bind(&MemoryRepository::Table());
    SetModuleLock(&module_lock);
    // Both globals outlive a test, so fresh values keep an earlier test's handle or uuid from
    // leaking into this one.
    repository::theConnection = repository::RepositoryConnection();
    repository::theBusinessView = repository::BusinessViewObject();
  }

  ~AgentWorld() override {
    // The agent goes first, while the module lock, the client table and the environment are still
    // in place for its teardown. A test may have deleted it already, which is why theAgent can be
    // null here.
    if (theAgent != nullptr) delete theAgent;
    SetModuleLock(nullptr);
    wv::Bind(nullptr);
    std::filesystem::remove_all(folder_);
  }

  // Opens the connection and the business view as a started agent has them.
  void ConnectRepository() {
    // The connection comes first because the business view is looked up through its handle. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(repository::theConnection.Connect(), wv::kOk);
    ASSERT_TRUE(repository::theBusinessView.EnsureBusinessView(repo()));
  }
  static wv::Handle repo() { return repository::theConnection.repository_handle; }

  // An agent that is theAgent, with the given scope.
  DiscoveryAgent& MakeAgent(std::vector<std::string> scope = {}) {
    auto* agent = new DiscoveryAgent;
    // Scope and pointer are set under one lock, so another thread that takes it never sees the
    // agent without its scope. An earlier agent is not deleted here, so a test calls this once.
    std::lock_guard lock(theDiscoveryLock);
    agent->class_names = std::move(scope);
    theAgent = agent;
    return *agent;
  }

  Uuid AddHost(const std::string& class_name, const std::string& name, const std::string& address,
               std::int32_t address_type = 0) {
    return memory.Add(class_name, {{"name", name},
                                   {"label", name + " label"},
                                   {"address", address},
                                   {"address_type", address_type}});
  }

  // The "Korvane" objects under the host's Unispace objects.
  std::vector<Properties> SystemsOf(const Uuid& host) const {
    // Nothing is merged: two systems under one host give two entries, which is how a test
    // expecting size 1 catches a duplicate. A host with no Unispace gives an empty list.
    std::vector<Properties> systems;
    for (const auto& unispace : memory.Children(host, "Unispace")) {
      auto under = memory.Children(MemoryRepository::UuidOf(unispace), "Korvane");
      systems.insert(systems.end(), under.begin(), under.end());
    }
    return systems;
  }

  // Writes the discovery settings: DiscoverAll (absent when nullopt) and the values of
  // one scope sub-key.
  void WriteScope(std::optional<std::uint32_t> discover_all, const char* subkey,
                  const std::vector<std::string>& names) {
    platform::RegKey root = 0;
    ASSERT_EQ(
        registry.CreateKey(platform::kHkeyLocalMachine, kScopeKey, platform::kKeyAllAccess, &root),
        0u);
    if (discover_all) {
      std::uint32_t value = *discover_all;
      registry.SetValue(root, kDiscoverAllValue, platform::kRegDword,
                        reinterpret_cast<const std::uint8_t*>(&value), 4);
    }
    platform::RegKey scope = 0;
    // The sub-key is created even when `names` is empty, leaving a scope that exists but lists
    // nothing.
    ASSERT_EQ(registry.CreateKey(root, subkey, platform::kKeyAllAccess, &scope), 0u);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string value_name = "class" + std::to_string(i);
      // Values are named class0, class1 and so on. The size counts the terminating null, as
      // registry strings do: "Server" is written as 7 bytes.
      registry.SetValue(scope, value_name.c_str(), platform::kRegSz,
                        reinterpret_cast<const std::uint8_t*>(names[i].c_str()),
                        static_cast<std::uint32_t>(names[i].size() + 1));
    }
    registry.CloseKey(scope);
    registry.CloseKey(root);
  }

  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    for (const auto& append : kernel.appends()) lines.push_back(append.text);
    return lines;
  }

 private:
  static std::string MakeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder, so `pattern` then
    // holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern;
  }

  // Declared before `registry`, whose path is built from it: members are initialised in
  // declaration order.
  std::string folder_;

 public:
  MemoryRepository memory;
  platform::portable::FileRegistry registry;
  platform::testing::RecordingKernel kernel;
  platform::testing::FakeUuidSource uuids;
  FakeComRuntime com;
  RecordingWindows windows;
  CountingModuleLock module_lock;
  ComPtr<FakeAgentManager> manager;
  ComPtr<FakeAgentManagerFactory> factory;

 private:
  // Declared last so it is destroyed first, while the registry, kernel and other members its
  // environment points to are still alive.
  std::unique_ptr<platform::ScopedEnv> scoped_env_;
};

}  // namespace zep::agent::testing
