// Repository notifications at the agent's window and launch requests.
#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "agent_world.h"

namespace zep::agent::testing {
namespace {

using platform::HResult;
using Submitted = std::vector<std::pair<std::string, std::int32_t>>;

class NotificationTest : public AgentWorld {
 public:
  void SetUp() override {
    ConnectRepository();
    // 31 characters is the longest name that still fits with its terminator; the rows below use 31
    // for the accepted case and 32 for the dropped one.
    agent = &MakeAgent({"Server", std::string(31, 'L')});
    server_object = AddHost("Server", "s1", "10.0.0.1");
    // The last argument is the address type. With type 4 the first dot is removed on the way to
    // the agent manager.
    dotted_object = AddHost("Server", "s2", "12.34", 4);
    long_class_object = AddHost(std::string(31, 'L'), "s3", "10.0.0.3");
  }

  // Keeps only address and flag, so a row can state what it expects as plain pairs.
  Submitted Submissions() const {
    Submitted out;
    for (const auto& s : manager->submissions()) out.emplace_back(s.address, s.flag);
    return out;
  }

  DiscoveryAgent* agent = nullptr;
  Uuid server_object{}, dotted_object{}, long_class_object{};
};

struct NotificationCase {
  const char* name;
  platform::WParam kind;
  std::string repository;
  std::string class_name;
  // Which object the notification names: 0 server, 1 dotted, 2 long class, 3 unknown.
  int object;
  // May be null. It runs once the notification exists and before it is delivered.
  std::function<void(NotificationTest&)> arrange;
  Submitted submitted;
  // Whether the notification's content is fetched at all, seen as one call with ordinal 76.
  bool decoded;
};

std::ostream& operator<<(std::ostream& out, const NotificationCase& c) { return out << c.name; }

class NotificationCaseTest : public NotificationTest,
                             public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationCaseTest, ForwardsOnlyScopeObjectsOfItsRepositoryAndAlwaysReleases) {
  const NotificationCase& c = GetParam();
  // The last uuid belongs to none of the objects in the setup and plays the part of an object that
  // is gone by the time the notification is handled.
  const Uuid objects[] = {server_object, dotted_object, long_class_object, Uuid{0x42}};
  const wv::LParam handle = memory.AddNotification(c.repository, objects[c.object], c.class_name);
  if (c.arrange) c.arrange(*this);

  // The answer to the message is 0 whether or not something was forwarded, so success shows only
  // in the submissions.
  EXPECT_EQ(agent->OnRepositoryNotification(c.kind, handle), 0);

  EXPECT_EQ(Submissions(), c.submitted);
  EXPECT_EQ(memory.Lines({76}).size(), c.decoded ? 1u : 0u);
  // Comparing the whole list demands exactly one release with this handle. A second release would
  // fail as well as a missing one.
  EXPECT_EQ(memory.ReleasedNotifications(), std::vector<wv::LParam>{handle});
  EXPECT_EQ(agent->last_result, wv::kOk);  // the release's answer
  EXPECT_EQ(memory.OpenLists(), 0);
  EXPECT_EQ(memory.OpenResults(), 0);
}

// Kind 2 is the one that gets decoded; 0 and 1 go straight to the release. After decoding, the
// names must fit their buffers, the repository and the class must agree apart from letter case,
// and the object must still be found. A notification that fails one of these is dropped without a
// submission. Forwarded addresses carry the flag 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationCaseTest,
    ::testing::Values(
        NotificationCase{
            "NewScopeObject", 2, "MemoryRepository", "Server", 0, nullptr, {{"10.0.0.1", 0}}, true},
        NotificationCase{
            "KindZeroIsOnlyReleased", 0, "MemoryRepository", "Server", 0, nullptr, {}, false},
        NotificationCase{
            "OtherKindIsOnlyReleased", 1, "MemoryRepository", "Server", 0, nullptr, {}, false},
        NotificationCase{
            "ClassOutsideTheScope", 2, "MemoryRepository", "Printer", 0, nullptr, {}, true},
        NotificationCase{"ClassDifferingInCase",
                         2,
                         "MemoryRepository",
                         "sERVER",
                         0,
                         nullptr,
                         {{"10.0.0.1", 0}},
                         true},
        NotificationCase{"RepositoryDifferingInCase",
                         2,
                         "memoryREPOSITORY",
                         "Server",
                         0,
                         nullptr,
                         {{"10.0.0.1", 0}},
                         true},
        NotificationCase{"OtherRepository", 2, "Elsewhere", "Server", 0, nullptr, {}, true},
        NotificationCase{
            "ObjectNoLongerThere", 2, "MemoryRepository", "Server", 3, nullptr, {}, true},
        NotificationCase{"AddressTypeFourLosesItsFirstDot",
                         2,
                         "MemoryRepository",
                         "Server",
                         1,
                         nullptr,
                         {{"1234", 0}},
                         true},
        NotificationCase{"NamesOf31CharactersFit",
                         2,
                         "MemoryRepository",
                         std::string(31, 'L'),
                         2,
                         nullptr,
                         {{"10.0.0.3", 0}},
                         true},
        NotificationCase{"ClassNameTooLongIsDropped",
                         2,
                         "MemoryRepository",
                         std::string(32, 'L'),
                         2,
                         nullptr,
                         {},
                         true},
        NotificationCase{"RepositoryNameTooLongIsDropped",
                         2,
                         std::string(200, 'R'),
                         "Server",
                         0,
                         nullptr,
                         {},
                         true},
        NotificationCase{"NoAgentManager",
                         2,
                         "MemoryRepository",
                         "Server",
                         0,
                         [](NotificationTest& t) { t.agent->agent_manager.Reset(); },
                         {},
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotificationTest, AFailedDecodeIsDroppedAndTheReleaseAnswerStays) {
  const wv::LParam handle = memory.AddNotification("MemoryRepository", server_object, "Server");
  memory.set_fault([](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    // The two failures have different numbers, so last_result tells which of the calls wrote it
    // last.
    if (call.ordinal == 76) return 9;
    if (call.ordinal == 77) return 3;
    return std::nullopt;
  });
  // Called directly, the forwarding does not release the notification, so the 9 from the decoding
  // is still there.
  EXPECT_FALSE(agent->ForwardNotifiedObject(handle));
  EXPECT_EQ(agent->last_result, 9);
  // The full handler decodes and then releases. The release overwrites the 9 with its own answer,
  // and the message is still answered with 0.
  EXPECT_EQ(agent->OnRepositoryNotification(2, handle), 0);
  EXPECT_EQ(agent->last_result, 3);
  EXPECT_TRUE(manager->submissions().empty());
}

TEST_F(NotificationTest, AForwardingThatThrowsStillReleasesTheNotification) {
  const wv::LParam handle = memory.AddNotification("MemoryRepository", server_object, "Server");
  memory.set_fault([](const MemoryRepository::Call& call) -> std::optional<wv::Result> {
    // Thrown after the decoding, when the notification is held and a lookup is under way. It is
    // the point at which a release could be missed.
    if (call.ordinal == 47) throw std::bad_alloc();  // the lookup by uuid
    return std::nullopt;
  });
  // The exception must end inside the handler, because the call comes from a window message.
  EXPECT_EQ(agent->OnRepositoryNotification(2, handle), 0);
  EXPECT_EQ(memory.ReleasedNotifications(), std::vector<wv::LParam>{handle});
  EXPECT_EQ(agent->last_result, wv::kOk);
  EXPECT_TRUE(manager->submissions().empty());
  // The list prepared for the failed lookup must be freed although the call did not return.
  EXPECT_EQ(memory.OpenLists(), 0);
}

class LaunchTest : public AgentWorld {
 public:
  void SetUp() override {
    ConnectRepository();
    agent = &MakeAgent();
    // The window must exist before a launch, as its handle is handed to the server for the launch
    // and compared in the tests.
    ASSERT_TRUE(agent->CreateAgentWindow());
    described = FakeServerDescription::Make();
    // A success code other than S_OK, so the expected 3 can only come from the launch itself.
    described->set_launch(0x00000003);
  }
  DiscoveryAgent* agent = nullptr;
  ComPtr<FakeServerDescription> described;
};

struct LaunchCase {
  const char* name;
  // The address as a number with the first part in the lowest byte. The text in the next field
  // must be what the conversion makes of it: 0x0100A8C0 gives C0, A8, 00, 01 and so 192.168.0.1.
  std::uint32_t number;
  const char* text;
  HResult find_answer;
  bool with_description;
  bool with_agent_manager;
  HResult expected;
  // Whether the server's launch is reached, exactly once if so.
  bool launched;
};

std::ostream& operator<<(std::ostream& out, const LaunchCase& c) { return out << c.name; }

class LaunchCaseTest : public LaunchTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchCaseTest, AsksTheAgentManagerForTheServerAndLaunchesIt) {
  const LaunchCase& c = GetParam();
  // The fake knows the server only under this text. A wrong conversion of the number would also
  // show in the recorded find calls.
  manager->AddServer(c.text, c.find_answer, c.with_description ? described.get() : nullptr);
  if (!c.with_agent_manager) agent->agent_manager.Reset();
  // Taken after the server is added, so only references taken and released during the request are
  // measured.
  const platform::ComULong refs = described->refs();

