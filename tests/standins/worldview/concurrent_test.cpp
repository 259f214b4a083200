// Several applications on several threads create, query, update and delete in one
// repository while a window on its own thread decodes and releases every notification;
// changes written together in one group still see each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>
#include <thread>

#include "platform/testing/temp_folder.h"
#include "tests/standins/worldview/library_calls.h"

namespace zep::worldview::testing {
namespace {

// Sizes of the shared-repository test: 4 writers with 40 rounds each make 160 Host and 160 Temp
// objects.
constexpr int kWriters = 4;
constexpr int kReaders = 2;
constexpr std::uint32_t kPerWriter = 40;

// One application with its own connection. Each round creates a Host and a Temp, updates the Host
// and deletes the Temp, so a full run leaves just the Hosts. Failures go into a shared counter
// that the test checks after joining the threads.
void Writer(int w, std::atomic<int>* failures) {
  Calls c(EmbeddedLibrary());
  c.OpenDefault();
  for (std::uint32_t i = 0; i < kPerWriter; ++i) {
    // Keeps the writers' uuids apart: writer 0 uses 1 to 40, writer 3 uses 3001 to 3040, and the
    // Temp objects lie 100000 higher. With more than 1000 rounds per writer the ranges would run
    // into each other.
    std::uint32_t n = static_cast<std::uint32_t>(w) * 1000 + i + 1;
    std::uint32_t temp = n + 100000;
    if (c.Create("Host", n) != wv::kOk || c.Create("Temp", temp) != wv::kOk) ++*failures;
    // A writer must see its own creation at once, and exactly once, whatever the other threads are
    // doing.
    if (c.CountUuid(n) != 1) ++*failures;
    Handle criteria = 0, values = 0;
    Uuid u = Calls::Numbered(n);
    std::int32_t severity = static_cast<std::int32_t>(i), count = 0;
    c.lib.criteria_create(&criteria, 1);
    c.lib.criteria_add(criteria, "uuid", wv::kTypeUuid, 16, u.data(), 0, 1);
    c.lib.values_create(&values, 1);
    c.lib.values_add(values, "severity", wv::kTypeInteger, 4, &severity, 0);
    // The count must be 1 as well: a call that succeeds but matches no object, or several, is a
    // failure too.
    if (c.lib.update_objects(c.repo, "Host", criteria, values, &count) != wv::kOk || count != 1)
      ++*failures;
    Uuid t = Calls::Numbered(temp);
    // The criteria handle is used again. Clearing it drops the Host's uuid, so the deletion
    // selects by the Temp's uuid alone.
    c.lib.criteria_clear(criteria);
    c.lib.criteria_add(criteria, "uuid", wv::kTypeUuid, 16, t.data(), 0, 1);
    if (c.lib.delete_objects(c.repo, "Temp", criteria, &count) != wv::kOk || count != 1)
      ++*failures;
    c.lib.values_free(&values);
    c.lib.criteria_free(&criteria);
  }
}

// Walks whole result lists while they change underneath: rows, values and columns.
void Reader(std::atomic<bool>* done, std::atomic<int>* failures) {
  Calls c(EmbeddedLibrary());
  c.OpenDefault();
  while (!done->load()) {
    Handle result = 0;
    std::int32_t count = 0;
    Result r = c.lib.query_objects(c.repo, "Host", 0, "uuid,address,severity", 0, &result, &count,
                                   0, nullptr);
    // A busy answer is an expected outcome here, so the query is simply tried again and not
    // counted as a failure.
    if (wv::IsBusy(r)) continue;
    if (r != wv::kOk) {
      ++*failures;
      continue;
    }
    const std::uint8_t* values = nullptr;
    const std::uint8_t* nulls = nullptr;
    std::int32_t length = 0, rows = 0;
    // Fetches the address column as one block in which each row takes length bytes, so row 3
    // starts at values + 3 * length. The loop below compares each entry with the same property
    // read through the object; both come from one result and must agree even while writers change
    // the repository.
    c.lib.column_values(result, "address", nullptr, &length, &values, &nulls, &rows);
    Handle object = 0;
    std::int32_t row = 0;
    while (c.lib.next_object(result, &object, &row) == wv::kOk) {
      const void* value = nullptr;
      std::int32_t text_length = 0;
      if (c.lib.get_property(object, "address", nullptr, &text_length, &value, nullptr) !=
              wv::kOk ||
          std::strcmp(static_cast<const char*>(value),
                      reinterpret_cast<const char*>(values + row * length)) != 0)
        ++*failures;
    }
    // Freed after the loop, which still steps through this result and reads the column fetched
    // from it.
    c.lib.free_result(&result);
  }
}

TEST_F(LibraryTest, ApplicationsOnManyThreadsShareOneRepository) {
  ProcessEngine().knobs().SetSync(false);  // the locks are under test here, not the disk
  // Lets some calls come back busy, so the retry in Reader is exercised as well.
  ProcessEngine().knobs().SetBusyFraction(0.05, 3);
  Calls watcher(EmbeddedLibrary());
  watcher.OpenDefault();
  {
    // Set up before any writer starts, so that no creation goes unannounced, and kept alive until
    // the notifications have been counted.
    NotifiedWindow window(&watcher);
    ASSERT_EQ(watcher.lib.notify_window(watcher.repo, window.window(), platform::kWmUser), wv::kOk);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers, writers;
    for (int r = 0; r < kReaders; ++r) readers.emplace_back(Reader, &done, &failures);
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(Writer, w, &failures);
    for (auto& t : writers) t.join();
    // Set once the writers are finished, so the readers overlap the whole of the writing. It must
    // come before their join, since Reader loops until it sees this flag.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);

    // 2 * 4 * 40 = 320, one notification for each object created. The exact size check also shows
    // that updates and deletions add none.
    std::size_t creations = 2 * kWriters * kPerWriter;
    auto seen = window.WaitFor(creations);
    EXPECT_EQ(seen.size(), creations);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "TNGREP:Host"), kWriters * kPerWriter);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "TNGREP:Temp"), kWriters * kPerWriter);
  }
  // Puts the knobs back, so the busy answers affect neither the final queries below nor later
  // tests.
  ProcessEngine().knobs().Reset();
  Handle result = 0;
  std::int32_t hosts = 0, temps = 0;
  ASSERT_EQ(
      watcher.lib.query_objects(watcher.repo, "Host", 0, nullptr, 0, &result, &hosts, 0, nullptr),
      wv::kOk);
  watcher.lib.free_result(&result);
  ASSERT_EQ(
      watcher.lib.query_objects(watcher.repo, "Temp", 0, nullptr, 0, &result, &temps, 0, nullptr),
      wv::kOk);
  watcher.lib.free_result(&result);
  EXPECT_EQ(hosts, kWriters * static_cast<std::int32_t>(kPerWriter));
  EXPECT_EQ(temps, 0);
  // Checked after the window is gone: every notification posted to it must have been released by
  // then.
  EXPECT_EQ(ProcessEngine().OutstandingNotifications(), 0u);
}

