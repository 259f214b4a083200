// Discovery events: the result of OnEvent for each event code, the host match, and
// events whose server description gives no address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "agent_world.h"

namespace zep::agent::testing {
namespace {

using platform::HResult;
using Lines = std::vector<std::string>;

// The top bit of an HRESULT marks failure, so this one counts as success although it is not zero.
// Both custom codes are unlikely results for the sink to make up itself, so getting one back shows
// that it was passed on from the description.
constexpr HResult kCustomSuccess = 0x00040007;
constexpr HResult kCustomFailure = static_cast<HResult>(0x80040201u);

// Everything is public because the rows' arrange functions are plain lambdas outside the class
// that reach into `server` and `memory`.
class EventTest : public AgentWorld {
 public:
  void SetUp() override {
    ConnectRepository();
    // The scope class, the host's class and the address in the description agree, so an event sent
    // with the defaults matches `host`.
    agent = &MakeAgent({"Host"});
    host = AddHost("Host", "srv1", "10.1.2.3");
    server = FakeServerDescription::Make("10.1.2.3");
  }

  // The managed system as a former ServerFound left it.
  Uuid AddSystem() {
    // Builds the chain host, Unispace, Korvane. Launch parameters and severity are left out on
    // purpose: if one is present after an event, the event wrote it. No link under the business
    // view is made here.
    Uuid unispace = memory.Add("Unispace", {{"name", "srv1"}});
    memory.AddLink(host, unispace);
    Uuid system = memory.Add("Korvane", {{"name", "KOA_srv1"}, {"address", "10.1.2.3"}});
    memory.AddLink(unispace, system);
    return system;
  }

  // A null description stands for the default `server`, so this helper cannot deliver a null to
  // the sink. The null test calls the sink directly for that reason.
  HResult Event(std::int16_t code, IServerDescription* description = nullptr) {
    return agent->sink->OnEvent(description != nullptr ? description : server.get(), code);
  }

  // The space added to the class name keeps longer names out of the count: "Host" counts "Host
  // [address..." but not a query on a class that merely starts with "Host".
  int Queries(const std::string& class_name) const {
    int n = 0;
    for (const auto& call : memory.calls())
      if (call.ordinal == 47 && call.detail.rfind(class_name + " ", 0) == 0) ++n;
    return n;
  }

  DiscoveryAgent* agent = nullptr;
  Uuid host{};
  ComPtr<FakeServerDescription> server;
};

// Fails the updates of "Korvane" objects whose detail holds `text`.
MemoryRepository::Fault FailUpdateOf(std::string text) {
  // `text` is captured by value because the returned function runs after this call has ended. It
  // keeps no counter, so every matching update fails, a repeated one included. An empty optional
  // lets the call go on as usual.
  return [text](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == 46 && call.detail.rfind("Korvane", 0) == 0 &&
        call.detail.find(text) != std::string::npos)
      return 1;
    return std::nullopt;
  };
}

// One row of the result table. `exists` decides whether AddSystem runs before the event, and a
// null `arrange` leaves the defaults alone. `systems_after` is compared with the systems under the
// host and with all Korvane objects.
struct EventCase {
  const char* name;
  std::int16_t code;
  bool exists;
  std::function<void(EventTest&)> arrange;
  HResult expected;
  std::size_t systems_after;
  std::optional<std::int32_t> launch_lparam;  // on the managed system afterwards
  // Empty means that the property must be absent, which is not the same as holding zero.
  std::optional<std::int32_t> severity;
  int status_calls;
};

// GoogleTest uses this to print a parameter; without it a failure would show the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const EventCase& c) { return out << c.name; }

// WithParamInterface adds GetParam() without bringing in a second ::testing::Test base, so one
// fixture serves both the TEST_F and the TEST_P tests.
class EventResultTest : public EventTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventResultTest, AnswersAsTheResultTableSays) {
  const EventCase& c = GetParam();
  if (c.exists) AddSystem();
  // Set before `arrange`, so that a row can replace it. Rows that leave it alone and write the
  // launch parameters therefore expect 77.
  server->set_launch_value(platform::kSOk, 77);
  if (c.arrange) c.arrange(*this);
  // Read after `arrange` and just before the event, so a difference afterwards can only come from
  // the handling.
  const platform::ComULong refs = server->refs();

  EXPECT_EQ(Event(c.code), c.expected);

