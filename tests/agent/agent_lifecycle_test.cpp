// The agent's start sequence with its failure exits, the connection to the agent
// manager, the class-level properties, the hidden window and its message dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "agent_world.h"

namespace zep::agent::testing {
namespace {

using platform::HResult;
using Fault = MemoryRepository::Fault;
using Lines = std::vector<std::string>;

// Decimal form of 0x1001, the handle to which the tests below deliver messages; recorded calls
// show it in decimal.
constexpr const char* kWindow = "4097";  // the first window the recording manager makes

class StartTest : public AgentWorld {
 protected:
  // One class in the scope and one host of that class give a successful start exactly one system
  // to submit.
  void SetUp() override {
    WriteScope(std::nullopt, kPartialScopeKey, {"Host"});
    AddHost("Host", "srv1", "10.1.2.3");
  }

  // The connection, notification, publication and sweep calls, in order (the business
  // view's own queries left out).
  Lines StartCalls() const {
    Lines kept;
    for (const auto& call : memory.calls()) {
      static const std::set<int> kept_ordinals = {1, 2, 3, 4, 26, 71, 72, 75, 78};
      // Call 47 is also made for other queries; only those whose detail ends in " *", such as "47
      // Host *", count as sweeps.
      bool sweep = call.ordinal == 47 && call.detail.size() >= 2 &&
                   call.detail.compare(call.detail.size() - 2, 2, " *") == 0;
      if (kept_ordinals.count(call.ordinal) == 0 && !sweep) continue;
      // Calls without detail are recorded as the bare number, such as "75", with no trailing
      // space.
      kept.push_back(std::to_string(call.ordinal) + (call.detail.empty() ? "" : " " + call.detail));
    }
    return kept;
  }
};

TEST_F(StartTest, RunsTheStartSequenceInOrder) {
  // Starts at -1, so a publication that never happened cannot pass for one made before any attach.
  int attached_at_publication = -1;
  // The hook always answers nullopt and so makes nothing fail. It only looks at the agent manager
  // at the moment of call 26.
  memory.set_fault([&](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    if (call.ordinal == 26) attached_at_publication = manager->attach_calls();
    return std::nullopt;
  });

  ASSERT_TRUE(CreateDiscoveryAgent());

  // The whole list is compared, so an extra, missing or swapped call among the kept ones fails the
  // test.
  EXPECT_EQ(StartCalls(),
            (Lines{"1 ZEP_V_1_1", "3 MemoryRepository", "71 2", "71 0", "26 Korvane",
                   "47 Korvane *", "47 Host *", std::string("78 ") + kWindow + " 1024"}));
  EXPECT_EQ(attached_at_publication, 1);
  ASSERT_NE(theAgent, nullptr);
  EXPECT_EQ(theAgent->class_names, Lines{"Host"});
  ASSERT_EQ(manager->submissions().size(), 1u);
  EXPECT_EQ(manager->submissions()[0].address, "10.1.2.3");
  EXPECT_EQ(manager->submissions()[0].flag, 1);
  EXPECT_EQ(memory.Objects("BusinessView").size(), 1u);
  EXPECT_EQ(TraceLines(), Lines{"RVT successfully started\n\n"});
  EXPECT_EQ(memory.OpenLists(), 0);
  EXPECT_EQ(memory.OpenResults(), 0);
}

// One way for the start to fail. `arrange` sets up the failure after SetUp has run, `calls` is the
// full list of kept calls up to and including the cleanup, and `sink_attached` says whether the
// agent manager still holds the sink afterwards.
struct ExitCase {
  const char* name;
  std::function<void(StartTest&)> arrange;
  Lines calls;
  bool sink_attached;
};

// Lets GoogleTest print the case name in a failure message instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.name; }

// Shared beginning and end of the expected lists. The two 72 calls take the same kinds, 2 and 0,
// as the 71 calls of the start.
const Lines kOpened = {"1 ZEP_V_1_1", "3 MemoryRepository"};
const Lines kShutdown = {"72 2", "72 0", "75", "2", "4"};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class StartExitTest : public StartTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(StartExitTest, FailsTearsTheAgentDownAndUndoesWhatTheExitSays) {
  GetParam().arrange(*this);
  // Taken after `arrange` and before the start, so the later comparison covers just what the agent
  // itself acquired.
  const platform::ComULong manager_refs = manager->refs();

  EXPECT_FALSE(CreateDiscoveryAgent());

  // Every agent manager the agent created, again after each failed attempt, is released.
  EXPECT_EQ(manager->refs(), manager_refs);
  EXPECT_EQ(StartCalls(), GetParam().calls);
  EXPECT_EQ(theAgent, nullptr);
  // The recording manager keeps destroyed windows in its list, so the test can check that one was
  // made and is no longer alive.
  ASSERT_EQ(windows.windows().size(), 1u);
  EXPECT_FALSE(windows.windows()[0].alive);
  // Only a sink the agent manager accepted outlives the agent.
  EXPECT_EQ(manager->has_sink(), GetParam().sink_attached);
  // A sink still held by the agent manager keeps the module locked; without one the count has to
  // return to zero.
  EXPECT_EQ(module_lock.count.load(), GetParam().sink_attached ? 1 : 0);
  EXPECT_EQ(memory.OpenLists(), 0);
  EXPECT_EQ(memory.OpenResults(), 0);
}

// The cases follow the start sequence, so most lists grow from one to the next. A failed
// registration needs no cleanup and a failed open only call 2. A business view failure closes with
// 2 and 4 alone, while the remaining cases run the full shutdown. The sink stays attached just in
// the last two, which fail after the agent manager has accepted it.
INSTANTIATE_TEST_SUITE_P(
    Exits, StartExitTest,
    ::testing::Values(
        ExitCase{"RegistrationFails",
                 [](StartTest& t) { t.memory.set_fault(FailCall(1)); },
                 {"1 ZEP_V_1_1"},
                 false},
        ExitCase{"OpenFails",
                 [](StartTest& t) { t.memory.set_fault(FailCall(3)); },
                 {"1 ZEP_V_1_1", "3 MemoryRepository", "2"},
                 false},
        ExitCase{"SubscriptionOfKind2Fails",
                 [](StartTest& t) { t.memory.set_fault(FailCall(71, "2")); },
                 Concat({kOpened, {"71 2"}, kShutdown}), false},
        ExitCase{"SubscriptionOfKind0Fails",
                 [](StartTest& t) { t.memory.set_fault(FailCall(71, "0")); },
                 Concat({kOpened, {"71 2", "71 0"}, kShutdown}), false},
        ExitCase{"BusinessViewFails",
                 [](StartTest& t) { t.memory.set_fault(FailCall(40, "BusinessView")); },
                 Concat({kOpened, {"71 2", "71 0", "2", "4"}}), false},
        ExitCase{"AgentManagerNeverTakesTheSink",
                 [](StartTest& t) {
                   // 24 failures use up every attempt the agent makes, so the start ends without a
                   // publication.
                   t.manager->ScriptAttach(std::vector<HResult>(24, platform::kEFail));
                 },
                 Concat({kOpened, {"71 2", "71 0"}, kShutdown}), false},
        ExitCase{"ScopeMissing",
                 [](StartTest& t) {
                   // SetUp has already written the scope, so this case has to delete the key
                   // again. The expected calls show that publication and the sweep of "Korvane"
                   // come before the scope is missed.
                   platform::RegKey root = 0;
                   t.registry.OpenKey(platform::kHkeyLocalMachine, kScopeKey, 0,
                                      platform::kKeyAllAccess, &root);
                   t.registry.DeleteKey(root, kPartialScopeKey);
                   t.registry.CloseKey(root);
                 },
                 Concat({kOpened, {"71 2", "71 0", "26 Korvane", "47 Korvane *"}, kShutdown}),
                 true},
        ExitCase{"NotificationDeliveryFails",
                 [](StartTest& t) { t.memory.set_fault(FailCall(78)); },
                 Concat({kOpened,
                         {"71 2", "71 0", "26 Korvane", "47 Korvane *", "47 Host *",
                          std::string("78 ") + kWindow + " 1024"},
                         kShutdown}),
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Differs from the other failed starts: theAgent stays set, and neither the repository nor the
// agent manager has been called.
TEST_F(StartTest, WithoutAWindowTheAgentStaysConstructedAndIsNeverStarted) {
  windows.set_fail_creation(true);
  EXPECT_FALSE(CreateDiscoveryAgent());
  EXPECT_NE(theAgent, nullptr);
  EXPECT_TRUE(memory.calls().empty());
  EXPECT_EQ(manager->attach_calls(), 0);
}

TEST_F(StartTest, AfterAFailedStartNoMessageReachesTheAgent) {
  memory.set_fault(FailCall(78));
  ASSERT_FALSE(CreateDiscoveryAgent());
  // Drops the calls of the failed start, so the last check sees only what the two messages might
  // cause.
  memory.ClearCalls();
  // The window is gone with the agent; the window manager has nobody to call.
  EXPECT_EQ(windows.Deliver(0x1001, platform::kWmUser, 2, 1), std::nullopt);
  EXPECT_EQ(windows.Deliver(0x1001, platform::kWmEndSession, 0, 0), std::nullopt);
  EXPECT_TRUE(memory.calls().empty());
}

class AgentManagerConnectionTest : public AgentWorld {
 protected:
  // Only the repository is connected here; each test scripts the agent manager first and then
  // constructs its own agent, because construction already creates a manager.
  void SetUp() override { ConnectRepository(); }
  static std::string Retry(int n) {
    return "Unable to connect to the AgentMgr, retry " + std::to_string(n) + "\n\n";
  }
};

TEST_F(AgentManagerConnectionTest, GivesUpAfter24TracedAttemptsFiveSecondsApart) {
  // More failures are scripted than the agent makes attempts, so it is the agent's own limit that
  // ends the loop and not the script.
  manager->ScriptAttach(std::vector<HResult>(30, platform::kEFail));
  DiscoveryAgent agent;

  EXPECT_FALSE(agent.ConnectAgentManager());

  Lines expected;
  for (int n = 0; n < 24; ++n) expected.push_back(Retry(n));
  EXPECT_EQ(TraceLines(), expected);
  // There is a pause after the last failure too: 24 pauses of 5000 ms make 120000 ms.
  EXPECT_EQ(kernel.sleeps(), std::vector<std::uint32_t>(24, 5000));
  EXPECT_EQ(kernel.total_sleep_ms(), 120000u);
  EXPECT_EQ(manager->attach_calls(), 24);
  // One creation at construction and a new one after every failure.
  EXPECT_EQ(factory->creations(), 25);
  // The class properties must not be published while there is no connection.
  EXPECT_TRUE(memory.ClassProperties("Korvane").empty());
}

TEST_F(AgentManagerConnectionTest, SucceedsAtTheThirdAttempt) {
  // kSFalse is a success code, though not kSOk, and has to end the retries. Two failures before it
  // give two pauses, 10000 ms in all.
  manager->ScriptAttach({platform::kEFail, static_cast<HResult>(0x80070005), platform::kSFalse});
  DiscoveryAgent agent;

  EXPECT_TRUE(agent.ConnectAgentManager());

  EXPECT_EQ(TraceLines(), (Lines{Retry(0), Retry(1), "RVT successfully started\n\n"}));
  EXPECT_EQ(kernel.total_sleep_ms(), 10000u);
  EXPECT_EQ(manager->attach_calls(), 3);
  EXPECT_EQ(memory.ClassProperties("Korvane").size(), 2u);
  EXPECT_TRUE(manager->has_sink());
}

TEST_F(AgentManagerConnectionTest, AMissingAgentManagerCountsAsAFailedAttempt) {
  // Two scripted failures leave the first two attempts without a manager. The third creation is
  // not scripted and succeeds, so attach is called just once although two retries are traced.
  factory->ScriptCreation(platform::kClassENotRegistered);  // construction
  factory->ScriptCreation(platform::kClassENotRegistered);  // after the first attempt
  DiscoveryAgent agent;

  EXPECT_TRUE(agent.ConnectAgentManager());

  EXPECT_EQ(TraceLines(), (Lines{Retry(0), Retry(1), "RVT successfully started\n\n"}));
  EXPECT_EQ(manager->attach_calls(), 1);
  EXPECT_EQ(kernel.total_sleep_ms(), 10000u);
}

struct StopCase {
  const char* label;
  std::function<void(StartTest&)> arrange;
  std::vector<std::uint32_t> waits;  // the waits the start makes before it gives up
  int attach_calls;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.label; }

class StopDuringStartTest : public StartTest, public ::testing::WithParamInterface<StopCase> {};

// A stop request ends every wait of the start at once: the start fails (and undoes
// what it did), so the run can end instead of waiting for a busy repository or two
// minutes of agent-manager retries.
TEST_P(StopDuringStartTest, EndsTheWaitAndFailsTheStart) {
  GetParam().arrange(*this);
  // Asked after the first wait; stopping the whole thing after a few, should the wait
  // not look at the request, keeps a failing test from running for ever.
  int waits = 0;
  kernel.set_on_sleep([&](std::uint32_t) {
    kernel.RequestStop();
    if (++waits == 3) memory.set_fault(nullptr);
  });

  EXPECT_FALSE(CreateDiscoveryAgent());

  EXPECT_EQ(kernel.sleeps(), GetParam().waits);
  EXPECT_EQ(manager->attach_calls(), GetParam().attach_calls);
  EXPECT_EQ(theAgent, nullptr);
  EXPECT_EQ(memory.Lines({4}).size(), 1u) << "the connection is closed again";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopDuringStartTest,
    ::testing::Values(
        StopCase{"BusyCleanUp",
                 [](StartTest& t) { t.memory.set_fault(FailCall(47, "Korvane *", wv::kBusy)); },
                 {1000},
                 1},
        StopCase{"BusyLegacyViewQuery",
                 [](StartTest& t) {
                   t.memory.set_fault(FailCall(47, "KOA_Buisness_View", wv::kBusyAlt));
                 },
                 {1000},
                 0},
        StopCase{"AgentManagerRefusing",
                 [](StartTest& t) {
                   t.manager->ScriptAttach(std::vector<HResult>(30, platform::kEFail));
                 },
                 {5000},
                 1},
        StopCase{"StopBeforeTheStart",
                 [](StartTest& t) {
                   t.kernel.RequestStop();
                   t.manager->ScriptAttach({platform::kEFail});
                 },
                 {},
                 1}),
    [](const auto& info) { return std::string(info.param.label); });

// The descriptor as the client library reads it, written out field by field.
std::vector<std::uint8_t> ExpectedDescriptor(const std::string& name, std::uint32_t value) {
  // Starting from zeros means that all bytes not set below are compared as zero, including the
  // gaps between fields and the unused rest of the name.
  std::vector<std::uint8_t> bytes(336, 0);
  bytes[0] = 1;
  std::memcpy(bytes.data() + 2, name.data(), name.size());
  bytes[36] = 1;
  bytes[40] = 4;
  // Lowest byte first: 0x12345678 puts 78 56 34 12 at offsets 48 to 51.
  for (int i = 0; i < 4; ++i) bytes[48 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  std::memcpy(bytes.data() + 316, "Tavix", 5);
  return bytes;
}

class PublicationTest : public AgentWorld {
 protected:
  void SetUp() override { ConnectRepository(); }
};

TEST_F(PublicationTest, PublishesTheWindowAndTheLaunchMessageByteForByte) {
  // Called without an agent; the window and message numbers are passed in and can be traced
  // through to the descriptor bytes.
  EXPECT_TRUE(DiscoveryAgent::PublishClassProperties(repo(), 0x12345678, 0xC0DE));

  const auto published = memory.ClassProperties("Korvane");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], ExpectedDescriptor("hWnd", 0x12345678));
  EXPECT_EQ(published[1], ExpectedDescriptor("Launch_MessageID", 0xC0DE));
  // The list is announced with its size, filled, handed over with call 26 and then freed with call
  // 12.
  EXPECT_EQ(memory.Lines({9, 10, 26, 12}),
            (Lines{"9 2", "10 hWnd", "10 Launch_MessageID", "26 Korvane", "12"}));
}

TEST_F(PublicationTest, FailuresAnswerFalseAndFreeTheList) {
  struct Case {
    int failing;
    Lines calls;
  };
  // If call 9 fails there is no list yet, so nothing is added or freed. If call 26 fails the list
  // exists, and call 12 must still follow.
  const Case cases[] = {
      {9, {"9 2"}},
      {26, {"9 2", "10 hWnd", "10 Launch_MessageID", "26 Korvane", "12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Both cases share one repository, so the calls of the previous pass have to go first.
    memory.ClearCalls();
    memory.set_fault(FailCall(c.failing));
    EXPECT_FALSE(DiscoveryAgent::PublishClassProperties(repo(), 1, 2));
    EXPECT_EQ(memory.Lines({9, 10, 26, 12}), c.calls);
    EXPECT_EQ(memory.OpenLists(), 0);
  }
}

// Builds an agent with a window and a launch message but skips the start sequence, so each test
// sees only the calls its own messages cause.
class WindowTest : public AgentWorld {
 protected:
  void SetUp() override {
    ConnectRepository();
    agent = &MakeAgent({"Host"});
    ASSERT_TRUE(agent->CreateAgentWindow());
    agent->RegisterLaunchMessage();
  }
  platform::LResult Send(std::uint32_t message, platform::WParam wparam = 0,
                         platform::LParam lparam = 0) {
    // Deliver gives nullopt if no window takes the message; value() then throws and fails the test
    // instead of returning a made-up answer.
    return windows.Deliver(agent->window_handle, message, wparam, lparam).value();
  }
  DiscoveryAgent* agent = nullptr;
};

TEST_F(WindowTest, IsAHiddenCaptionWindowOfItsOwnClass) {
  ASSERT_EQ(windows.windows().size(), 1u);
  const auto w = windows.windows()[0];
  EXPECT_EQ(w.title, "ZEP-Tng Discovery");
  EXPECT_EQ(w.class_name, kWindowClass);
  EXPECT_EQ(w.style, 0x00C00000u);
  EXPECT_EQ(w.ex_style, 0u);
  EXPECT_EQ(std::vector<int>({w.x, w.y, w.width, w.height}), std::vector<int>({0, 0, 100, 100}));
  // The agent itself is the window's procedure, which is how delivered messages reach its
  // handlers.
  EXPECT_EQ(w.procedure, agent);
  EXPECT_EQ(windows.registered(), Lines{"Korvane"});
  EXPECT_EQ(agent->launch_message, RecordingWindows::kRegisteredNumber);
}

TEST_F(WindowTest, AnUnregisteredLaunchMessageIs65335) {
  // Zero is the answer of a failed registration. SetUp has already registered once, so the call is
  // repeated here to replace the earlier number.
  windows.set_register_answer(0);
  agent->RegisterLaunchMessage();
  EXPECT_EQ(agent->launch_message, 65335u);
  auto server = FakeServerDescription::Make();
  server->set_launch(0x1234);
  manager->AddServer("1.2.3.4", platform::kSOk, server.get());
  EXPECT_EQ(Send(65335, 0x04030201), 0x1234);
}

TEST_F(WindowTest, DispatchesEachMessageToItsHandler) {
  auto server = FakeServerDescription::Make();
  server->set_launch(0x2A);
  manager->AddServer("10.0.0.1", platform::kSOk, server.get());
  const wv::LParam notification = memory.AddNotification("MemoryRepository", Uuid{}, "Other");

  EXPECT_EQ(Send(platform::kWmUser, 0, notification), 0);
  EXPECT_EQ(memory.ReleasedNotifications(), std::vector<wv::LParam>{notification});

  EXPECT_EQ(Send(RecordingWindows::kRegisteredNumber, 0x0100000A), 0x2A);
  EXPECT_EQ(manager->find_calls(), Lines{"10.0.0.1"});

  EXPECT_EQ(Send(platform::kWmQueryEndSession), 1) << "the session may end";
  EXPECT_EQ(windows.quits(), std::vector<int>{0});

  EXPECT_EQ(Send(0x0010, 1, 2), RecordingWindows::kDefaultAnswer);
  EXPECT_EQ(windows.defaulted(), std::vector<std::uint32_t>{0x0010});
  // None of these touched the notifications or the connection.
  EXPECT_TRUE(memory.Lines({72, 75, 2, 4}).empty());
}

TEST_F(WindowTest, EndSessionShutsTheNotificationsDownWhateverItsParameters) {
  // The second pass uses the same window and expects the full list again, so an earlier shutdown
  // does not suppress the calls.
  for (platform::WParam ending : {0, 1}) {
    SCOPED_TRACE(ending);
    memory.ClearCalls();
    EXPECT_EQ(Send(platform::kWmEndSession, ending, 0), 0);
    EXPECT_EQ(memory.Lines({72, 75, 2, 4}), kShutdown);
  }
}

}  // namespace
}  // namespace zep::agent::testing
