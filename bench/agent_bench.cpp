// The agent's work on large repositories, in-process against the embedded repository,
// and the repository's own tools, each beside the figure the summary compares it with:
//
//   InitialSweep/<hosts>                 the start's sweep over host objects of two scope
//                                        classes, handing every address to a counting
//                                        agent manager;
//   ServerFound/<hosts>/threads:<n>      OnEvent with code 2 for a host without a managed
//                                        system (host match, existence test, creation of
//                                        the Unispace and managed-system objects and their
//                                        three links, launch parameters);
//   ServerFoundAgain/<hosts>/threads:<n> the same event for a host that has its managed
//                                        system (host match, existence test, launch
//                                        parameters);
//   RemoveStale/<systems>                the restart's removal of that many managed systems;
//   LongestCall/<hosts>                  found events for new servers, long enough for the
//                                        repository to compact, timing every library call;
//   Memory/<objects>                     the resident memory one open repository of host
//                                        objects takes;
//   WvrepoLoad/<objects>, WvrepoDump/<objects>  the tool's load and dump of such a file.
//
// Every file lies in one folder (see bench_common.h): on a tmpfs the repository still
// flushes every change, but the flush costs no disk wait, so the figures are the agent's
// and the repository's own work; on a disk they include the flushes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/agent_manager.h"
#include "agent/discovery_agent.h"
#include "agent/discovery_sink.h"
#include "bench/bench_common.h"
#include "bench/call_timer.h"
#include "bench/summary.h"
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