  // The description belongs to the agent manager: the sink neither adds nor drops a
  // reference.
  EXPECT_EQ(server->refs(), refs);
  const auto systems = SystemsOf(host);
  // Stops the test on a mismatch, before `systems[0]` is used. The next check counts all Korvane
  // objects as well, because one that was created but not linked, or unlinked but not deleted,
  // would not show up under the host.
  ASSERT_EQ(systems.size(), c.systems_after);
  EXPECT_EQ(memory.Objects("Korvane").size(), c.systems_after);
  EXPECT_EQ(server->status_calls(), c.status_calls);
  if (!systems.empty()) {
    const Properties& system = systems[0];
    auto lparam = system.find("Launch_LParam");
    // A missing property becomes an empty optional, so one comparison covers both "absent" and
    // "has this value".
    EXPECT_EQ(lparam == system.end()
                  ? std::nullopt
                  : std::optional<std::int32_t>(std::get<std::int32_t>(lparam->second)),
              c.launch_lparam);
    auto severity = system.find("severity");
    EXPECT_EQ(severity == system.end()
                  ? std::nullopt
                  : std::optional<std::int32_t>(std::get<std::int32_t>(severity->second)),
              c.severity);
  }
  // The Unispace object under the host stays whatever happened to the system.
  if (c.exists) {
    EXPECT_EQ(memory.Children(host, "Unispace").size(), 1u);
  }
  // Checked for the failing rows too: an early way out of the handling must still close what it
  // opened.
  EXPECT_EQ(memory.OpenLists(), 0);
  EXPECT_EQ(memory.OpenResults(), 0);
}

