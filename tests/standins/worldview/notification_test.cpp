// Window notifications of created objects, and the fault knobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "platform/testing/case_label.h"
#include "tests/standins/worldview/engine_fixture.h"

namespace zep::worldview::testing {
namespace {

using platform::testing::PrintTo;

// Exercises window notifications and the knobs that make the engine refuse or delay calls. The
// notification tests register a window, create objects, then decode and release the handle that
// each post carries. A second engine on the same folder creates objects that the first has to
// notice by itself, so those tests wait with a time limit. The knob tests give settings by direct
// call, as text, in the knobs file or in an environment variable, and check which later calls are
// affected. Most of them also check that the effect ends when it should.
constexpr platform::WindowHandle kWindow = 0x4242;
constexpr std::uint32_t kMessage = platform::kWmUser;

class NotificationTest : public EngineFixture {
 protected:
  // Copies both names out even when a failure is expected, so a test can check what a refused
  // decode leaves behind. A wrong result code ends only this helper, not the calling test, and
  // leaves the caller's strings as they were.
  void Decode(platform::LParam handle, std::string* repository, Uuid* uuid, std::string* cls,
              Result expected = wv::kOk) {
    char repository32[32];
    char class32[32];
    // Filling the buffers with 'x' proves that the engine writes and terminates both names itself.
    // Leftover stack bytes could otherwise pass for an empty string.
    std::memset(repository32, 'x', sizeof repository32);
    std::memset(class32, 'x', sizeof class32);
    ASSERT_EQ(engine_->DecodeNotification(app_, handle, repository32, uuid->data(), class32),
              expected);
    *repository = repository32;
    *cls = class32;
  }
};

// Follows one notification from the post through decoding to release. Once it is released, the
// same handle value must be refused by both calls.
TEST_F(NotificationTest, CreationPostsKindTwoWithAHandleThatDecodes) {
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  Uuid uuid = CreateWithUuid("Windows_NT_Server", {});
  auto posted = host_.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].window, kWindow);
  EXPECT_EQ(posted[0].message, kMessage);
  EXPECT_EQ(posted[0].wparam, 2u);
  EXPECT_NE(posted[0].lparam, 0);
  std::string repository, cls;
  Uuid decoded{};
  Decode(posted[0].lparam, &repository, &decoded, &cls);
  EXPECT_EQ(repository, kDefaultRepositoryName);
  EXPECT_EQ(decoded, uuid);
  EXPECT_EQ(cls, "Windows_NT_Server");

  // Release sets the variable it is given to 0. Working on a copy keeps the old value in posted[0]
  // for the second release and the late decode below.
  platform::LParam handle = posted[0].lparam;
  EXPECT_EQ(engine_->ReleaseNotification(app_, &handle), wv::kOk);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(engine_->OutstandingNotifications(), 0u);
  // Released twice, through another copy of the handle: harmless, and said so.
  platform::LParam copy = posted[0].lparam;
  EXPECT_NE(engine_->ReleaseNotification(app_, &copy), wv::kOk);
  EXPECT_NE(engine_->DecodeNotification(app_, posted[0].lparam, nullptr, nullptr, nullptr),
            wv::kOk);
}

// A registration belongs to the repository, not to the application that made it. A creation by
// another application in the same repository is posted, while one in a different repository is
// not.
TEST_F(NotificationTest, EveryApplicationsCreationsReachTheWindowOfThatRepositoryOnly) {
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  Handle other_app = 0, same_repo = 0, other_repo = 0;
  ASSERT_EQ(engine_->RegisterApplication("SOMEONE_ELSE", &other_app, 0), wv::kOk);
  // The lower-case spelling has to lead to the repository the fixture opened, or the creation
  // through same_repo would not be posted.
  ASSERT_EQ(engine_->OpenRepository(other_app, "tngrep", &same_repo), wv::kOk);
  // Changed before PrepareDefault, so that this call works on OTHERREP and the open after it finds
  // that repository.
  host_.default_name = "OTHERREP";
  ASSERT_EQ(engine_->PrepareDefault(other_app, 1), wv::kOk);
  ASSERT_EQ(engine_->OpenRepository(other_app, "OTHERREP", &other_repo), wv::kOk);

  ASSERT_EQ(Create("Host", {{"uuid", Value::FromUuid(MakeUuid(1))}}, same_repo), wv::kOk);
  ASSERT_EQ(Create("Host", {{"uuid", Value::FromUuid(MakeUuid(2))}}, other_repo), wv::kOk);
  ASSERT_EQ(host_.posted().size(), 1u);
  std::string repository, cls;
  Uuid decoded{};
  Decode(host_.posted()[0].lparam, &repository, &decoded, &cls);
  EXPECT_EQ(decoded, MakeUuid(1));
}

