// The agent's work on large repositories, in-process against the embedded repository:
//
//   InitialSweep/<hosts>        the start's sweep over 1,000, 10,000 and 100,000 host
//                               objects of two scope classes, handing every address to a
//                               counting agent manager;
//   ServerFound/threads:<n>     OnEvent with code 2 for a host without a managed system
//                               (host match, existence test, creation of the Unispace and
//                               managed-system objects and their three links, launch
//                               parameters), on a repository of 100,000 hosts, from 1, 2
//                               and 8 delivering threads;
//   ServerFoundAgain/threads:<n> the same event for a host that has its managed system
//                               (host match, existence test, launch parameters).
//
// The machine folder lies on /dev/shm (a tmpfs): the embedded repository still flushes
// every change, but the flush costs no disk wait there, so the figures are the agent's and
// the repository's own work. ZEP_BENCH_FOLDER names another parent folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/agent_manager.h"
#include "agent/discovery_agent.h"
#include "agent/discovery_sink.h"
#include "platform/env.h"
#include "platform/portable/registry_tools.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/wv_api.h"
#include "standins/worldview/embedded_library.h"
#include "standins/worldview/object_text.h"
#include "standins/worldview/store.h"

namespace zep::bench {
namespace {

using platform::HResult;

constexpr const char* kScopeKey = "SOFTWARE\\Tavix\\Fleetwatch\\MI\\CA-Tng";
constexpr const char* kClasses[] = {"Windows_NT_Server", "Unix_Server"};
constexpr int kEventHosts = 100000;
// Each delivering thread makes this many events per run; the creations of every run
// together stay below the number of hosts, so each one finds a host without a managed
// system.
constexpr int kEventsPerThread = 2000;

// Address of host n: 10.x.y.z, unique for n below 2^24.
std::string HostAddress(int n) {
  return "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

// The agent manager of the sweep: counts the addresses handed to it.
class CountingAgentManager final : public agent::IAgentManager {
 public:
  HResult ZEP_COMCALL QueryInterface(const platform::Guid&, void** out) override {
    *out = this;
    return platform::kSOk;
  }
  platform::ComULong ZEP_COMCALL AddRef() override { return 1; }
  platform::ComULong ZEP_COMCALL Release() override { return 1; }
  HResult ZEP_COMCALL AttachSink(agent::IDiscoveryEvents*) override { return platform::kSOk; }
  HResult ZEP_COMCALL SubmitAddress(platform::Bstr, std::int32_t) override {
    submitted.fetch_add(1, std::memory_order_relaxed);
    return platform::kSOk;
  }
  HResult ZEP_COMCALL Reserved5() override { return platform::kENotImpl; }
  HResult ZEP_COMCALL Reserved6() override { return platform::kENotImpl; }
  HResult ZEP_COMCALL FindServer(platform::Bstr, agent::IServerDescription** server) override {
    *server = nullptr;
    return platform::kSFalse;
  }

  std::atomic<std::int64_t> submitted{0};
};

// One event's server description; the sink keeps no reference to it.
class Description final : public agent::IServerDescription {
 public:
  Description(const std::string& address, std::int32_t launch_value)
      : address_(address), launch_value_(launch_value) {}
  HResult ZEP_COMCALL QueryInterface(const platform::Guid&, void** out) override {
    *out = this;
    return platform::kSOk;
  }
  platform::ComULong ZEP_COMCALL AddRef() override { return 1; }
  platform::ComULong ZEP_COMCALL Release() override { return 1; }
  HResult ZEP_COMCALL Reserved3() override { return platform::kENotImpl; }
  HResult ZEP_COMCALL Launch(std::int32_t, std::int32_t, std::uint32_t, std::int32_t*) override {
    return platform::kENotImpl;
  }
  HResult ZEP_COMCALL GetAddress(platform::Bstr* address) override {
    *address = platform::BstrFromAnsi(address_);
    return platform::kSOk;
  }
  HResult ZEP_COMCALL GetStatus(std::int32_t* status) override {
    *status = 0;
    return platform::kSOk;
  }
  HResult ZEP_COMCALL GetLaunchValue(std::int32_t* value) override {
    *value = launch_value_;
    return platform::kSOk;
  }

 private:
  std::string address_;
  std::int32_t launch_value_;
};

// The process's agent, its repository connection and the repositories the benchmarks
// use, each made once.
class World {
 public:
  static World& Get() {
    static World* world = new World;  // threads of the runs may outlive main's objects
    return *world;
  }

  // Connects theConnection to a repository with `hosts` host objects (made on first use).
  bool Use(const std::string& name, int hosts) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == current_) return true;
    if (!made_.count(name)) {
      if (!Make(name, hosts)) return false;
      made_.insert(name);
    }
    if (!current_.empty()) repository::theConnection.Disconnect(true);
    repository::theConnection = repository::RepositoryConnection();
    repository::theBusinessView = repository::BusinessViewObject();
    platform::Registry& registry = *platform::Env::Current().registry;
    platform::portable::SetTextValue(registry, platform::kHkeyLocalMachine,
                                     repository::kRepositoryKey, repository::kRepositoryValue,
                                     name);
    if (repository::theConnection.Connect() != wv::kOk) return false;
    if (!repository::theBusinessView.EnsureBusinessView(
            repository::theConnection.repository_handle))
      return false;
    current_ = name;
    return true;
  }