// How the answers differ by code: a status change answers the result of the status call,
// ServerFound answers 1 when all was written and 0 when a step failed, and ServerChanged answers
// the launch value's result if there is a system. In these rows ServerChanged removes the system
// when the value is 0 and the result is not kSOk, so kSFalse with 0 removes while a failure with 9
// still writes 9. The row names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, EventResultTest,
    ::testing::Values(
        EventCase{"StatusChangedWritesTheSeverity", kStatusChanged, true,
                  [](EventTest& t) { t.server->set_status(kCustomSuccess, 4); }, kCustomSuccess, 1,
                  std::nullopt, 2, 1},
        // A status that could not be asked for is no status: no severity (not 9).
        EventCase{"StatusChangedWhoseStatusFailsWritesNothing", kStatusChanged, true,
                  [](EventTest& t) { t.server->set_status(kCustomFailure, 4); }, kCustomFailure, 1,
                  std::nullopt, std::nullopt, 1},
        EventCase{"StatusChangedWithoutSystemOnlyAsks", kStatusChanged, false,
                  [](EventTest& t) { t.server->set_status(kCustomFailure, 4); }, kCustomFailure, 0,
                  std::nullopt, std::nullopt, 1},
        EventCase{"ServerFoundCreatesAndWritesTheLaunchParameters", kServerFound, false, nullptr, 1,
                  1, 77, std::nullopt, 0},
        EventCase{"ServerFoundAgainCreatesNothingAndWritesAgain", kServerFound, true, nullptr, 1, 1,
                  77, std::nullopt, 0},
        // A new managed system is complete or gone again, so the next event makes it anew.
        EventCase{"ServerFoundWhoseLaunchWriteFails", kServerFound, false,
                  [](EventTest& t) { t.memory.set_fault(FailUpdateOf("Launch_WParam")); }, 0, 0,
                  std::nullopt, std::nullopt, 0},
        EventCase{"ServerFoundWhoseAddressWriteFails", kServerFound, false,
                  [](EventTest& t) { t.memory.set_fault(FailUpdateOf("[address=")); }, 0, 0,
                  std::nullopt, std::nullopt, 0},
        EventCase{"ServerFoundAgainWhoseLaunchWriteFailsKeepsTheSystem", kServerFound, true,
                  [](EventTest& t) { t.memory.set_fault(FailUpdateOf("Launch_WParam")); }, 0, 1,
                  std::nullopt, std::nullopt, 0},
        EventCase{"ServerFoundWhoseCreationFails", kServerFound, false,
                  [](EventTest& t) {
                    t.memory.set_fault(
                        [](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
                          // The class name in the test limits the fault to the managed system
                          // itself; creating objects of other classes still works.
                          if (call.ordinal == 40 && call.detail.rfind("Korvane", 0) == 0) return 1;
                          return std::nullopt;
                        });
                  },
                  0, 0, std::nullopt, std::nullopt, 0},
        EventCase{"ServerChangedRefreshes", kServerChanged, true,
                  [](EventTest& t) { t.server->set_launch_value(platform::kSOk, 12); },
                  platform::kSOk, 1, 12, std::nullopt, 0},
        EventCase{"ServerChangedFailingWithAValueRefreshes", kServerChanged, true,
                  [](EventTest& t) { t.server->set_launch_value(kCustomFailure, 9); },
                  kCustomFailure, 1, 9, std::nullopt, 0},
        EventCase{"ServerChangedFailingWithZeroRemoves", kServerChanged, true,
                  [](EventTest& t) { t.server->set_launch_value(kCustomFailure, 0); },
                  kCustomFailure, 0, std::nullopt, std::nullopt, 0},
        EventCase{"ServerChangedWithSFalseAndZeroRemoves", kServerChanged, true,
                  [](EventTest& t) { t.server->set_launch_value(platform::kSFalse, 0); },
                  platform::kSFalse, 0, std::nullopt, std::nullopt, 0},
        EventCase{"ServerChangedWithoutSystemAnswersZero", kServerChanged, false,
                  [](EventTest& t) { t.server->set_launch_value(kCustomFailure, 0); }, 0, 0,
                  std::nullopt, std::nullopt, 0},
        EventCase{"OtherCodeAnswersTheAddressResult", 3, true,
                  [](EventTest& t) { t.server->set_address(kCustomSuccess, "10.1.2.3"); },
                  kCustomSuccess, 1, std::nullopt, std::nullopt, 0},
        EventCase{"CodeEightLikewise", 8, false,
                  [](EventTest& t) { t.server->set_address(platform::kSFalse, "10.1.2.3"); },
                  platform::kSFalse, 0, std::nullopt, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventTest, ServerFoundBuildsTheManagedSystemUnderHostAndBusinessView) {
  server->set_launch_value(platform::kSOk, 5);
  ASSERT_EQ(Event(kServerFound), 1);

  const auto systems = SystemsOf(host);
  ASSERT_EQ(systems.size(), 1u);
  // The name is the host's name, srv1, behind the prefix "KOA_".
  EXPECT_EQ(MemoryRepository::TextOf(systems[0], "name"), "KOA_srv1");
  EXPECT_EQ(MemoryRepository::TextOf(systems[0], "address"), "10.1.2.3");
  // 10.1.2.3 with the first part in the lowest byte.
  EXPECT_EQ(std::get<std::int32_t>(systems[0].at("Launch_WParam")), 0x0302010A);
  // The same system hangs under two parents, the host's Unispace object and the business view, so
  // whoever removes it has two links to clear.
  EXPECT_EQ(memory.Children(repository::theBusinessView.uuid, "Korvane").size(), 1u);
}

// The launch value is asked once per event, before the host's lock is taken (so also
// when no managed system turns out to be there), and serves the decision and the write.
TEST_F(EventTest, TheLaunchValueIsAskedOncePerEvent) {
  EXPECT_EQ(Event(kServerChanged), 0);
  // The counter runs on through the whole test, so each event has to raise it by exactly one: 1,
  // 2, then 3.
  EXPECT_EQ(server->launch_value_calls(), 1);
  AddSystem();
  server->set_launch_value(platform::kSOk, 31);
  EXPECT_EQ(Event(kServerChanged), platform::kSOk);
  EXPECT_EQ(server->launch_value_calls(), 2);
  EXPECT_EQ(Event(kServerFound), 1);
  EXPECT_EQ(server->launch_value_calls(), 3);
  EXPECT_EQ(std::get<std::int32_t>(SystemsOf(host).at(0).at("Launch_LParam")), 31);
}

// A host without a name still gets exactly one managed system.
TEST_F(EventTest, AHostWithoutANameGetsOneManagedSystem) {
  const Uuid nameless =
      memory.Add("Host", {{"name", ""}, {"label", "no name"}, {"address", "10.9.9.9"}});
  auto found = FakeServerDescription::Make("10.9.9.9");
  EXPECT_EQ(Event(kServerFound, found.get()), 1);
  // The second event must find the system that the first one made. An existence test that relied
  // on a non-empty host name would create another one here.
  EXPECT_EQ(Event(kServerFound, found.get()), 1);
  EXPECT_EQ(SystemsOf(nameless).size(), 1u);
  EXPECT_EQ(memory.Objects("Korvane").size(), 1u);
}

TEST_F(EventTest, ANullDescriptionIsRefusedBeforeAnythingHappens) {
  // Drops the calls made during SetUp, so that an empty list afterwards speaks for this event
  // alone.
  memory.ClearCalls();
  EXPECT_EQ(agent->sink->OnEvent(nullptr, kServerFound), platform::kEPointer);
  EXPECT_TRUE(memory.calls().empty());
}

TEST_F(EventTest, AServerWithoutHostObjectIsIgnored) {
  auto stranger = FakeServerDescription::Make("10.9.9.9");
  EXPECT_EQ(Event(kStatusChanged, stranger.get()), platform::kSOk);
  EXPECT_EQ(Event(kServerFound, stranger.get()), platform::kSOk);
  // Without a matching host the handling ends before the description is asked for its status.
  EXPECT_EQ(stranger->status_calls(), 0);
  EXPECT_TRUE(memory.Objects("Korvane").empty());
}

TEST_F(EventTest, TheFirstScopeClassInListOrderWins) {
  Uuid second = AddHost("Second", "other", "10.1.2.3");
  {
    // The list is replaced under theDiscoveryLock, and the block gives the lock back before the
    // event is sent from this same thread.
    std::lock_guard lock(theDiscoveryLock);
    agent->class_names = {"Second", "Host", "Third"};
  }
  ASSERT_EQ(Event(kServerFound), 1);
  EXPECT_EQ(SystemsOf(second).size(), 1u);
  EXPECT_TRUE(SystemsOf(host).empty());
  // Both "Second" and "Host" have an object with this address. The search ends at the first hit,
  // so later classes are not even queried.
  EXPECT_EQ(Queries("Third"), 0);
}

TEST_F(EventTest, AnAddressDifferingOnlyInLetterCaseIsNoMatch) {
  Uuid named = AddHost("Host", "named", "Server.Example");
  auto lower = FakeServerDescription::Make("server.example");
  repository::ManagedObject record;
  EXPECT_FALSE(DiscoverySink::MatchHost("server.example", &record));
  EXPECT_EQ(Event(kServerFound, lower.get()), platform::kSOk);
  EXPECT_TRUE(SystemsOf(named).empty());
  // The repository's own query ignores case; the match does not.
  EXPECT_EQ(Queries("Host"), 2);
}

TEST_F(EventTest, ABusyRepositoryHoldsTheMatchUntilItAnswers) {
  int busy = 3;
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == 47 && call.detail.rfind("Host ", 0) == 0 && busy > 0) {
      --busy;
      // Covers both busy codes: `busy` falls from 3 to 2 (kBusy), to 1 (kBusyAlt) and to 0
      // (kBusy), and the fourth query goes through. That makes three sleeps of 1000 and four
      // queries.
      return busy % 2 == 0 ? wv::kBusy : wv::kBusyAlt;
    }
    return std::nullopt;
  });
  repository::ManagedObject record;
  EXPECT_TRUE(DiscoverySink::MatchHost("10.1.2.3", &record));
  EXPECT_EQ(record.name, "srv1");
  EXPECT_EQ(record.class_name, "Host");
  EXPECT_EQ(kernel.sleeps(), std::vector<std::uint32_t>(3, 1000));
  EXPECT_EQ(Queries("Host"), 4);
}

