// zeptngagent stopped at many moments of a discovery of a few hundred servers and of a
// restart over their managed systems, by SIGKILL and by SIGTERM. After each stop the
// repository keeps its rules (tests/e2e/repository_rules.h), and the next start leaves
// exactly the listed servers managed, with nothing of ours left behind.
//
// The moments are points in the stream of the repository's changes: the agent is stopped
// once its repository file has grown by a given share of what a whole run writes, so the
// same share falls at about the same step from run to run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/e2e/e2e_machine.h"
#include "tests/e2e/repository_rules.h"

namespace zep::e2e {
namespace {

constexpr int kHostCount = 240;
// Delivery threads of the stand-in agent manager: events of different servers overlap.
constexpr int kWorkers = 4;
// What a kill may cut short: per delivery thread, the Unispace object and the managed
// system of the event it handles; on the start's own thread, the removal of one.
constexpr int kMaxHalfMade = 2 * kWorkers + 1;
// A run that writes nothing for this long is stuck or done: longer than the pauses of a
// loaded machine, so a slow run is not taken for a finished one.
constexpr auto kQuiet = 5s;
// Under the sanitizers a run takes several times as long; every third moment keeps the
// stage's time reasonable and still stops the program at every kind of step.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEP_E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEP_E2E_SANITIZED 1
#endif
#endif
#ifdef ZEP_E2E_SANITIZED
constexpr int kMomentStride = 3;
#else
constexpr int kMomentStride = 1;
#endif

std::string AddressOf(int i) {
  return "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

// Hosts of both scope classes; a few have an empty name. Every tenth is not listed, and
// one listed address has no host.
struct Discovery {
  std::vector<Host> hosts;
  std::vector<std::string> server_lines;
  std::map<std::string, std::int32_t> servers;

  Discovery() {
    for (int i = 0; i < kHostCount; ++i) {
      const std::string name = i % 97 == 13 ? "" : "h" + std::to_string(i);
      hosts.push_back(
          {i % 2 ? kUnixClass : kWindowsClass, name, "Host " + std::to_string(i), AddressOf(i)});
      if (i % 10 == 9) continue;
      servers[AddressOf(i)] = 1000 + i;
      server_lines.push_back(AddressOf(i) + " 0 " + std::to_string(1000 + i));
    }
    servers["10.9.9.9"] = 7;
    server_lines.push_back("10.9.9.9 0 7");
  }
};

// Objects of other applications: a Unispace object under no host, a view holding the
// first host, a printer at a host's address. The system must leave them as they are.
const std::string kForeignObjects =
    "Unispace {E2E0F000-0000-4000-8000-000000000001} name=\"lonely\"\n"
    "BusinessView {E2E0F000-0000-4000-8000-000000000002} name=\"Other_View\"\n"
    "Inclusion {E2E0F000-0000-4000-8000-000000000003} parent_class=\"BusinessView\" "
    "parent_uuid=uuid:{E2E0F000-0000-4000-8000-000000000002} child_class=\"Windows_NT_Server\" "
    "child_uuid=uuid:{E2E00000-0000-4000-8000-000000000001}\n"
    "Printer {E2E0F000-0000-4000-8000-000000000004} name=\"prn\" address=\"10.2.0.2\" "
    "address_type=int:1\n";

std::intmax_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::intmax_t>(info.st_size) : -1;
}

struct CrashCase {
  const char* label;
  int signal;
  // Stopped while a start rebuilds a finished picture, rather than during the first
  // discovery on a repository of hosts only.
  bool restart;
  // Moments spread over the run; shard `shard` of `shards` takes every shards-th one.
  int moments;
  int shard;
  int shards;
};

void PrintTo(const CrashCase& c, std::ostream* out) {
  *out << c.label << " " << c.shard + 1 << "/" << c.shards;
}

std::string PrintCase(const ::testing::TestParamInfo<CrashCase>& info) {
  return std::string(info.param.label) + "_" + std::to_string(info.param.shard + 1) + "of" +
         std::to_string(info.param.shards);
}

class AgentCrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(machine_.Register());
    ASSERT_NO_FATAL_FAILURE(machine_.WriteScope({kWindowsClass, kUnixClass}));
    machine_.WriteAgentManagerKnobs("workers " + std::to_string(kWorkers) + "\n");
    ASSERT_NO_FATAL_FAILURE(machine_.LoadRepository(discovery_.hosts, kForeignObjects));
    ASSERT_NO_FATAL_FAILURE(machine_.WriteServers(discovery_.server_lines));
    repository_file_ = worldview::Store::DataPath(machine_.File("worldview"), kRepository);
    baseline_ = machine_.Repository();
    hosts_only_ = ReadFile(repository_file_);
    ASSERT_FALSE(hosts_only_.empty());
    expected_.host_classes = {kWindowsClass, kUnixClass};
    expected_.baseline = &baseline_;
    expected_.servers = discovery_.servers;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    auto tail = [](const std::string& text) {
      return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    };
    std::cerr << "the agent's last output:\n"
              << tail(agent_.Output()) << "\nthe end of the trace:\n"
              << tail(ReadFile(machine_.File("ZEPTrace.txt")));
  }

  // Puts the repository back as it was saved, while no agent runs; a rename, as a
  // compaction replaces the file.
  void Restore(const std::string& bytes) {
    const std::string temporary = repository_file_ + ".restore";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(std::rename(temporary.c_str(), repository_file_.c_str()), 0);
  }