worldview::Value UuidValue(const Uuid& uuid) {
  worldview::Uuid copy{};
  std::copy(uuid.begin(), uuid.end(), copy.begin());
  return worldview::Value::FromUuid(copy);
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

// The objects of host n, as a repository a real machine holds them.
worldview::NewObject HostObject(int n) {
  const std::string host = "host" + std::to_string(n);
  return {kHostClasses[n % 2],
          {{"uuid", UuidValue(HostUuid(n))},
           {"name", worldview::Value::Text(host)},
           {"label", worldview::Value::Text("Host " + std::to_string(n))},
           {"address", worldview::Value::Text(HostAddress(n))},
           {"address_type", worldview::Value::Integer(1)}}};
}

// What the agent leaves for host n once its server was found: the host's Unispace object
// and link, the managed system and its links under the Unispace object and the view.
void AddManagedSystem(int n, const Uuid& view, std::vector<worldview::NewObject>* objects) {
  const std::string host = "host" + std::to_string(n);
  const std::string label = "Host " + std::to_string(n);
  const Uuid unispace = NumberedUuid(static_cast<std::uint32_t>(n), 0xA1);
  const Uuid korvane = NumberedUuid(static_cast<std::uint32_t>(n), 0xA2);
  const auto link = [&](std::uint8_t tag, const char* parent_class, const Uuid& parent,
                        const char* child_class, const Uuid& child) {
    objects->push_back({repository::kClassInclusion,
                        {{"uuid", UuidValue(NumberedUuid(static_cast<std::uint32_t>(n), tag))},
                         {"parent_uuid", UuidValue(parent)},
                         {"child_uuid", UuidValue(child)},
                         {"parent_class", worldview::Value::Text(parent_class)},
                         {"child_class", worldview::Value::Text(child_class)}}});
  };
  objects->push_back({repository::kClassUnispace,
                      {{"uuid", UuidValue(unispace)},
                       {"name", worldview::Value::Text(host)},
                       {"label", worldview::Value::Text(label)}}});
  link(0xA3, kHostClasses[n % 2], HostUuid(n), repository::kClassUnispace, unispace);
  objects->push_back({repository::kClassManagedSystem,
                      {{"uuid", UuidValue(korvane)},
                       {"name", worldview::Value::Text("KOA_" + host)},
                       {"label", worldview::Value::Text("KOA_" + label)},
                       {"address", worldview::Value::Text(HostAddress(n))},
                       {"Launch_WParam", worldview::Value::Integer(n)},
                       {"Launch_LParam", worldview::Value::Integer(0)}}});
  link(0xA4, repository::kClassUnispace, unispace, repository::kClassManagedSystem, korvane);
  link(0xA5, repository::kClassBusinessView, view, repository::kClassManagedSystem, korvane);
}

// The process's agent, its repository connection and the repositories the benchmarks
// use, each made once.
class World {
 public:
  static World& Get() {
    static World* world = new World;  // threads of the runs may outlive main's objects
    return *world;
  }

  // Connects theConnection to repository `name` of `hosts` host objects, made on first use
  // (with a managed system for each host when `managed`).
  bool Use(const std::string& name, int hosts, bool managed = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == current_) return true;
    if (!made_.count(name)) {
      if (!Make(name, hosts, managed)) return false;
      made_.insert(name);
    }
    if (!current_.empty()) repository::theConnection.Disconnect(true);
    current_.clear();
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

  // The next host of repository `name` without a managed system; the hosts below it have one.
  std::atomic<int>& next_new_host(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& next = next_new_host_[name];
    if (!next) next = std::make_unique<std::atomic<int>>(0);
    return *next;
  }

  agent::DiscoveryAgent& agent() { return *agent_; }
  CountingAgentManager& manager() { return manager_; }
  agent::IDiscoveryEvents& sink() { return *agent_->sink.get(); }
  std::string repository_folder() const { return BenchFolder() + "/worldview"; }

 private:
  World() {
    platform::Registry& registry = *platform::Env::Current().registry;
    platform::RegKey key = 0;
    registry.CreateKey(platform::kHkeyLocalMachine, kScopeKey, platform::kKeyAllAccess, &key);
    const std::uint8_t partial[4] = {0, 0, 0, 0};
    registry.SetValue(key, "DiscoverAll", platform::kRegDword, partial, 4);
    registry.CloseKey(key);
    for (std::size_t i = 0; i < std::size(kHostClasses); ++i)
      platform::portable::SetTextValue(registry, platform::kHkeyLocalMachine,
                                       std::string(kScopeKey) + "\\PartialDiscovery",
                                       "class" + std::to_string(i), kHostClasses[i]);

    wv::Bind(&worldview::EmbeddedLibrary());
    agent_ = new agent::DiscoveryAgent;  // no agent manager is registered: it stays empty
    manager_.AddRef();
    agent_->agent_manager = agent::ComPtr<agent::IAgentManager>(&manager_);
    agent_->LoadDiscoveryScope();
    std::lock_guard<platform::CriticalSection> lock(agent::theDiscoveryLock);
    agent::theAgent = agent_;
  }

  bool Make(const std::string& name, int hosts, bool managed) {
    std::string detail;
    if (worldview::Store::CreateFile(repository_folder(), name, &detail) != wv::kOk) return false;
    wv::Result result = 0;
    auto store = worldview::Store::Open(repository_folder(), name, &result, &detail);
    if (!store) return false;
    std::vector<worldview::NewObject> objects;
    objects.reserve(static_cast<std::size_t>(managed ? 6 * hosts + 1 : hosts));
    const Uuid view = NumberedUuid(0xFFFFFF, 0xB1);
    if (managed)
      objects.push_back({repository::kClassBusinessView,
                         {{"uuid", UuidValue(view)},
                          {"name", worldview::Value::Text(repository::kBusinessViewName)},
                          {"label", worldview::Value::Text(repository::kBusinessViewLabel)}}});
    for (int n = 0; n < hosts; ++n) {
      objects.push_back(HostObject(n));
      if (managed) AddManagedSystem(n, view, &objects);
    }
    std::size_t failed = 0;
    return store->Load(objects, {}, &failed, &detail) == wv::kOk;
  }

  std::mutex mutex_;
  std::set<std::string> made_;
  std::map<std::string, std::unique_ptr<std::atomic<int>>> next_new_host_;
  std::string current_;
  agent::DiscoveryAgent* agent_ = nullptr;
  CountingAgentManager manager_;
};

// Objects of `class_name` in the connected repository, or -1.
std::int32_t CountObjects(const char* class_name) {
  wv::Handle result = 0;
  std::int32_t count = 0, extra = 0;
  if (wv::WvQueryObjects(repository::theConnection.repository_handle, class_name, 0, "uuid", 0,
                         &result, &count, 0, &extra) != wv::kOk)
    return -1;
  wv::WvFreeResult(&result);
  return count;
}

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
}

// Events each thread makes on a repository of `hosts`: the new servers of all threads
// together stay within half the hosts, so each one finds a host without a managed system.
int EventsPerThread(int hosts, int threads) {
  return std::max(1, std::min(EventsPerRun(), hosts / 2 / threads));
}

std::string EventRepository(int hosts, int threads) {
  return "EVENTS_" + std::to_string(hosts) + "_" + std::to_string(threads);
}