TEST_F(EventTest, AnEmptyOrMissingScopeMatchesNothing) {
  {
    std::lock_guard lock(theDiscoveryLock);
    agent->class_names.clear();
  }
  EXPECT_EQ(Event(kServerFound), platform::kSOk);
  delete agent;
  agent = nullptr;
  // The former agent's sink went out of reach with the agent, so this one is made directly and has
  // to cope with there being no agent at all.
  auto sink = ComPtr<DiscoverySink>(DiscoverySink::Create());
  sink->AddRef();
  EXPECT_EQ(sink->OnEvent(server.get(), kServerFound), platform::kSOk);
  EXPECT_TRUE(memory.Objects("Korvane").empty());
  EXPECT_EQ(Queries("Host"), 0);
}

TEST_F(EventTest, ClassNamesTooLongForTheBufferAreSkipped) {
  {
    std::lock_guard lock(theDiscoveryLock);
    // The long names stand before "Host", so the match has to pass over them and carry on rather
    // than give up. 256 is the shortest length that no longer fits together with its terminator.
    agent->class_names = {std::string(256, 'x'), std::string(1000, 'y'), "Host"};
  }
  EXPECT_EQ(Event(kServerFound), 1);
  EXPECT_EQ(SystemsOf(host).size(), 1u);
  EXPECT_EQ(Queries(std::string(256, 'x')), 0);

  // 255 characters still fit.
  const std::string longest(255, 'h');
  const Uuid far = AddHost(longest, "far", "10.7.7.7");
  {
    std::lock_guard lock(theDiscoveryLock);
    agent->class_names = {longest};
  }
  auto far_server = FakeServerDescription::Make("10.7.7.7");
  EXPECT_EQ(Event(kServerFound, far_server.get()), 1);
  EXPECT_EQ(SystemsOf(far).size(), 1u);
}