  agent::DiscoveryAgent& agent() { return *agent_; }
  CountingAgentManager& manager() { return manager_; }
  agent::IDiscoveryEvents& sink() { return *agent_->sink.get(); }

  const std::string& folder() const { return folder_; }

 private:
  World() {
    const char* parent = std::getenv("ZEP_BENCH_FOLDER");
    std::string pattern = std::string(parent ? parent : "/dev/shm") + "/zep-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    ::setenv("ZEPTNG_MACHINE", folder_.c_str(), 1);

    platform::Registry& registry = *platform::Env::Current().registry;
    platform::RegKey key = 0;
    registry.CreateKey(platform::kHkeyLocalMachine, kScopeKey, platform::kKeyAllAccess, &key);
    const std::uint8_t partial[4] = {0, 0, 0, 0};
    registry.SetValue(key, "DiscoverAll", platform::kRegDword, partial, 4);
    registry.CloseKey(key);
    for (std::size_t i = 0; i < std::size(kClasses); ++i)
      platform::portable::SetTextValue(registry, platform::kHkeyLocalMachine,
                                       std::string(kScopeKey) + "\\PartialDiscovery",
                                       "class" + std::to_string(i), kClasses[i]);

    wv::Bind(&worldview::EmbeddedLibrary());
    agent_ = new agent::DiscoveryAgent;  // no agent manager is registered: it stays empty
    manager_.AddRef();
    agent_->agent_manager = agent::ComPtr<agent::IAgentManager>(&manager_);
    agent_->LoadDiscoveryScope();
    std::lock_guard<platform::CriticalSection> lock(agent::theDiscoveryLock);
    agent::theAgent = agent_;
  }

  bool Make(const std::string& name, int hosts) {
    const std::string folder = folder_ + "/worldview";
    std::string detail;
    if (worldview::Store::CreateFile(folder, name, &detail) != wv::kOk) return false;
    wv::Result result = 0;
    auto store = worldview::Store::Open(folder, name, &result, &detail);
    if (!store) return false;
    std::vector<worldview::NewObject> objects;
    objects.reserve(static_cast<std::size_t>(hosts));
    for (int n = 0; n < hosts; ++n) {
      worldview::Uuid uuid{};
      for (int b = 0; b < 4; ++b) uuid[static_cast<std::size_t>(b)] = (n >> (8 * b)) & 0xFF;
      uuid[15] = 0xBE;
      const std::string host = "host" + std::to_string(n);
      objects.push_back({kClasses[n % 2],
                         {{"uuid", worldview::Value::FromUuid(uuid)},
                          {"name", worldview::Value::Text(host)},
                          {"label", worldview::Value::Text("Host " + std::to_string(n))},
                          {"address", worldview::Value::Text(HostAddress(n))},
                          {"address_type", worldview::Value::Integer(1)}}});
    }
    std::size_t failed = 0;
    return store->Load(objects, {}, &failed, &detail) == wv::kOk;
  }

  std::mutex mutex_;
  std::string folder_;
  std::set<std::string> made_;
  std::string current_;
  agent::DiscoveryAgent* agent_ = nullptr;
  CountingAgentManager manager_;
};

void InitialSweep(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  World& world = World::Get();
  if (!world.Use("SWEEP_" + std::to_string(hosts), hosts)) {
    state.SkipWithError("the repository could not be prepared");
    return;
  }
  for (auto _ : state) {
    const std::int64_t before = world.manager().submitted.load();
    if (!world.agent().InitialSweep()) {
      state.SkipWithError("the sweep failed");
      return;
    }
    if (world.manager().submitted.load() - before != hosts) {
      state.SkipWithError("not every host was handed over");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * hosts);
  state.counters["hosts"] = hosts;
}

// The next host of the event repository that has no managed system yet.
std::atomic<int> next_new_host{0};

void ServerFound(benchmark::State& state, bool again) {
  World& world = World::Get();
  if (state.thread_index() == 0 && !world.Use("EVENTS_" + std::to_string(kEventHosts), kEventHosts))
    state.SkipWithError("the repository could not be prepared");
  std::int64_t failures = 0;
  int repeat = state.thread_index();
  for (auto _ : state) {
    // A repeated event goes to a host made by an earlier run, spread over the threads.
    const int host = again ? (repeat += state.threads()) % kEventsPerThread
                           : next_new_host.fetch_add(1, std::memory_order_relaxed);
    if (host >= kEventHosts) {
      state.SkipWithError("no host without a managed system is left");
      break;
    }
    Description server(HostAddress(host), host);
    if (world.sink().OnEvent(&server, agent::kServerFound) != 1) ++failures;
  }
  if (failures > 0) state.SkipWithError("an event was not handled");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace zep::bench

int main(int argc, char** argv) {
  using zep::bench::InitialSweep;
  using zep::bench::ServerFound;
  benchmark::RegisterBenchmark("InitialSweep", InitialSweep)
      ->Arg(1000)
      ->Arg(10000)
      ->Arg(100000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // New hosts first, so the repeated events find the managed systems made there.
  for (const bool again : {false, true})
    for (int threads : {1, 2, 8})
      benchmark::RegisterBenchmark(again ? "ServerFoundAgain" : "ServerFound", ServerFound, again)
          ->Threads(threads)
          ->Iterations(zep::bench::kEventsPerThread)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(zep::bench::World::Get().folder(), ignored);
  return 0;
}