  // Waits until the repository file has grown by `growth` bytes since `start`, the
  // agent has ended, or it has written nothing for a while (its work is done).
  void WaitForGrowth(std::intmax_t start, std::intmax_t growth) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::intmax_t last = start;
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      const std::intmax_t size = FileSize(repository_file_);
      const auto now = std::chrono::steady_clock::now();
      if (size - start >= growth || now >= deadline || !agent_.Running()) return;
      if (size != last) {
        last = size;
        last_change = now;
      } else if (size != start && now - last_change >= kQuiet) {
        return;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  // Whether a start has done its work: the stale managed systems are gone and every
  // listed server with a host carries a managed system with its launch parameters.
  bool Finished(const std::set<Uuid>& stale) {
    const Snapshot now = machine_.Repository();
    std::set<std::string> managed;
    for (const Object* system : now.OfClass("Korvane")) {
      if (stale.count(system->uuid())) return false;
      if (IntOf(*system, "Launch_LParam").has_value())
        managed.insert(TextOf(*system, "address").value_or(""));
    }
    for (const Host& host : discovery_.hosts)
      if (discovery_.servers.count(host.address) && !managed.count(host.address)) return false;
    return true;
  }

  // Starts the agent, lets it do its work, stops it with SIGTERM and checks the picture
  // it leaves. Answers the repository file's growth over the run.
  std::intmax_t RunToTheEnd(const std::string& label, RuleTally* tally) {
    const Snapshot before = machine_.Repository();
    Expectation expected = expected_;
    for (const Object* system : before.OfClass("Korvane")) expected.stale.insert(system->uuid());
    const std::intmax_t start = FileSize(repository_file_);
    agent_.Start();
    // The repository is read whole only while the agent pauses its writes: reading it
    // on every poll would slow the run down, most of all under the sanitizers.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::intmax_t last = start;
    auto last_change = std::chrono::steady_clock::now();
    auto last_look = last_change;
    for (;;) {
      std::this_thread::sleep_for(20ms);
      const std::intmax_t size = FileSize(repository_file_);
      const auto now = std::chrono::steady_clock::now();
      if (size != last) {
        last = size;
        last_change = now;
        continue;
      }
      if (now >= deadline || (size != start && now - last_change >= kQuiet)) break;
      if (size != start && now - last_change >= 100ms && now - last_look >= 250ms) {
        if (Finished(expected.stale)) break;
        last_look = now;
      }
    }
    const std::intmax_t growth = FileSize(repository_file_) - start;
    EXPECT_EQ(agent_.Stop(), 0) << label << ": the agent did not end cleanly";
    tally->Count(CheckRepository(machine_.Repository(), expected, Moment::kFinished), label);
    return growth;
  }

  Discovery discovery_;
  Machine machine_;
  AgentProcess agent_{machine_};
  std::string repository_file_;
  Snapshot baseline_;
  std::string hosts_only_;
  Expectation expected_;
};

TEST_P(AgentCrashTest, TheRepositoryKeepsItsRulesAndTheNextStartMakesItWhole) {
  const CrashCase& c = GetParam();
  RuleTally after_stop;
  RuleTally after_next_start;

  // A run of the phase without a stop in between says how much it writes.
  std::intmax_t run_growth = RunToTheEnd("first discovery", &after_next_start);
  const std::string finished = ReadFile(repository_file_);
  if (c.restart) run_growth = RunToTheEnd("restart", &after_next_start);
  ASSERT_GT(run_growth, 0) << "the agent wrote nothing";
  const std::string& phase_start = c.restart ? finished : hosts_only_;

  for (int i = c.shard; i < c.moments; i += c.shards * kMomentStride) {
    const std::string label =
        std::string(c.label) + " moment " + std::to_string(i + 1) + "/" + std::to_string(c.moments);
    ASSERT_NO_FATAL_FAILURE(Restore(phase_start));
    const std::intmax_t start = FileSize(repository_file_);
    agent_.Start();
    WaitForGrowth(start, std::max<std::intmax_t>(1, run_growth * i / c.moments));
    if (c.signal == SIGKILL) {
      agent_.Kill();
      after_stop.Count(
          CheckRepository(machine_.Repository(), expected_, Moment::kAfterKill, kMaxHalfMade),
          label);
    } else {
      EXPECT_EQ(agent_.Stop(), 0) << label << ": SIGTERM did not end the agent cleanly";
      after_stop.Count(CheckRepository(machine_.Repository(), expected_, Moment::kAfterStop),
                       label);
    }
    RunToTheEnd(label + ", next start", &after_next_start);
  }

  // The figures, for a passing run too.
  std::cout << c.label << ", the repository right after the stop: " << after_stop.Describe()
            << c.label << ", after the next start: " << after_next_start.Describe();
  EXPECT_TRUE(after_stop.broken_in.empty()) << "rules broken right after the stop (above)";
  EXPECT_TRUE(after_next_start.broken_in.empty()) << "rules broken after the next start (above)";
}

// At least 50 kills and 24 clean stops in all, over the discovery and over the restart;
// shards run as tests of their own, so ctest can run them side by side.
INSTANTIATE_TEST_SUITE_P(Moments, AgentCrashTest,
                         ::testing::Values(CrashCase{"kill_discovery", SIGKILL, false, 36, 0, 3},
                                           CrashCase{"kill_discovery", SIGKILL, false, 36, 1, 3},
                                           CrashCase{"kill_discovery", SIGKILL, false, 36, 2, 3},
                                           CrashCase{"kill_restart", SIGKILL, true, 24, 0, 2},
                                           CrashCase{"kill_restart", SIGKILL, true, 24, 1, 2},
                                           CrashCase{"term_discovery", SIGTERM, false, 16, 0, 2},
                                           CrashCase{"term_discovery", SIGTERM, false, 16, 1, 2},
                                           CrashCase{"term_restart", SIGTERM, true, 12, 0, 1}),
                         PrintCase);

}  // namespace
}  // namespace zep::e2e