void ServerFound(benchmark::State& state, bool again) {
  const int hosts = static_cast<int>(state.range(0));
  World& world = World::Get();
  const std::string name = EventRepository(hosts, state.threads());
  if (state.thread_index() == 0 && !world.Use(name, hosts))
    state.SkipWithError("the repository could not be prepared");
  std::atomic<int>& next = world.next_new_host(name);
  std::int64_t failures = 0;
  int repeat = state.thread_index();
  for (auto _ : state) {
    // A repeated event goes to a host an earlier run made the managed system of.
    const int made = std::max(1, next.load(std::memory_order_relaxed));
    const int host =
        again ? (repeat += state.threads()) % made : next.fetch_add(1, std::memory_order_relaxed);
    if (host >= hosts) {
      state.SkipWithError("no host without a managed system is left");
      break;
    }
    Description server(HostAddress(host), host);
    if (world.sink().OnEvent(&server, agent::kServerFound) != 1) ++failures;
  }
  if (failures > 0) state.SkipWithError("an event was not handled");
  state.SetItemsProcessed(state.iterations());
}

void RemoveStale(benchmark::State& state) {
  const int systems = static_cast<int>(state.range(0));
  World& world = World::Get();
  for (auto _ : state) {
    state.PauseTiming();
    // A repository of its own for every removal, since the removal empties it.
    static int round = 0;
    const bool ready = world.Use("STALE_" + std::to_string(systems) + "_" + std::to_string(++round),
                                 systems, true) &&
                       CountObjects(repository::kClassManagedSystem) == systems;
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("the repository could not be prepared");
      return;
    }
    world.agent().RemoveStaleSystems();
    state.PauseTiming();
    const std::int32_t left = CountObjects(repository::kClassManagedSystem);
    state.ResumeTiming();
    if (left != 0) {
      state.SkipWithError("managed systems were left behind");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * systems);
}

void LongestCall(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  World& world = World::Get();
  const std::string name = "LONGEST_" + std::to_string(hosts);
  if (!world.Use(name, hosts)) {
    state.SkipWithError("the repository could not be prepared");
    return;
  }
  const std::string path = worldview::Store::DataPath(world.repository_folder(), name);
  const auto file_size = [&] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
  };
  std::int64_t shrunk = 0, last_size = file_size();
  const wv::Library* plain = wv::Bound();
  ResetCallTimes();
  wv::Bind(TimedLibrary(plain));
  int host = 0;
  for (auto _ : state) {
    Description server(HostAddress(host), host);
    if (world.sink().OnEvent(&server, agent::kServerFound) != 1) {
      state.SkipWithError("an event was not handled");
      break;
    }
    if (++host % 64 == 0) {
      state.PauseTiming();
      const std::int64_t size = file_size();
      if (size < last_size) ++shrunk;
      last_size = size;
      state.ResumeTiming();
    }
  }
  wv::Bind(plain);
  const CallTimes times = TakeCallTimes();
  state.counters["calls"] = static_cast<double>(times.calls);
  state.counters["p999_ms"] = times.p999_ms;
  state.counters["max_ms"] = times.max_ms;
  state.counters["compactions"] = static_cast<double>(shrunk);
  state.SetItemsProcessed(state.iterations());
}

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Run as `agent_bench --resident-of <folder> <repository>` (a process of its own, so that
// no memory an earlier benchmark freed is reused): opens the repository, reads every
// object, and prints how much the resident memory grew.
int PrintResidentOf(const std::string& folder, const std::string& name) {
  std::string detail;
  wv::Result result = 0;
  const std::int64_t before = ResidentBytes();
  auto store = worldview::Store::Open(folder, name, &result, &detail);
  if (!store) return 1;
  const std::size_t objects = store->AllObjects(&detail).size();
  std::printf("%lld %zu\n", static_cast<long long>(ResidentBytes() - before), objects);
  return 0;
}

// Runs the benchmark program or the repository tool with the bench folder as its machine
// folder, its standard output into `output`; the exit code.
int Run(std::vector<std::string> arguments, const std::string& output) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunWvrepo(std::vector<std::string> arguments, const std::string& output) {
  arguments.insert(arguments.begin(), ZEP_WVREPO_PATH);
  return Run(std::move(arguments), output);
}

void Memory(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  const std::string folder = BenchFolder() + "/memory";
  const std::string name = "MEMORY_" + std::to_string(objects);
  std::string detail;
  wv::Result result = 0;
  {
    if (worldview::Store::CreateFile(folder, name, &detail) != wv::kOk) {
      state.SkipWithError("the repository could not be created");
      return;
    }
    auto store = worldview::Store::Open(folder, name, &result, &detail);
    std::vector<worldview::NewObject> hosts;
    for (int n = 0; n < objects; ++n) hosts.push_back(HostObject(n));
    std::size_t failed = 0;
    if (!store || store->Load(hosts, {}, &failed, &detail) != wv::kOk) {
      state.SkipWithError("the repository could not be filled");
      return;
    }
  }
  const std::string report = BenchFolder() + "/resident.txt";
  long long taken = 0;
  for (auto _ : state) {
    std::size_t seen = 0;
    if (Run({"/proc/self/exe", "--resident-of", folder, name}, report) != 0 ||
        std::fscanf(
            std::unique_ptr<FILE, int (*)(FILE*)>(std::fopen(report.c_str(), "r"), &std::fclose)
                .get(),
            "%lld %zu", &taken, &seen) != 2 ||
        seen != static_cast<std::size_t>(objects)) {
      state.SkipWithError("the repository could not be opened whole");
      return;
    }
  }
  state.counters["MB"] = static_cast<double>(taken) / 1e6;
  state.counters["bytes_per_object"] = static_cast<double>(taken) / objects;
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(worldview::Store::DataPath(folder, name))) /
      1e6;
}

