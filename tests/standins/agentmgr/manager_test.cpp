/*
 * Checks the manager's rules one caller at a time: which events a change of the servers file
 * brings, what lookups and launches answer, and how references and failures are handled. The usual
 * path is to write the file, make the manager, attach the sink, submit addresses, rewrite the file
 * and rescan, then wait for the deliveries before looking at what the sink recorded. Attaching
 * comes before submitting, because events raised without a sink are lost. The module counts in the
 * fixture tie the tests together, since a description or manager that is not released makes
 * TearDown fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/testing/recording_kernel.h"
#include "tests/standins/agentmgr/manager_fixture.h"

namespace zep::agentmgr::testing {
namespace {

using Expected = std::map<std::string, std::vector<std::string>>;

// One row of the event table: a servers file, the addresses submitted against it, an optional
// second file, and the event texts expected for each address.
struct EventCase {
  const char* name;
  const char* before;  // the servers file when the manager starts
  std::vector<const char*> submitted;
  const char* after;  // the file at the rescan; null: no rescan
  Expected expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventRulesTest : public ManagerTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventRulesTest, ReportsChangesOfSubmittedAddresses) {
  const EventCase& c = GetParam();
  WriteServers(c.before);
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  for (const char* address : c.submitted) EXPECT_EQ(Submit(address), platform::kSOk);
  // Settles the events of the first file before it is replaced, so that the two rounds cannot mix.
  manager_->WaitForDeliveries();
  if (c.after != nullptr) {
    WriteServers(c.after);
    // True is demanded for each rewritten file, even the reordered one that brings no event. The
    // result therefore tells that the file changed, not that a server did.
    EXPECT_TRUE(manager_->Rescan());
    manager_->WaitForDeliveries();
  }
  // Events are compared per address because only the order within one server is fixed; events of
  // different servers may overlap.
  EXPECT_EQ(sink_.ByAddress(), c.expected);
  for (const SeenEvent& event : sink_.events())
    EXPECT_EQ(event.refs_during_call, 2u) << "the event holds one reference for the call";
  // Every description the events carried is gone again: only the manager is left.
  EXPECT_EQ(module_.objects.load(), 1);
}

// In the expected texts code 2 reports a server found, 1 a new status, and 4 a new launch value or
// a server gone. When "3 7" becomes "5 9" two events follow, "1 ... s5 l9" and "4 ... s5 l9", so
// the status event already carries the new launch value. A gone server keeps its last status but
// fails its launch value with 0. Values are compared as numbers, so 0x7 equals 7.
const EventCase kEventCases[] = {
    {"SubmittedListedAddressIsFound",
     "10.0.0.1 3 7\n",
     {"10.0.0.1"},
     nullptr,
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7"}}}},
    {"SubmittedUnlistedAddressStaysQuiet", "10.0.0.1 3 7\n", {"10.0.0.9"}, nullptr, {}},
    {"EverySubmissionOfAListedAddressIsFound",
     "10.0.0.1 3 7\n",
     {"10.0.0.1", "10.0.0.1"},
     nullptr,
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7", "2 10.0.0.1 s3 l7"}}}},
    {"StatusChange",
     "10.0.0.1 3 7\n",
     {"10.0.0.1"},
     "10.0.0.1 5 7\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7", "1 10.0.0.1 s5 l7"}}}},
    {"LaunchValueChange",
     "10.0.0.1 3 7\n",
     {"10.0.0.1"},
     "10.0.0.1 3 9\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7", "4 10.0.0.1 s3 l9"}}}},
    {"BothChangeStatusFirst",
     "10.0.0.1 3 7\n",
     {"10.0.0.1"},
     "10.0.0.1 5 9\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7", "1 10.0.0.1 s5 l9", "4 10.0.0.1 s5 l9"}}}},
    {"ServerGoneFailsItsLaunchValueWithZero",
     "10.0.0.1 3 7\n",
     {"10.0.0.1"},
     "# none\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7", "4 10.0.0.1 s3 fail 0"}}}},
    {"ServerAppearsForAnAddressSubmittedEarlier",
     "",
     {"10.0.0.1"},
     "10.0.0.1 3 7\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7"}}}},
    {"UnsubmittedServersStayQuiet",
     "10.0.0.1 3 7\n10.0.0.2 1 1\n",
     {"10.0.0.1"},
     "10.0.0.1 3 7\n10.0.0.3 4 4\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7"}}}},
    {"RewrittenFileWithTheSameServersStaysQuiet",
     "10.0.0.2 1 1\n10.0.0.1 3 7\n",
     {"10.0.0.1"},
     "# reordered\n10.0.0.1   3   0x7\n10.0.0.2 1 1\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7"}}}},
    {"ServerMovesToAnotherAddress",
     "10.0.0.1 3 7\n",
     {"10.0.0.1", "10.0.0.2"},
     "10.0.0.2 3 7\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7", "4 10.0.0.1 s3 fail 0"}},
      {"10.0.0.2", {"2 10.0.0.2 s3 l7"}}}},
    {"BadLineMakesTheServerGone",
     "10.0.0.1 3 7\n",
     {"10.0.0.1"},
     "10.0.0.1 3\n",
     {{"10.0.0.1", {"2 10.0.0.1 s3 l7", "4 10.0.0.1 s3 fail 0"}}}},
    {"AddressesAreComparedExactly", "Host.A 3 7\n", {"host.a"}, nullptr, {}},
};

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, EventRulesTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, ServerGoneAndBackIsFoundAgainAfterItsGoneEvent) {
  WriteServers("10.0.0.1 3 7\n");
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  Submit("10.0.0.1", 0);  // a repository notification's flag counts the same
  // Nothing waits between the two rescans, so the gone event may still be queued when the server
  // is listed again. It must nevertheless show status 3 and a failed launch value, not the new 6
  // and 8.
  WriteServers("");
  manager_->Rescan();
  WriteServers("10.0.0.1 6 8\n");
  manager_->Rescan();
  manager_->WaitForDeliveries();
  EXPECT_EQ(
      sink_.ByAddress(),
      (Expected{{"10.0.0.1", {"2 10.0.0.1 s3 l7", "4 10.0.0.1 s3 fail 0", "2 10.0.0.1 s6 l8"}}}));
}

TEST_F(ManagerTest, MissingFileListsNoServersAndItsCreationCounts) {
  // The manager is made while no servers file exists, and that must not count as an error.
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  Submit("10.0.0.1");
  EXPECT_FALSE(manager_->Rescan());  // still missing: nothing changed
  WriteServers("10.0.0.1 1 2\n");
  EXPECT_TRUE(manager_->Rescan());
  // The new content was taken in by the rescan before, so a second look at the same file finds no
  // change.
  EXPECT_FALSE(manager_->Rescan());
  manager_->WaitForDeliveries();
  EXPECT_EQ(sink_.ByAddress(), (Expected{{"10.0.0.1", {"2 10.0.0.1 s1 l2"}}}));
}

TEST_F(ManagerTest, SkippedLinesAreReportedWithTheirNumbersOncePerChange) {
  WriteServers("10.0.0.1 3 7\nnonsense\n");
  Make();
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "servers.txt:2: expected 'address status launch_value', found 1 "
                           "field(s)"}));
  manager_->Rescan();  // unchanged: not reported again
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ManagerTest, EventsWithoutASinkAreDroppedNotReplayed) {
  WriteServers("10.0.0.1 3 7\n");
  Make();
  Submit("10.0.0.1");
  // Lets the event meet the missing sink. Without this wait the sink could be attached in time to
  // receive it.
  manager_->WaitForDeliveries();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  // Gives an event that was wrongly kept the chance to arrive before the sink is checked.
  manager_->WaitForDeliveries();
  EXPECT_TRUE(sink_.events().empty());
  Submit("10.0.0.1");
  manager_->WaitForDeliveries();
  EXPECT_EQ(sink_.events().size(), 1u);
}

TEST_F(ManagerTest, SubmitRefusesAnEmptyAddress) {
  WriteServers("10.0.0.1 3 7\n");
  Make();
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  // COM treats a null BSTR as an empty string, so both forms get the same refusal.
  EXPECT_EQ(manager_->SubmitAddress(nullptr, 1), platform::kEInvalidArg);
  EXPECT_EQ(Submit(""), platform::kEInvalidArg);
}

TEST_F(ManagerTest, FindServerAnswersListedServersOnly) {
  WriteServers("10.0.0.1 3 7\n10.0.0.2 -4 0\n");
  Make();
  struct Case {
    const char* address;
    platform::HResult result;
    std::int32_t status;
    std::int32_t launch_value;
  };
  // An unlisted address answers kSFalse, which is a success code in COM. A caller that tests for
  // failure alone would go on with a null description.
  const Case cases[] = {
      {"10.0.0.1", platform::kSOk, 3, 7},
      {"10.0.0.2", platform::kSOk, -4, 0},
      {"10.0.0.3", platform::kSFalse, 0, 0},
      {"", platform::kSFalse, 0, 0},
  };
  for (const Case& c : cases) {
    platform::BstrOwner address(std::string(c.address));
    // Starts as a junk pointer, so the null check below proves that a miss writes the out pointer
    // and does not just leave it alone.
    agent::IServerDescription* server = reinterpret_cast<agent::IServerDescription*>(0x1);
    EXPECT_EQ(manager_->FindServer(address.get(), &server), c.result) << c.address;
    if (c.result != platform::kSOk) {
      EXPECT_EQ(server, nullptr) << c.address;
      continue;
    }
    ASSERT_NE(server, nullptr) << c.address;
    platform::BstrOwner text;
    EXPECT_EQ(server->GetAddress(text.out()), platform::kSOk);
    EXPECT_EQ(platform::BstrToAnsi(text.get()), c.address);
    std::int32_t status = 0;
    EXPECT_EQ(server->GetStatus(&status), platform::kSOk);
    EXPECT_EQ(status, c.status);
    std::int32_t value = -99;
    EXPECT_EQ(server->GetLaunchValue(&value), platform::kSOk);
    EXPECT_EQ(value, c.launch_value);
    // A count of 0 shows that the caller held the sole reference and the manager keeps none to
    // this description.
    EXPECT_EQ(server->Release(), 0u);
  }
  EXPECT_EQ(manager_->FindServer(nullptr, nullptr), platform::kEPointer);
}

TEST_F(ManagerTest, LaunchAppendsOneLinePerCallToTheLaunchLog) {
  WriteServers("10.0.0.1 3 7\n");
  Make();
  {
    ComRef<agent::IServerDescription> server = Find("10.0.0.1");
    ASSERT_TRUE(server);
    // A nonzero start shows that a successful launch writes 0 here. The second call passes null,
    // which is allowed for this pointer.
    std::int32_t out = 55;
    EXPECT_EQ(server->Launch(0, -1, 0x00120034u, &out), platform::kSOk);
    EXPECT_EQ(out, 0);
    // The largest 32-bit value has to appear in the log as 4294967295; written as a signed number
    // it would be -1. The value before it, 0x00120034, is 18 * 65536 + 52 = 1179700.
    EXPECT_EQ(server->Launch(0, -1, 4294967295u, nullptr), platform::kSOk);
  }

  std::ifstream in(folder_.File("launch.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Matches 24 characters: 10 for the date, the T, 8 for the time, 4 for the point and
  // milliseconds, and the Z. The loop splits each line at that position.
  const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  const std::vector<std::string> rest = {" 10.0.0.1 0 -1 1179700", " 10.0.0.1 0 -1 4294967295"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Stops the test on a short line, where substr(24) could throw.
    ASSERT_GE(lines[i].size(), 24u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 24), time)) << lines[i];
    EXPECT_EQ(lines[i].substr(24), rest[i]);
  }
}

TEST_F(ManagerTest, LaunchFailsForAServerGoneOrAnUnwritableLog) {
  WriteServers("10.0.0.1 3 7\n");
  Make();
  // Keeps the description of the gone event past the call.
  agent::IServerDescription* gone = nullptr;
  std::mutex mutex;
  // A sink that keeps the description of a gone server. It lives on the stack and does not count
  // references, so the manager has to drop it before this test body ends; TearDown releases the
  // manager only later. That is why the test attaches another sink as its last step.
  struct Keeper final : agent::IDiscoveryEvents {
    agent::IServerDescription** slot;
    std::mutex* mutex;
    platform::HResult ZEP_COMCALL QueryInterface(const platform::Guid&, void**) override {
      return platform::kENoInterface;
    }
    platform::ComULong ZEP_COMCALL AddRef() override { return 2; }
    platform::ComULong ZEP_COMCALL Release() override { return 1; }
    platform::HResult ZEP_COMCALL OnEvent(agent::IServerDescription* server,
                                          std::int16_t code) override {
      std::lock_guard<std::mutex> lock(*mutex);
      // The found event comes first with another code and is passed over. Once the slot is filled,
      // later events leave it alone.
      if (code == agent::kServerChanged && *slot == nullptr) {
        // The event's own reference covers just the call, so keeping the pointer longer needs one
        // more, which the test gives back after the launch.
        server->AddRef();
        *slot = server;
      }
      return platform::kSOk;
    }
  } keeper;
  keeper.slot = &gone;
  keeper.mutex = &mutex;
  ASSERT_EQ(manager_->AttachSink(&keeper), platform::kSOk);
  Submit("10.0.0.1");
  WriteServers("");
  manager_->Rescan();
  manager_->WaitForDeliveries();
  ASSERT_NE(gone, nullptr);
  std::int32_t out = 9;
  // The launch fails because the server is gone, and the out value is still reset from 9 to 0.
  EXPECT_EQ(gone->Launch(0, -1, 1, &out), platform::kEFail);
  EXPECT_EQ(out, 0);
  gone->Release();
  std::ifstream log(folder_.File("launch.log"));
  EXPECT_FALSE(log.is_open()) << "a gone server writes no launch line";

  // Lists the server again, so the next launch can fail for no other reason than the log.
  WriteServers("10.0.0.1 3 7\n");
  manager_->Rescan();
  platform::testing::RecordingKernel kernel;
  // Appends are recorded but refused, which is why the launch below fails and yet leaves one
  // entry.
  kernel.RecordAppends(false);
  platform::Env replacement;
  replacement.kernel = &kernel;
  // Launch writes its line through the kernel of the current environment, so the swap makes the
  // write fail without changing the folder. The kernel and the replacement are declared earlier
  // and so outlive this scope.
  platform::ScopedEnv scoped(replacement);
  ComRef<agent::IServerDescription> server = Find("10.0.0.1");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Launch(0, -1, 1, nullptr), platform::kEFail);
  ASSERT_EQ(kernel.appends().size(), 1u);
  EXPECT_EQ(kernel.appends()[0].path, folder_.File("launch.log"));
  // The keeper goes before the fixture's manager does.
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
}

// Reserved methods still answer a call, with kENotImpl, and a null out pointer gives kEPointer
// instead of being written through.
TEST_F(ManagerTest, OutPointersAndUnusedSlotsAreRefused) {
  WriteServers("10.0.0.1 3 7\n");
  Make();
  EXPECT_EQ(manager_->Reserved5(), platform::kENotImpl);
  EXPECT_EQ(manager_->Reserved6(), platform::kENotImpl);
  EXPECT_EQ(manager_->AttachSink(nullptr), platform::kEPointer);
  ComRef<agent::IServerDescription> server = Find("10.0.0.1");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Reserved3(), platform::kENotImpl);
  EXPECT_EQ(server->GetAddress(nullptr), platform::kEPointer);
  EXPECT_EQ(server->GetStatus(nullptr), platform::kEPointer);
  EXPECT_EQ(server->GetLaunchValue(nullptr), platform::kEPointer);
}

TEST_F(ManagerTest, QueryInterfaceAnswersIUnknownAndTheOwnInterfaceOnly) {
  WriteServers("10.0.0.1 3 7\n");
  Make();
  ComRef<agent::IServerDescription> description = Find("10.0.0.1");
  ASSERT_TRUE(description);
  agent::IServerDescription* server = description.get();
  struct Case {
    const char* name;
    platform::IUnknown* object;
    platform::Guid iid;
    bool answered;
  };
  // Each object is asked for IUnknown, for its own interface and for interfaces that belong to
  // others, so an answer that ignores the iid would be caught.
  const Case cases[] = {
      {"manager IUnknown", manager_, platform::kIidIUnknown, true},
      {"manager own", manager_, agent::kIidAgentManager, true},
      {"manager sink iid", manager_, agent::kIidDiscoveryEvents, false},
      {"manager class factory", manager_, platform::kIidIClassFactory, false},
      {"manager description iid", manager_, kIidServerDescription, false},
      {"description IUnknown", server, platform::kIidIUnknown, true},
      {"description own", server, kIidServerDescription, true},
      {"description manager iid", server, agent::kIidAgentManager, false},
  };
  for (const Case& c : cases) {
    // Junk again, since a refused QueryInterface has to set the pointer to null and not leave it
    // as it was.
    void* out = reinterpret_cast<void*>(0x1);
    const platform::HResult result = c.object->QueryInterface(c.iid, &out);
    if (c.answered) {
      EXPECT_EQ(result, platform::kSOk) << c.name;
      // The pointer for either answered iid is the address of the object itself.
      EXPECT_EQ(out, static_cast<void*>(c.object)) << c.name;
      // The answer carries a reference: one more than the test's own.
      EXPECT_EQ(c.object->Release(), 1u) << c.name;
    } else {
      EXPECT_EQ(result, platform::kENoInterface) << c.name;
      EXPECT_EQ(out, nullptr) << c.name;
    }
    // This holds for refused iids too, so the missing pointer is reported ahead of the unknown
    // interface.
    EXPECT_EQ(c.object->QueryInterface(c.iid, nullptr), platform::kEPointer) << c.name;
  }
}

TEST_F(ManagerTest, SinkIsHeldWhileAttachedAndLetGoWhenReplacedOrAtTheEnd) {
  Make();
  // Declared in the body and gone before TearDown, so the manager is released by hand below while
  // this sink still exists.
  FakeSink second;
  EXPECT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  EXPECT_EQ(sink_.refs(), 1);
  EXPECT_EQ(manager_->AttachSink(&sink_), platform::kSOk);  // the same again: still one
  EXPECT_EQ(sink_.refs(), 1);
  EXPECT_EQ(manager_->AttachSink(&second), platform::kSOk);
  EXPECT_EQ(sink_.refs(), 0);
  EXPECT_EQ(second.refs(), 1);
  // Both calls return the new count. Back at 1, the release that follows is the last one and lets
  // go of the attached sink.
  EXPECT_EQ(manager_->AddRef(), 2u);
  EXPECT_EQ(manager_->Release(), 1u);
  manager_->Release();
  manager_ = nullptr;
  EXPECT_EQ(second.refs(), 0);
  EXPECT_TRUE(module_.CanUnload());
}

TEST_F(ManagerTest, AttachFailsForTheFirstAttemptsOfTheWholeModule) {
  Knobs knobs = QuietKnobs();
  // The count of attempts lives in the module and not in the manager. Attempts 0, 1 and 2 fail
  // although two of them use a new manager, and attempts 3 and 4 succeed.
  knobs.attach_failures = 3;
  struct Attempt {
    bool new_manager;  // the agent makes a new one after each failure
    platform::HResult result;
  };
  const Attempt attempts[] = {
      {false, kConnectECannotConnect}, {true, kConnectECannotConnect},
      {true, kConnectECannotConnect},  {true, platform::kSOk},
      {false, platform::kSOk},
  };
  Make(knobs);
  int number = 0;
  for (const Attempt& attempt : attempts) {
    if (attempt.new_manager) {
      // Make overwrites the member, so the old manager has to be released first or it would stay
      // counted in the module.
      manager_->Release();
      Make(knobs);
    }
    EXPECT_EQ(manager_->AttachSink(&sink_), attempt.result) << "attempt " << number;
    ++number;
  }
  EXPECT_EQ(sink_.refs(), 1) << "only the accepted hand-overs hold the sink";
  // A null sink is refused as such and does not use up a failure.
  EXPECT_EQ(module_.attach_calls.load(), 5);
  EXPECT_EQ(manager_->AttachSink(nullptr), platform::kEPointer);
  EXPECT_EQ(module_.attach_calls.load(), 5);
}

TEST_F(ManagerTest, DelayedEventsArriveNoEarlierThanTheDelay) {
  WriteServers("10.0.0.1 3 7\n");
  Knobs knobs = QuietKnobs();
  knobs.event_delay_ms = 150;
  Make(knobs);
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  // Taken before the submission, so the measured time cannot come out shorter than the delay
  // itself. There is no check for an upper bound, as a busy machine may deliver late.
  const auto start = std::chrono::steady_clock::now();
  Submit("10.0.0.1");
  ASSERT_TRUE(sink_.WaitForEvents(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(ManagerTest, ReleaseDropsEventsNotYetDelivered) {
  WriteServers("10.0.0.1 3 7\n");
  Knobs knobs = QuietKnobs();
  // The delay is 60 seconds and the limit below 30, so a release that sat out the delay would
  // clearly fail, while a slow machine still passes.
  knobs.event_delay_ms = 60000;
  Make(knobs);
  ASSERT_EQ(manager_->AttachSink(&sink_), platform::kSOk);
  Submit("10.0.0.1");
  const auto start = std::chrono::steady_clock::now();
  manager_->Release();
  manager_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "the release must not wait for the delay";
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(sink_.refs(), 0);
  EXPECT_TRUE(module_.CanUnload());
}

}  // namespace
}  // namespace zep::agentmgr::testing