// Two handles on one repository hold separate registrations. The first creation posts twice, the
// second only through the remaining handle, which makes 3, and the third not at all. Closing a
// handle must drop its registration without a StopNotify before it.
TEST_F(NotificationTest, NoPostsAfterStopNotifyOrClose) {
  Handle second = 0;
  ASSERT_EQ(engine_->OpenRepository(app_, kDefaultRepositoryName, &second), wv::kOk);
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  ASSERT_EQ(engine_->NotifyWindow(second, kWindow + 1, kMessage), wv::kOk);
  CreateWithUuid("Host", {});
  EXPECT_EQ(host_.posted().size(), 2u);
  ASSERT_EQ(engine_->StopNotify(repo_), wv::kOk);
  CreateWithUuid("Host", {});
  EXPECT_EQ(host_.posted().size(), 3u);
  ASSERT_EQ(engine_->CloseRepository(&second), wv::kOk);
  CreateWithUuid("Host", {});
  EXPECT_EQ(host_.posted().size(), 3u);
}

// The second call for the same window replaces the message instead of adding a registration, so
// one creation gives one post with the newer message. Window 0 is refused.
TEST_F(NotificationTest, RegisteringTheSameWindowTwiceKeepsOneRegistration) {
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage + 1), wv::kOk);
  CreateWithUuid("Host", {});
  ASSERT_EQ(host_.posted().size(), 1u);
  EXPECT_EQ(host_.posted()[0].message, kMessage + 1);
  EXPECT_EQ(engine_->NotifyWindow(repo_, 0, kMessage), kInvalidArgument);
}

// When the host answers false, no window will ever receive the handle and release it, so the
// engine has to drop it itself.
TEST_F(NotificationTest, AFailedPostFreesItsHandle) {
  host_.on_post = [](const FakeHost::Posted&) { return false; };
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  CreateWithUuid("Host", {});
  EXPECT_EQ(engine_->OutstandingNotifications(), 0u);
}