std::string ObjectFile(int objects) {
  const std::string path = BenchFolder() + "/objects_" + std::to_string(objects) + ".txt";
  if (!std::filesystem::exists(path)) {
    std::ofstream out(path);
    for (int n = 0; n < objects; ++n) {
      const Uuid uuid = HostUuid(n);
      char text[40];
      std::snprintf(text, sizeof text,
                    "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                    uuid[3], uuid[2], uuid[1], uuid[0], uuid[5], uuid[4], uuid[7], uuid[6], uuid[8],
                    uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
      out << kHostClasses[n % 2] << ' ' << text << " address=\"" << HostAddress(n)
          << "\" address_type=int:1 label=\"Host " << n << "\" name=\"host" << n << "\"\n";
    }
  }
  return path;
}

void WvrepoLoad(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  const std::string file = ObjectFile(objects);
  int round = 0;
  for (auto _ : state) {
    const std::string name = "LOAD_" + std::to_string(objects) + "_" + std::to_string(++round);
    if (RunWvrepo({"create", name}, "/dev/null") != 0 ||
        RunWvrepo({"load", name, file}, "/dev/null") != 0) {
      state.SkipWithError("wvrepo load failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * objects);
}

void WvrepoDump(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  const std::string name = "DUMP_" + std::to_string(objects);
  if (RunWvrepo({"create", name}, "/dev/null") != 0 ||
      RunWvrepo({"load", name, ObjectFile(objects)}, "/dev/null") != 0) {
    state.SkipWithError("wvrepo load failed");
    return;
  }
  const std::string dumped = BenchFolder() + "/dumped.txt";
  for (auto _ : state) {
    if (RunWvrepo({"dump", name}, dumped) != 0) {
      state.SkipWithError("wvrepo dump failed");
      return;
    }
  }
  if (std::filesystem::file_size(dumped) < std::filesystem::file_size(ObjectFile(objects)))
    state.SkipWithError("the dump is shorter than what was loaded");
  state.SetItemsProcessed(state.iterations() * objects);
}

void RegisterAgentBenchmarks() {
  for (const int hosts : kHostCounts)
    benchmark::RegisterBenchmark("InitialSweep", InitialSweep)
        ->Arg(hosts)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  // New servers first, so the repeated events find the managed systems made there.
  for (const bool again : {false, true})
    for (const int hosts : kHostCounts)
      for (const int threads : {1, 2, 8})
        benchmark::RegisterBenchmark(again ? "ServerFoundAgain" : "ServerFound", ServerFound, again)
            ->Arg(hosts)
            ->Threads(threads)
            ->Iterations(EventsPerThread(hosts, threads))
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
  for (const int systems : {10000, 100000})
    benchmark::RegisterBenchmark("RemoveStale", RemoveStale)
        ->Arg(systems)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("LongestCall", LongestCall)
      ->Arg(100000)
      ->Iterations(10 * EventsPerRun())
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Memory", Memory)
      ->Arg(100000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WvrepoLoad", WvrepoLoad)
      ->Arg(100000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("WvrepoDump", WvrepoDump)
      ->Arg(100000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace zep::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--resident-of")
    return zep::bench::PrintResidentOf(argv[2], argv[3]);
  // Every file of the run, the tools' included, stays in the run's own folder.
  ::setenv("ZEPTNG_MACHINE", zep::bench::BenchFolder().c_str(), 1);
  zep::bench::RegisterAgentBenchmarks();
  zep::bench::RegisterSqlitePeer();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zep::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary(std::cout);
  benchmark::Shutdown();
  zep::bench::RemoveBenchFolder();
  return reporter.errors() == 0 ? 0 : 1;
}