// Threads stepping through one result list at once: each row is handed out once, and
// every row's values read while the others step are its own.
TEST_F(LibraryTest, ThreadsSteppingOneResultTakeEachRowOnce) {
  ProcessEngine().knobs().SetSync(false);
  Calls c(EmbeddedLibrary());
  c.OpenDefault();
  constexpr std::uint32_t kRows = 200;
  constexpr std::uint32_t kFirst = 500001;  // uuids no other test of the process takes
  for (std::uint32_t n = kFirst; n < kFirst + kRows; ++n)
    ASSERT_EQ(c.Create("Stepped", n), wv::kOk);
  // This one handle is shared by all the steppers, so the position within the result is shared
  // too.
  Handle result = 0;
  std::int32_t count = 0;
  ASSERT_EQ(c.lib.query_objects(c.repo, "Stepped", 0, nullptr, 0, &result, &count, 0, nullptr),
            wv::kOk);
  ASSERT_EQ(count, static_cast<std::int32_t>(kRows));
  constexpr int kSteppers = 4;
  // Each thread appends only to its own vector, so no lock is needed; the vectors are merged after
  // the join.
  std::vector<std::vector<std::int32_t>> taken(kSteppers);
  std::atomic<int> wrong{0};
  // Holds the threads until all four have arrived, so they really compete for the rows and the
  // first one can't empty the list alone.
  std::latch start(kSteppers);
  std::vector<std::thread> steppers;
  for (int t = 0; t < kSteppers; ++t) {
    steppers.emplace_back([&, t] {
      start.arrive_and_wait();
      Handle object = 0;
      std::int32_t row = 0;
      while (c.lib.next_object(result, &object, &row) == wv::kOk) {
        taken[t].push_back(row);
        const void* value = nullptr;
        std::int32_t length = 0;
        // Ties a row to its object, which works because rows come in creation order. Row 0 is
        // object 500001, whose address is 10.0.1953.33, since 500001 = 1953 * 256 + 33.
        const std::uint32_t n = kFirst + static_cast<std::uint32_t>(row);  // created in order
        const std::string address =
            "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
        if (c.lib.get_property(object, "address", nullptr, &length, &value, nullptr) != wv::kOk ||
            static_cast<const char*>(value) != address)
          ++wrong;
      }
    });
  }
  for (auto& t : steppers) t.join();
  std::vector<std::int32_t> all;
  for (const auto& rows : taken) all.insert(all.end(), rows.begin(), rows.end());
  // Sorted and compared with 0 to 199, so a row handed out twice and a row left out both show up.
  std::sort(all.begin(), all.end());
  std::vector<std::int32_t> expected(kRows);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(c.lib.free_result(&result), wv::kOk);
  ProcessEngine().knobs().Reset();
}