// A name of 31 characters and its NUL just fill the 32-byte buffer. The longer name can still be
// created and posted, and only the decode refuses it. Both strings then come back empty, even the
// repository name, which would have fitted.
TEST_F(NotificationTest, AClassNameBeyondThirtyOneCharactersFailsTheDecode) {
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  CreateWithUuid("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", {});   // 31: fits
  CreateWithUuid("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", {});  // 32
  auto posted = host_.posted();
  ASSERT_EQ(posted.size(), 2u);
  std::string repository, cls;
  Uuid decoded{};
  Decode(posted[0].lparam, &repository, &decoded, &cls);
  EXPECT_EQ(cls, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
  Decode(posted[1].lparam, &repository, &decoded, &cls, kNameTooLong);
  EXPECT_EQ(repository, "");
  EXPECT_EQ(cls, "");
}

TEST_F(NotificationTest, TheWindowMayCallBackIntoTheLibraryWhileThePostRuns) {
  // A post delivered at once (as a window on the creating thread may see it) decodes,
  // queries and releases from inside Post: the engine must hold no lock there.
  int handled = 0;
  // This callback takes the place of the recording, so the handled counter is the only proof that
  // the post came. The query inside it also shows that an object can already be found when its
  // notification goes out.
  host_.on_post = [&](const FakeHost::Posted& p) {
    std::string repository, cls;
    Uuid uuid{};
    Decode(p.lparam, &repository, &uuid, &cls);
    EXPECT_EQ(Count(cls.c_str(), {{"uuid", Value::FromUuid(uuid)}}), 1);
    platform::LParam handle = p.lparam;
    EXPECT_EQ(engine_->ReleaseNotification(app_, &handle), wv::kOk);
    ++handled;
    return true;
  };
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  CreateWithUuid("Host", {});
  EXPECT_EQ(handled, 1);
}

// Adding 1000 gives an application handle that was never registered here. The refused release must
// leave the notification in place, so one is still outstanding at the end.
TEST_F(NotificationTest, DecodeAndReleaseNeedARegisteredApplication) {
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  CreateWithUuid("Host", {});
  platform::LParam handle = host_.posted()[0].lparam;
  char r[32], c[32];
  Uuid u{};
  EXPECT_EQ(engine_->DecodeNotification(app_ + 1000, handle, r, u.data(), c), kInvalidHandle);
  EXPECT_EQ(engine_->ReleaseNotification(app_ + 1000, &handle), kInvalidHandle);
  EXPECT_EQ(engine_->OutstandingNotifications(), 1u);
}

// Another engine on the same folder stands for another process.
class OtherProcessTest : public NotificationTest {
 protected:
  // The base SetUp has to run first. It chooses the folder and prepares the default repository,
  // which the second engine opens without preparing it.
  void SetUp() override {
    NotificationTest::SetUp();
    other_host_.folder = host_.folder;
    other_ = std::make_unique<Engine>(&other_host_);
    ASSERT_EQ(other_->RegisterApplication("WVREPO", &other_app_, 0), wv::kOk);
    ASSERT_EQ(other_->OpenRepository(other_app_, "TNGREP", &other_repo_), wv::kOk);
  }
  // The list is built in other_, the engine that receives its handle. The caller picks the number,
  // and the tests use numbers from 10 up to stay clear of the fixture's own counter, which starts
  // at 1.
  Result CreateThere(std::uint32_t n) {
    Handle values = 0;
    Uuid u = MakeUuid(n);
    other_->ValuesCreate(&values, 1);
    other_->ValuesAdd(values, "uuid", wv::kTypeUuid, 16, u.data(), 0);
    Result r = other_->CreateObject(other_repo_, "Windows_NT_Server", values);
    other_->ValuesFree(&values);
    return r;
  }
  // The uuids of the notifications posted here, once n have come (or a few seconds).
  std::vector<Uuid> Notified(std::size_t n) {
    // Waits at most 500 times 10 ms, about 5 seconds. Running out of time is no failure here: the
    // caller gets what has arrived, which may be fewer or more than n, and compares it.
    for (int i = 0; i < 500 && host_.posted().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<Uuid> out;
    // Nothing is released, so a second call decodes the same handles again and returns the earlier
    // uuids along with any new ones.
    for (const auto& p : host_.posted()) {
      std::string repository, cls;
      Uuid uuid{};
      Decode(p.lparam, &repository, &uuid, &cls);
      out.push_back(uuid);
    }
    return out;
  }

  FakeHost other_host_;
  std::unique_ptr<Engine> other_;
  Handle other_app_ = 0, other_repo_ = 0;
};

// Registering the window sets the starting point, so 101 stays silent while 102 and 103 are
// reported. The object made by this engine is posted at creation and must not be reported again
// when the engine looks for changes made elsewhere.
TEST_F(OtherProcessTest, CreationsThereAreNotifiedHereOnceAWindowListens) {
  ASSERT_EQ(CreateThere(101), wv::kOk);  // before any window: not notified
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  ASSERT_EQ(CreateThere(102), wv::kOk);
  Uuid here = CreateWithUuid("Host", {});  // made here: notified at once, and only once
  ASSERT_EQ(CreateThere(103), wv::kOk);
  auto notified = Notified(3);
  std::this_thread::sleep_for(3 * kWatchInterval);  // room for a wrong extra one
  notified = Notified(3);
  // The set below would hide a uuid that was notified twice, so the number of posts is checked
  // separately. The set leaves the order open.
  EXPECT_EQ(notified.size(), 3u);
  EXPECT_EQ(std::set<Uuid>(notified.begin(), notified.end()),
            (std::set<Uuid>{here, MakeUuid(102), MakeUuid(103)}));
}

// Object 10 is older than the window and must not appear as new because the other engine compacted
// the store in between. Objects 11 and 12 lie on either side of the compaction, and both have to
// arrive.
TEST_F(OtherProcessTest, ACompactionThereStillShowsOnlyTheNewObjects) {
  ASSERT_EQ(CreateThere(10), wv::kOk);
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  ASSERT_EQ(CreateThere(11), wv::kOk);
  std::string detail;
  ASSERT_EQ(other_->StoreOf(other_repo_)->Compact(&detail), wv::kOk);
  ASSERT_EQ(CreateThere(12), wv::kOk);
  auto notified = Notified(2);
  EXPECT_EQ(std::set<Uuid>(notified.begin(), notified.end()),
            (std::set<Uuid>{MakeUuid(11), MakeUuid(12)}));
}

// Object 20 is created while no window is registered, and the later registration must not bring it
// up. Only 21 may arrive.
TEST_F(OtherProcessTest, NothingIsNotifiedAfterTheWindowStopped) {
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  ASSERT_EQ(engine_->StopNotify(repo_), wv::kOk);
  ASSERT_EQ(CreateThere(20), wv::kOk);
  // A window registered later starts from the file as it is then.
  ASSERT_EQ(engine_->NotifyWindow(repo_, kWindow, kMessage), wv::kOk);
  ASSERT_EQ(CreateThere(21), wv::kOk);
  Notified(1);
  // The wait above ends with the first post. These three further intervals give a wrongly reported
  // 20 time to show up before the exact comparison.
  std::this_thread::sleep_for(3 * kWatchInterval);
  EXPECT_EQ(Notified(1), (std::vector<Uuid>{MakeUuid(21)}));
}

// --- knobs ---------------------------------------------------------------------------

struct BusyCase {
  Result code;
  // The number of queries in a row to refuse. With 0 the loop does not run and the first query
  // must succeed.
  int next;
};

// GoogleTest uses this to show a failing parameter, which would otherwise appear as raw bytes.
void PrintTo(const BusyCase& c, std::ostream* out) {
  *out << "Next" << c.next << "Answer" << c.code;
}

class BusyNext : public EngineFixture, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyNext, AnswersBusyToTheNextQueriesOnly) {
  // Each refused query uses up one of the count. It must leave the result handle at 0, so only the
  // successful query after the loop has a list to free.
  engine_->knobs().SetBusyNext(GetParam().next, GetParam().code);
  for (int i = 0; i < GetParam().next; ++i) {
    Query q = Run("Host", {});
    EXPECT_EQ(q.result, GetParam().code);
    EXPECT_EQ(q.list, 0u);
  }
  Query q = Run("Host", {});
  EXPECT_EQ(q.result, wv::kOk);
  engine_->FreeResult(&q.list);
}

INSTANTIATE_TEST_SUITE_P(Codes, BusyNext,
                         ::testing::Values(BusyCase{wv::kBusy, 3}, BusyCase{wv::kBusyAlt, 1},
                                           BusyCase{wv::kBusy, 0}));

// Records one flag for each query, true for either busy code, so that two runs can be compared
// query by query.
std::vector<bool> BusyPattern(Engine& engine, Handle repo, int queries) {
  std::vector<bool> pattern;
  for (int i = 0; i < queries; ++i) {
    Handle result = 0;
    Result r = engine.QueryObjects(repo, "Host", 0, nullptr, 0, &result, nullptr, 0, nullptr);
    pattern.push_back(wv::IsBusy(r));
    if (result) engine.FreeResult(&result);
  }
  return pattern;
}

// A quarter of 400 queries is 100. The accepted range of 61 to 139 lies more than four standard
// deviations to either side, as one is about 8.7. The seed decides the sequence, so a working
// engine gives the same result on each run.
TEST_F(EngineFixture, BusyFractionIsSeededAndRoughlyThatShare) {
  engine_->knobs().SetBusyFraction(0.25, 7);
  auto first = BusyPattern(*engine_, repo_, 400);
  // Setting the same fraction and seed again restarts the sequence. Without this call the second
  // run would continue where the first one stopped.
  engine_->knobs().SetBusyFraction(0.25, 7);
  auto second = BusyPattern(*engine_, repo_, 400);
  EXPECT_EQ(first, second);
  auto busy = std::count(first.begin(), first.end(), true);
  EXPECT_GT(busy, 60);
  EXPECT_LT(busy, 140);
  engine_->knobs().SetBusyFraction(0.25, 8);
  EXPECT_NE(BusyPattern(*engine_, repo_, 400), first);
}

// The count of 2 covers the first two calls, and the third succeeds with the same uuid. Finding
// one object afterwards shows that the refused calls stored nothing.
TEST_F(EngineFixture, FailedOperationAnswersItsCodeForTheGivenCalls) {
  engine_->knobs().FailOperation("create_object", 29, 2);
  EXPECT_EQ(Create("Host", {{"uuid", Value::FromUuid(MakeUuid(1))}}), 29);
  EXPECT_EQ(Create("Host", {{"uuid", Value::FromUuid(MakeUuid(1))}}), 29);
  EXPECT_EQ(Create("Host", {{"uuid", Value::FromUuid(MakeUuid(1))}}), wv::kOk);
  EXPECT_EQ(Count("Host", {}), 1);
  // With no count given, the failure does not wear off, as the three refusals show.
  engine_->knobs().FailOperation("delete_objects", 5);
  for (int i = 0; i < 3; ++i) {
    // Starting from -1 shows that the refused call itself sets the count to 0.
    std::int32_t count = -1;
    EXPECT_EQ(engine_->DeleteObjects(repo_, "Host", 0, &count), 5);
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(Count("Host", {}), 1);
}

struct KnobTextCase {
  const char* label;
  const char* text;
  bool ok;
};

class KnobText : public ::testing::TestWithParam<KnobTextCase> {};

// Accepted text must leave no problem behind, while refused text must give exactly one, starting
// with the source name and line number.
TEST_P(KnobText, AcceptsTheDocumentedSettingsOnly) {
  Knobs knobs;
  std::vector<std::string> problems;
  EXPECT_EQ(knobs.Apply(GetParam().text, "knobs.txt", &problems), GetParam().ok);
  if (GetParam().ok) {
    // GoogleTest evaluates the streamed part only when the check fails, so problems[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(problems.empty()) << problems[0];
  } else {
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("knobs.txt:1: ", 0), 0u) << problems[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, KnobText,
    ::testing::Values(
        KnobTextCase{"BusyNext", "busy_next = 3", true},
        KnobTextCase{"NameBlankValue", "busy_next 3", true},
        KnobTextCase{"SeveralOnOneLine", "busy_fraction=0.5; busy_seed=9; busy_code=12", true},
        KnobTextCase{"FailWithCountAndComment", "fail = query_objects:12:1  # once", true},
        KnobTextCase{"FailWithoutEquals", "fail query_objects:12", true},
        KnobTextCase{"SeveralLinesAndClear",
                     "sync = off\ncompact_after = 100\nrow_result = 14\nclear", true},
        KnobTextCase{"Empty", "", true}, KnobTextCase{"Delay", "delay = update_objects:3000", true},
        KnobTextCase{"DelayOfAnUnknownOperation", "delay = no_such_operation:5", false},
        KnobTextCase{"DelayWithoutTime", "delay = update_objects", false},
        KnobTextCase{"DelayTooLong", "delay = update_objects:600001", false},
        KnobTextCase{"BusyCodeThatIsNoBusyCode", "busy_code = 13", false},
        KnobTextCase{"FractionAboveOne", "busy_fraction = 1.5", false},
        KnobTextCase{"FractionNotANumber", "busy_fraction = nan", false},
        KnobTextCase{"FailOfAnUnknownOperation", "fail = no_such_operation:5", false},
        KnobTextCase{"FailWithCodeZero", "fail = create_object:0", false},
        KnobTextCase{"FailWithoutACode", "fail = create_object", false},
        KnobTextCase{"RowResultNotAFailureCode", "row_result = 3", false},
        KnobTextCase{"UnknownSetting", "mystery = 1", false},
        KnobTextCase{"SettingWithoutAValue", "busy_next", false},
        KnobTextCase{"EqualsWithoutAValue", "busy_next =", false},
        KnobTextCase{"NameRunIntoPunctuation", "busy_next:3", false}));

// The first Apply sets values that could be lost. The second gives seven bad lines, each of which
// must be reported under its own number and change nothing.
TEST(EngineKnobs, ARefusedValueLeavesTheKnobsAsTheyWere) {
  Knobs knobs;
  std::vector<std::string> problems;
  ASSERT_TRUE(
      knobs.Apply("busy_code = 12\nrow_result = 14\ncompact_after = 100", "set", &problems));
  EXPECT_FALSE(
      knobs.Apply("busy_fraction = 2\nrow_result = 7\nbusy_code = 5\n"
                  "compact_after = -1\nbusy_next = -3\nfail = create_object:0\n"
                  "fail = create_object:29:0\n",
                  "knobs.txt", &problems));
  ASSERT_EQ(problems.size(), 7u);
  for (std::size_t i = 0; i < problems.size(); ++i)
    EXPECT_EQ(problems[i].rfind("knobs.txt:" + std::to_string(i + 1) + ": ", 0), 0u) << problems[i];
  EXPECT_EQ(knobs.row_result(), wv::kRowAlt);
  EXPECT_EQ(knobs.compact_after(), 100);
  EXPECT_FALSE(knobs.Failure("create_object").has_value());
  // Fifty queries without a busy answer show that neither the refused fraction nor the refused
  // busy_next has taken effect.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(knobs.QueryBusy().has_value()) << "query " << i;
  ASSERT_TRUE(knobs.Apply("busy_next 1", "set", &problems));
  EXPECT_EQ(knobs.QueryBusy(), wv::kBusyAlt);  // the code stayed 12
}

// A time of 0 removes the delay instead of storing a wait of no length, so Delay answers with no
// value. The clear setting does the same. The test only asks for the delay and does not wait for
// it.
TEST(EngineKnobs, ADelayHoldsItsOperationOnlyUntilItIsRemoved) {
  Knobs knobs;
  std::vector<std::string> problems;
  ASSERT_TRUE(knobs.Apply("delay = update_objects:250", "set", &problems));
  EXPECT_EQ(knobs.Delay("update_objects"), std::chrono::milliseconds(250));
  EXPECT_FALSE(knobs.Delay("query_objects").has_value());
  ASSERT_TRUE(knobs.Apply("delay = update_objects:0", "set", &problems));
  EXPECT_FALSE(knobs.Delay("update_objects").has_value());
  ASSERT_TRUE(knobs.Apply("delay = update_objects:5\nclear", "set", &problems));
  EXPECT_FALSE(knobs.Delay("update_objects").has_value());
}

TEST_F(EngineFixture, EachBadLineOfTheKnobsFileIsReportedWithFileAndLineAndTheRestApplies) {
  std::string path = host_.folder + "/" + kKnobsFileName;
  {
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before the next query looks at it.
    std::ofstream(path) << "# knobs\nbusy_next 2\nbusy_fraction = 2\nbusy_code 12\nwhat is this\n";
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Run("Host", {}).result, wv::kBusyAlt);
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Run("Host", {}).result, wv::kBusyAlt);
  Query q = Run("Host", {});
  EXPECT_EQ(q.result, wv::kOk);
  engine_->FreeResult(&q.list);
  EXPECT_NE(reported.find(path + ":3: busy_fraction = 2: bad value"), std::string::npos)
      << reported;
  EXPECT_NE(reported.find(path + ":5: what is this: "), std::string::npos) << reported;
  EXPECT_EQ(reported.find(":2:"), std::string::npos) << reported;
}

// The changed file is picked up by the next call because SetUp sets the poll interval to zero. The
// first text has 29 bytes and the second 26, which gives the difference in size the test needs.
TEST_F(EngineFixture, KnobsFileAppliesWhenItChanges) {
  std::string path = host_.folder + "/" + kKnobsFileName;
  { std::ofstream(path) << "busy_next = 2\nbusy_code = 12\n"; }
  EXPECT_EQ(Run("Host", {}).result, wv::kBusyAlt);
  EXPECT_EQ(Run("Host", {}).result, wv::kBusyAlt);
  Query q = Run("Host", {});
  EXPECT_EQ(q.result, wv::kOk);
  engine_->FreeResult(&q.list);
  {
    // A different size makes the change visible even within one time-stamp tick.
    std::ofstream(path) << "fail = query_objects:77:1\n";
  }
  // The count of 1 in the new text makes the failure answer just this query, and the one after it
  // succeeds.
  EXPECT_EQ(Run("Host", {}).result, 77);
  q = Run("Host", {});
  EXPECT_EQ(q.result, wv::kOk);
  engine_->FreeResult(&q.list);
}

TEST(EngineKnobs, EnvironmentVariableAppliesAtStart) {
  platform::testing::TempFolder temp;
  FakeHost host;
  host.folder = temp.path();
  ::setenv(kKnobsVariable, "busy_next=1;busy_code=61", 1);
  // The variable is read while the engine is constructed, so it must be set before this line and
  // can be removed right after it. Removing it keeps the setting away from engines that later
  // tests create in the same process.
  Engine engine(&host);
  ::unsetenv(kKnobsVariable);
  Handle app = 0, repo = 0, result = 0;
  ASSERT_EQ(engine.RegisterApplication("T", &app, 0), wv::kOk);
  ASSERT_EQ(engine.PrepareDefault(app, 1), wv::kOk);
  ASSERT_EQ(engine.OpenRepository(app, kDefaultRepositoryName, &repo), wv::kOk);
  // Registering, preparing and opening do not use up busy_next. The one busy answer is still there
  // for this first query.
  EXPECT_EQ(engine.QueryObjects(repo, "Host", 0, nullptr, 0, &result, nullptr, 0, nullptr),
            wv::kBusy);
  EXPECT_EQ(engine.QueryObjects(repo, "Host", 0, nullptr, 0, &result, nullptr, 0, nullptr),
            wv::kOk);
  engine.FreeResult(&result);
}

}  // namespace
}  // namespace zep::worldview::testing