struct NoAddressCase {
  const char* name;
  HResult hr;
  // An empty optional means that the description hands out no text at all, as opposed to an empty
  // string.
  std::optional<std::string> text;
};

std::ostream& operator<<(std::ostream& out, const NoAddressCase& c) { return out << c.name; }

class NoAddressTest : public EventTest, public ::testing::WithParamInterface<NoAddressCase> {};

TEST_P(NoAddressTest, ChangesNothingAndMatchesNoHostWithoutAddress) {
  // An object whose address is empty too: comparing an empty text with it would give a match, so
  // the empty address has to be refused beforehand.
  Uuid blank = AddHost("Host", "blank", "");
  server->set_address(GetParam().hr, GetParam().text);
  memory.ClearCalls();
  for (std::int16_t code : {kStatusChanged, kServerFound, kServerChanged}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Event(code), platform::kSOk);
  }
  EXPECT_TRUE(SystemsOf(blank).empty());
  EXPECT_TRUE(SystemsOf(host).empty());
  // The address is judged before the first repository call, so not even a query may appear.
  EXPECT_TRUE(memory.calls().empty());
  EXPECT_EQ(server->status_calls(), 0);
  EXPECT_EQ(server->launch_value_calls(), 0);
}

// The last row carries the address of an existing host, so only the failed result can be what
// stops it. The event then answers kSOk, not the failure code.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, NoAddressTest,
    ::testing::Values(NoAddressCase{"NullText", platform::kSOk, std::nullopt},
                      NoAddressCase{"EmptyText", platform::kSOk, std::string()},
                      NoAddressCase{"FailureWithoutText", kCustomFailure, std::nullopt},
                      NoAddressCase{"FailureWithAText", kCustomFailure, std::string("10.1.2.3")}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception inside the handling (our own allocations running out) must not unwind
// into the agent manager's thread, and must leave no lock held behind it.
struct ThrowCase {
  const char* name;
  int ordinal;         // the repository call that throws, the first time
  const char* detail;  // its detail begins so
  bool out_of_memory;  // std::bad_alloc, else another exception
  HResult expected;
};

std::ostream& operator<<(std::ostream& out, const ThrowCase& c) { return out << c.name; }

class ThrowingEventTest : public EventTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingEventTest, AnswersAFailureAndReleasesItsLocks) {
  const ThrowCase& c = GetParam();
  // Atomic because the fault function runs on the test's thread and later on the second thread.
  std::atomic<bool> thrown{false};
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == c.ordinal && call.detail.rfind(c.detail, 0) == 0 &&
        !thrown.exchange(true)) {
      if (c.out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("broken");
    }
    return std::nullopt;
  });

  EXPECT_EQ(Event(kServerFound), c.expected);
  // Without this, a change in the repository calls could leave the fault unused and the rest of
  // the test would prove nothing.
  ASSERT_TRUE(thrown.load());

  // The same host again, from another thread: a lock left held would keep it waiting.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  HResult again = platform::kEFail;
  std::thread other([&] {
    // The event runs before `mutex` is taken. If this thread hung while holding it, wait_for could
    // not take the mutex back after its timeout and the test would hang as well.
    const HResult answer = Event(kServerFound);
    std::lock_guard lock(mutex);
    again = answer;
    done = true;
    done_cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(mutex);
    // The predicate covers a thread that finished before the wait began as well as spurious
    // wake-ups. The time limit turns a deadlock into a failed test.
    finished = done_cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
  if (!finished) {
    other.detach();
    FAIL() << "a lock stayed held";
  }
  other.join();
  // A full success with exactly one system also shows that the interrupted event left nothing half
  // made that would block or double the new one.
  EXPECT_EQ(again, 1);
  EXPECT_EQ(SystemsOf(host).size(), 1u);
}

// The last two rows throw at the same call and differ only in the exception type, which alone
// decides between kEOutOfMemory and kEFail.
INSTANTIATE_TEST_SUITE_P(
    Places, ThrowingEventTest,
    ::testing::Values(
        ThrowCase{"InTheHostMatch", 47, "Host [address", true, platform::kEOutOfMemory},
        ThrowCase{"InTheExistenceTest", 47, "Inclusion", true, platform::kEOutOfMemory},
        ThrowCase{"InTheCreation", 40, "Korvane", true, platform::kEOutOfMemory},
        ThrowCase{"AnotherException", 40, "Korvane", false, platform::kEFail}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventTest, MatchHostRefusesAnEmptyAddress) {
  AddHost("Host", "blank", "");
  repository::ManagedObject record;
  EXPECT_FALSE(DiscoverySink::MatchHost("", &record));
}

}  // namespace
}  // namespace zep::agent::testing