// Changes that start together are written in one group. Each must still be made on the
// state the ones before it left: two updates of one object both stay, and of two
// creations of one uuid only one succeeds.
TEST(GroupCommit, ChangesStartedTogetherSeeEachOther) {
  platform::testing::TempFolder temp;
  std::string detail;
  ASSERT_EQ(Store::CreateFile(temp.path(), "Group", &detail), wv::kOk) << detail;
  wv::Result r = 0;
  auto store = Store::Open(temp.path(), "Group", &r, &detail);
  ASSERT_NE(store, nullptr) << detail;
  store->SetSyncMode(SyncMode::kOff);  // the grouping is under test here, not the disk
  constexpr int kUpdaters = 3;
  constexpr int kCreators = 2;
  // A single round may happen to run its changes one after another, so the race is repeated 150
  // times. Each round takes two new uuids, and the offset of 100000 keeps the two series apart.
  for (std::uint32_t round = 1; round <= 150; ++round) {
    Uuid updated = Calls::Numbered(round);
    Uuid created = Calls::Numbered(100000 + round);
    // This object has to exist before the threads start, or the updates would have nothing to
    // match.
    ASSERT_EQ(store->CreateObject({"Host", {{"uuid", Value::FromUuid(updated)}}}, nullptr, &detail),
              wv::kOk);
    // The count must equal the number of threads started below, 3 + 2. With a higher count they
    // would wait forever.
    std::latch start(kUpdaters + kCreators);
    std::atomic<int> updates{0}, creations{0};
    std::vector<std::thread> threads;
    // Each updater sets a property of its own, p0 to p2, so an update made on a stale state shows
    // up afterwards as a missing property.
    for (int i = 0; i < kUpdaters; ++i) {
      threads.emplace_back([&, i] {
        std::string why;
        std::int32_t count = 0;
        start.arrive_and_wait();
        if (store->UpdateObjects("Host", {{"uuid", Value::FromUuid(updated)}},
                                 {{"p" + std::to_string(i), Value::Integer(i)}}, &count,
                                 &why) == wv::kOk &&
            count == 1)
          ++updates;
      });
    }
    // Both creators use the same uuid, so one must win and the other must be refused, even if the
    // two changes are written together.
    for (int i = 0; i < kCreators; ++i) {
      threads.emplace_back([&] {
        std::string why;
        start.arrive_and_wait();
        if (store->CreateObject({"Host", {{"uuid", Value::FromUuid(created)}}}, nullptr, &why) ==
            wv::kOk)
          ++creations;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(updates.load(), kUpdaters);
    EXPECT_EQ(creations.load(), 1) << "round " << round;
    std::vector<ObjectPtr> found;
    ASSERT_EQ(store->Query("Host", {{"uuid", Value::FromUuid(updated)}}, &found, &detail), wv::kOk);
    ASSERT_EQ(found.size(), 1u);
    // Success alone proves little: every updater may have been told that it succeeded while a
    // later change wiped out its property, so the stored object is checked.
    for (int i = 0; i < kUpdaters; ++i)
      EXPECT_NE(found[0]->Find("p" + std::to_string(i)), nullptr)
          << "round " << round << ": the update of p" << i << " was lost";
  }
  // And the file says the same.
  auto reopened = Store::Open(temp.path(), "Group", &r, &detail);
  ASSERT_NE(reopened, nullptr) << detail;
  // Two objects per round, the updated one and the single successful creation: 2 * 150 = 300.
  EXPECT_EQ(reopened->AllObjects(&detail).size(), 300u);
}

}  // namespace
}  // namespace zep::worldview::testing
