// Cost of the repository's lookups as the repository grows: a query on an indexed
// property (uuid, address, class) should not grow with the number of objects; one on a
// property without an index does, and is measured for contrast.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "standins/worldview/engine.h"

namespace zep::worldview {
namespace {

class BenchHost : public EngineHost {
 public:
  explicit BenchHost(std::string folder) : folder_(std::move(folder)) {}
  std::string Folder() override { return folder_; }
  std::string DefaultRepositoryName() override { return "Bench"; }
  bool Post(platform::WindowHandle, std::uint32_t, platform::WParam, platform::LParam) override {
    return true;
  }

 private:
  std::string folder_;
};

Uuid Numbered(std::uint32_t n) {
  Uuid u{};
  for (int i = 0; i < 4; ++i) u[i] = static_cast<std::uint8_t>(n >> (8 * i));
  u[15] = 0xBE;
  return u;
}

std::string Address(std::uint32_t n) {
  return "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

// A repository of n hosts (and a tenth as many objects of another class), built once
// per size and kept for every benchmark of that size.
struct World {
  std::string folder;
  std::unique_ptr<BenchHost> host;
  std::unique_ptr<Engine> engine;
  Handle app = 0, repo = 0;
  std::uint32_t hosts = 0;

  explicit World(std::uint32_t n) : hosts(n) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zep-wv-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data()) ? pattern : std::string(".");
    host = std::make_unique<BenchHost>(folder);
    engine = std::make_unique<Engine>(host.get());
    engine->knobs().SetSync(false);
    engine->RegisterApplication("BENCH", &app, 0);
    engine->PrepareDefault(app, 1);
    engine->OpenRepository(app, "Bench", &repo);
    std::vector<NewObject> objects;
    for (std::uint32_t i = 0; i < n + n / 10; ++i) {
      NewObject o;
      o.class_name = i < n ? "Windows_NT_Server" : "Router";
      o.values = {{"uuid", Value::FromUuid(Numbered(i))},
                  {"address", Value::Text(Address(i))},
                  {"name", Value::Text("host" + std::to_string(i))},
                  {"label", Value::Text("Host " + std::to_string(i))},
                  {"address_type", Value::Integer(1)}};
      objects.push_back(std::move(o));
    }
    std::size_t failed = 0;
    std::string detail;
    engine->StoreOf(repo)->Load(objects, {}, &failed, &detail);
  }
  ~World() {
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

World& WorldOf(std::uint32_t n) {
  static std::map<std::uint32_t, std::unique_ptr<World>> worlds;
  auto& world = worlds[n];
  if (!world) world = std::make_unique<World>(n);
  return *world;
}

// One lookup as the program makes it: criteria list, query, first object, one
// property read, release.
void Lookup(World& w, const char* property, std::int32_t type, const std::string& value) {
  Engine& e = *w.engine;
  Handle criteria = 0, result = 0, object = 0;
  std::int32_t count = 0;
  e.CriteriaCreate(&criteria, 1);
  e.CriteriaAdd(criteria, property, type, static_cast<std::int32_t>(value.size()), value.data(), 0,
                1);
  e.QueryObjects(w.repo, "Windows_NT_Server", criteria, nullptr, 0, &result, &count, 0, nullptr);
  e.NextObject(result, &object, nullptr);
  const void* name = nullptr;
  e.GetProperty(object, "name", nullptr, nullptr, &name, nullptr);
  benchmark::DoNotOptimize(name);
  e.FreeResult(&result);
  e.CriteriaFree(&criteria);
  if (count != 1) std::abort();
}

void BM_LookupByAddress(benchmark::State& state) {
  World& w = WorldOf(static_cast<std::uint32_t>(state.range(0)));
  std::mt19937 random(1);
  for (auto _ : state) Lookup(w, "address", wv::kTypeText, Address(random() % w.hosts));
}

void BM_LookupByUuid(benchmark::State& state) {
  World& w = WorldOf(static_cast<std::uint32_t>(state.range(0)));
  std::mt19937 random(2);
  for (auto _ : state) {
    Uuid u = Numbered(random() % w.hosts);
    Lookup(w, "uuid", wv::kTypeUuid, std::string(reinterpret_cast<const char*>(u.data()), 16));
  }
}

// "label" has no index: every object of the class is looked at.
void BM_LookupByUnindexedLabel(benchmark::State& state) {
  World& w = WorldOf(static_cast<std::uint32_t>(state.range(0)));
  std::mt19937 random(3);
  for (auto _ : state)
    Lookup(w, "label", wv::kTypeText, "Host " + std::to_string(random() % w.hosts));
}

// A creation and its removal (the file is not flushed here: syncing costs the same at
// any size and would hide the in-memory cost).
void BM_CreateAndDelete(benchmark::State& state) {
  World& w = WorldOf(static_cast<std::uint32_t>(state.range(0)));
  Engine& e = *w.engine;
  std::uint32_t next = 10'000'000;
  for (auto _ : state) {
    Uuid u = Numbered(next++);
    Handle values = 0, criteria = 0;
    e.ValuesCreate(&values, 2);
    e.ValuesAdd(values, "uuid", wv::kTypeUuid, 16, u.data(), 0);
    e.ValuesAdd(values, "address", wv::kTypeText, 8, "10.9.9.9", 0);
    e.CreateObject(w.repo, "Korvane", values);
    e.CriteriaCreate(&criteria, 1);
    e.CriteriaAdd(criteria, "uuid", wv::kTypeUuid, 16, u.data(), 0, 1);
    std::int32_t count = 0;
    e.DeleteObjects(w.repo, "Korvane", criteria, &count);
    e.ValuesFree(&values);
    e.CriteriaFree(&criteria);
  }
}

BENCHMARK(BM_LookupByAddress)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LookupByUuid)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LookupByUnindexedLabel)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_CreateAndDelete)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace zep::worldview

BENCHMARK_MAIN();
