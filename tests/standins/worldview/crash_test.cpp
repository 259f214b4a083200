// Every creation the library acknowledged survives the writer being killed (SIGKILL)
// at an arbitrary moment, whether or not a compaction was under way, with one writing
// thread or several whose changes are written together, and in the sync modes that
// promise to survive the death of the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/testing/temp_folder.h"
#include "standins/worldview/store.h"

extern char** environ;

namespace zep::worldview {
namespace {

struct KillCase {
  int acknowledged;         // kill after this many acknowledgements
  long long compact_after;  // journal bytes before compaction
  int threads = 1;
  const char* sync = "full";
};

void PrintTo(const KillCase& c, std::ostream* out) {
  *out << "After" << c.acknowledged << "CompactingAt" << c.compact_after << "Threads" << c.threads
       << "Sync" << c.sync;
}

class KilledWriter : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledWriter, LosesNoAcknowledgedCreation) {
  platform::testing::TempFolder temp;
  std::string folder = temp.path() + "/worldview";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string compact = std::to_string(GetParam().compact_after);
  std::string threads = std::to_string(GetParam().threads);
  const char* args[] = {ZEP_CRASH_WRITER, folder.c_str(),  compact.c_str(),
                        threads.c_str(),  GetParam().sync, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(
      ::posix_spawn(&pid, ZEP_CRASH_WRITER, &actions, nullptr, const_cast<char**>(args), environ),
      0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  FILE* acks = ::fdopen(out[0], "r");
  std::set<std::uint32_t> acknowledged;
  unsigned n = 0;
  while (static_cast<int>(acknowledged.size()) < GetParam().acknowledged &&
         std::fscanf(acks, "%u", &n) == 1)
    acknowledged.insert(n);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What was acknowledged before the kill landed counts too.
  while (std::fscanf(acks, "%u", &n) == 1) acknowledged.insert(n);
  std::fclose(acks);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
  ASSERT_GE(static_cast<int>(acknowledged.size()), GetParam().acknowledged);

  wv::Result r = 0;
  std::string detail;
  auto store = Store::Open(folder, "Crash", &r, &detail);
  ASSERT_NE(store, nullptr) << detail;
  std::set<std::uint32_t> present;
  for (const ObjectPtr& o : store->AllObjects(&detail)) {
    Uuid u = o->uuid();
    present.insert(u[0] | u[1] << 8 | u[2] << 16 | static_cast<std::uint32_t>(u[3]) << 24);
    EXPECT_EQ(o->Find("label")->length, 200);
  }
  for (std::uint32_t a : acknowledged) EXPECT_TRUE(present.count(a)) << "lost creation " << a;
  // At most the creations under way when the kill came, one per thread, are there
  // unacknowledged; with one thread it is the next in line.
  EXPECT_LE(present.size(), acknowledged.size() + GetParam().threads);
  if (GetParam().threads == 1 && present.size() > acknowledged.size()) {
    EXPECT_TRUE(present.count(*acknowledged.rbegin() + 1));
  }
  // The repository takes new changes after the crash.
  NewObject next;
  next.class_name = "Host";
  next.values = {{"uuid", Value::FromUuid(Uuid{0xFF, 0xFF, 0xFF, 0x7F})}};
  EXPECT_EQ(store->CreateObject(next, nullptr, &detail), wv::kOk) << detail;
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledWriter,
                         ::testing::Values(KillCase{1, 4 << 20}, KillCase{60, 4 << 20},
                                           KillCase{250, 4 << 20}, KillCase{40, 2048},
                                           KillCase{150, 2048}, KillCase{300, 8192}));
// Eight threads keep groups of changes in flight, and compactions run beside them.
INSTANTIATE_TEST_SUITE_P(GroupCommits, KilledWriter,
                         ::testing::Values(KillCase{50, 4 << 20, 8}, KillCase{400, 4 << 20, 8},
                                           KillCase{200, 4096, 8}, KillCase{700, 16384, 8},
                                           KillCase{300, 8192, 3}));
INSTANTIATE_TEST_SUITE_P(NormalSync, KilledWriter,
                         ::testing::Values(KillCase{60, 4 << 20, 1, "normal"},
                                           KillCase{150, 2048, 1, "normal"},
                                           KillCase{400, 4 << 20, 8, "normal"},
                                           KillCase{500, 8192, 8, "normal"}));

}  // namespace
}  // namespace zep::worldview