  EXPECT_EQ(agent->OnLaunchRequest(c.number, 0x5555), c.expected);

  // Without an agent manager there is no one to ask, and the list must be empty.
  EXPECT_EQ(manager->find_calls(),
            c.with_agent_manager ? std::vector<std::string>{c.text} : std::vector<std::string>{});
  const auto launches = described->launches();
  // Asserted, because the lines below read the first entry.
  ASSERT_EQ(launches.size(), c.launched ? 1u : 0u);
  if (c.launched) {
    EXPECT_EQ(launches[0].zero, 0);
    EXPECT_EQ(launches[0].minus_one, -1);
    EXPECT_EQ(launches[0].window, agent->window_handle);
  }
  // A description handed out is released again.
  EXPECT_EQ(described->refs(), refs);
}

// Only S_OK together with a description leads to a launch. S_FALSE counts as a failed lookup
// although it is a success code, and S_OK without a description gives E_POINTER. The address 0 is
// an ordinary one and not a sign of a missing server.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchCaseTest,
    ::testing::Values(LaunchCase{"DottedAddress", 0x0100A8C0, "192.168.0.1", platform::kSOk, true,
                                 true, 3, true},
                      LaunchCase{"AddressZero", 0, "0.0.0.0", platform::kSOk, true, true, 3, true},
                      LaunchCase{"LookupFails", 0x0100A8C0, "192.168.0.1", platform::kEFail, true,
                                 true, platform::kEFail, false},
                      LaunchCase{"LookupAnswersSFalse", 0x0100A8C0, "192.168.0.1",
                                 platform::kSFalse, true, true, platform::kEFail, false},
                      LaunchCase{"LookupWithoutDescription", 0x0100A8C0, "192.168.0.1",
                                 platform::kSOk, false, true, platform::kEPointer, false},
                      LaunchCase{"NoAgentManager", 0x0100A8C0, "192.168.0.1", platform::kSOk, true,
                                 false, platform::kEPointer, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchTest, TheLaunchAnswerBecomesTheMessageResult) {
  // A failure code with the top bit set, to show that a failed launch is also answered with its
  // own code.
  described->set_launch(static_cast<HResult>(0x80070002u));
  manager->AddServer("10.0.0.7", platform::kSOk, described.get());
  // The message number comes from this registration, so it must happen before the delivery, which
  // uses it to reach the launch handler.
  agent->RegisterLaunchMessage();
  auto answer = windows.Deliver(agent->window_handle, agent->launch_message, 0x0700000A, 0);
  ASSERT_TRUE(answer.has_value());
  // The result of a window message can be wider than an HResult. Narrowing it first keeps the
  // extension of the sign bit out of the comparison.
  EXPECT_EQ(static_cast<HResult>(*answer), static_cast<HResult>(0x80070002u));
}

TEST_F(LaunchTest, RunningOutOfMemoryAnswersEOutOfMemoryAndReleasesTheDescription) {
  manager->AddServer("10.0.0.7", platform::kSOk, described.get());
  // The exception comes from inside the launch, when the description has already been handed out
  // by the lookup. The reference must be released while the exception is turned into the answer.
  described->set_on_launch([] { throw std::bad_alloc(); });
  const platform::ComULong refs = described->refs();
  EXPECT_EQ(agent->OnLaunchRequest(0x0700000A, 0), platform::kEOutOfMemory);
  EXPECT_EQ(described->refs(), refs);
}

}  // namespace
}  // namespace zep::agent::testing
