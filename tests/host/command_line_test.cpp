#include "host/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/registrar.h"
#include "host/registration.h"
#include "host/run_failure.h"
#include "host/service_host.h"
#include "tests/host/case_label.h"
#include "tests/host/host_world.h"
#include "tests/host/registry_view.h"

namespace zep::host {
namespace {

using testing::PrintTo;

using platform::kHkeyClassesRoot;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::KeyExists;
using testing::kServiceName;
using testing::TextValue;

// Both keys lie below kHkeyClassesRoot. The AppID value of the second names the first, where
// LocalService and ServiceParameters are kept.
const std::string kAppIdPath = std::string("AppID\\") + kAppIdText;
const std::string kExePath = "AppID\\ZEPTNGAgent.EXE";

// The states build on each other: kLocalServer has the two keys, and kService adds LocalService,
// ServiceParameters and the service entry. As an expectation the state covers only the keys and
// LocalService, because the other two can differ from it.
enum class Registration { kNone, kLocalServer, kService };

class CommandLineTest : public testing::HostWorld {
 protected:
  CommandLineTest() {
    // A run of the host ends from inside its loop: by a stop control under the control
    // manager, by the host's own stop request as a plain process.
    probe.set_action([this] {
      // The mode is read when the probe runs, after HostMain has decided it, and not when the
      // fixture is built.
      if (theHost.as_service)
        scm.SendControl(platform::kServiceControlStop);
      else
        RequestHostStop();
    });
  }

  // The exit code; what the run wrote to standard output is kept in `output`.
  int Run(const std::string& arguments) {
    // The arguments are joined to the path as they are, so they bring their own leading blank, as
    // in " -Service". An empty string means a start without arguments.
    kernel.set_command_line(std::string(kModulePath) + arguments);
    ::testing::internal::CaptureStdout();
    // Guards against a run that does not come back from its loop; Stop answers true when the
    // watchdog had to step in.
    testing::Watchdog watchdog;
    const int code = HostMain(0);
    EXPECT_FALSE(watchdog.Stop()) << "the run did not end by itself";
    output = ::testing::internal::GetCapturedStdout();
    return code;
  }

  // Builds the state directly and not through HostMain, so a mistake in one option cannot spoil
  // the starting point of a test for another.
  void Arrange(Registration state) {
    if (state == Registration::kNone) return;
    std::string script;
    ASSERT_TRUE(resources.LoadData(0, "REGISTRY", 100, &script));
    // Applies the program's own registry script from its resources, with MODULE replaced by the
    // test's path, so the arranged keys follow that script.
    ASSERT_EQ(ApplyRegistryScript(script, {{"MODULE", kModulePath}}, true), 0u);
    if (state == Registration::kLocalServer) return;
    testing::SetTextValue(kHkeyClassesRoot, kAppIdPath, "LocalService", "ZEPTNGAgent");
    testing::SetTextValue(kHkeyClassesRoot, kAppIdPath, "ServiceParameters", "-Service");
    // These are the values that ServiceEntryIsMadeAsTheProgramNeedsIt expects from a real "
    // -Service" run; keep the two in step.
    scm.Install(kServiceName, {kServiceName, std::string("\"") + kModulePath + "\"", 0x110, 2, 1});
  }

  // Takes the parameters and the service entry apart from the state, because they can outlast it.
  // After " -RegServer" from the service state, LocalService is gone but ServiceParameters is
  // still "-Service".
  void ExpectRegistration(Registration values, bool service_parameters, bool installed) {
    if (values == Registration::kNone) {
      EXPECT_FALSE(KeyExists(kHkeyClassesRoot, kAppIdPath));
      EXPECT_FALSE(KeyExists(kHkeyClassesRoot, kExePath));
    } else {
      EXPECT_EQ(TextValue(kHkeyClassesRoot, kAppIdPath, ""), "ZEPTNGAgent");
      EXPECT_EQ(TextValue(kHkeyClassesRoot, kExePath, "AppID"), kAppIdText);
    }
    // Checked in every state: for kNone the value has to be absent along with its key, for
    // kLocalServer it has to be absent from a key that exists.
    EXPECT_EQ(TextValue(kHkeyClassesRoot, kAppIdPath, "LocalService"),
              values == Registration::kService ? std::optional<std::string>("ZEPTNGAgent")
                                               : std::nullopt);
    EXPECT_EQ(TextValue(kHkeyClassesRoot, kAppIdPath, "ServiceParameters"),
              service_parameters ? std::optional<std::string>("-Service") : std::nullopt);
    EXPECT_EQ(scm.IsInstalled(kServiceName), installed);
  }

  std::string output;

  // Gives the texts in the order shown and checks on the way that each box has the service name as
  // its caption and just an OK button.
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& box : windows.message_boxes()) {
      EXPECT_EQ(box.caption, kServiceName);
      EXPECT_EQ(box.type, platform::kMbOk);
      texts.push_back(box.text);
    }
    return texts;
  }
};

// One text for the scanner; an empty `rests` means that the first call already answers null.
struct OptionScanCase {
  const char* label;
  const char* text;
  std::vector<std::string> rests;  // what follows each delimiter, in order
};

class FindNextOptionTest : public ::testing::TestWithParam<OptionScanCase> {};

TEST_P(FindNextOptionTest, YieldsTheRestBehindEachDelimiter) {
  std::vector<std::string> rests;
  // Each answer is the start of the next scan. In "a -b /c" the first call stops at the dash and
  // gives "b /c", the second stops at the slash and gives "c", and the third gives null.
  for (const char* rest = FindNextOption(GetParam().text, kOptionDelimiters); rest != nullptr;
       rest = FindNextOption(rest, kOptionDelimiters))
    rests.push_back(rest);
  EXPECT_THAT(rests, ElementsAreArray(GetParam().rests));
}

// A delimiter at the very end gives an empty rest and not null, and "--x" yields twice because the
// second dash is a delimiter too. Quotes do not protect: the dash inside the quoted path counts,
// and the backslashes do not.
INSTANTIATE_TEST_SUITE_P(
    Scans, FindNextOptionTest,
    ::testing::Values(OptionScanCase{"Null", nullptr, {}}, OptionScanCase{"Empty", "", {}},
                      OptionScanCase{"NoDelimiter", "zeptngagent.exe", {}},
                      OptionScanCase{"BothDelimiters", "a -b /c", {"b /c", "c"}},
                      OptionScanCase{"DelimiterAtTheEnd", "a-", {""}},
                      OptionScanCase{"Adjacent", "--x", {"-x", "x"}},
                      OptionScanCase{"QuotedPath",
                                     "\"C:\\x-y\\a.exe\" /Service",
                                     {"y\\a.exe\" /Service", "Service"}}),
    [](const ::testing::TestParamInfo<OptionScanCase>& info) {
      return std::string(info.param.label);
    });

// One command line with the state before it and the results after it. `arrange` may be null;
// otherwise it scripts a failure or replaces a callback once the state is in place.
struct LineCase {
  const char* label;
  std::string arguments;  // what follows the program path
  Registration before;
  std::function<void(CommandLineTest&)> arrange;
  int exit_code;
  // Afterwards: the AppID values, "ServiceParameters", the service entry.
  Registration after;
  bool service_parameters_after;
  bool installed_after;
  // Zero for a line whose option is carried out without starting the host.
  int runs;  // host runs (agent creations)
  // The flag of each schema removal in order: 1 when " -Uninstall" asks for it, 0 when " -Config"
  // does. Rows without removals or boxes leave these two lists out.
  std::vector<int> schema_removals = {};
  std::vector<std::string> boxes = {};
};

class CommandLineCaseTest : public CommandLineTest,
                            public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommandLineCaseTest, ActsOnTheLastOptionOnly) {
  const LineCase& c = GetParam();
  Arrange(c.before);
  if (c.arrange) c.arrange(*this);
  // A box waits for a person: no handle may be held while it is shown.
  std::vector<int> handles_at_boxes;
  windows.set_on_message_box([&](const auto&) { handles_at_boxes.push_back(scm.open_handles()); });
  EXPECT_EQ(Run(c.arguments), c.exit_code);
  EXPECT_THAT(handles_at_boxes, ::testing::Each(0));
  ExpectRegistration(c.after, c.service_parameters_after, c.installed_after);
  EXPECT_EQ(agent_creations, c.runs);
  // A run goes to the control manager exactly when "LocalService" was there; a plain
  // run writes to standard output instead of reporting.
  const bool under_scm = c.runs > 0 && c.before == Registration::kService;
  EXPECT_EQ(scm.dispatched_service(), under_scm ? kServiceName : "");
  EXPECT_EQ(!scm.statuses().empty(), under_scm);
  EXPECT_EQ(output, c.runs > 0 && !under_scm ? "Service started\nService stopped\n" : "");
  EXPECT_THAT(schema_removals, ElementsAreArray(c.schema_removals));
  EXPECT_THAT(BoxTexts(), ElementsAreArray(c.boxes));
  EXPECT_EQ(scm.open_handles(), 0);
  EXPECT_EQ(registry.open_handles(), 0u);
}

const auto kNone = Registration::kNone;
const auto kLocal = Registration::kLocalServer;
const auto kService = Registration::kService;

// Only the text behind the last delimiter is compared, and as a whole. With " -Service -RegServer"
// that is "RegServer", so no service is made. With " -Service now" it is "Service now", which
// matches no option, and the line acts as a plain start: on a machine without registration it ends
// with 2.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineCaseTest,
    ::testing::Values(
        LineCase{"RegServerInLowerCaseBehindSlash", " /regserver", kNone, nullptr, 0, kLocal, false,
                 false, 0},
        // A trailing blank matches no option: the host decides its mode and runs.
        LineCase{"TrailingBlankRunsTheHost", " /regserver ", kLocal, nullptr, 0, kLocal, false,
                 false, 1},
        LineCase{"DashInsideThePathIsPassedOver", " -Service", kNone, nullptr, 0, kService, true,
                 true, 0},
        LineCase{"LastOptionWins", " -Service -RegServer", kNone, nullptr, 0, kLocal, false, false,
                 0},
        LineCase{"NeverRegisteredEndsWithTheOpenError", "", kNone, nullptr, 2, kNone, false, false,
                 0},
        LineCase{"FurtherArgumentHidesTheOption", " -Service now", kNone, nullptr, 2, kNone, false,
                 false, 0},
        LineCase{"PlainProcessWithoutLocalService", "", kLocal, nullptr, 0, kLocal, false, false,
                 1},
        LineCase{"UnderTheControlManagerWithLocalService", "", kService, nullptr, 0, kService, true,
                 true, 1},
        // A local-server registration drops the service but keeps its parameters.
        LineCase{"RegServerFromServiceState", " -RegServer", kService, nullptr, 0, kLocal, true,
                 false, 0},
        LineCase{"ServiceFromLocalServerState", " /SERVICE", kLocal, nullptr, 0, kService, true,
                 true, 0},
        LineCase{"UnregServerRemovesEverything", " -UnregServer", kService, nullptr, 0, kNone,
                 false, false, 0},
        LineCase{"UnregServerWithNothingInstalledIsSilent", " -UnregServer", kNone, nullptr, 0,
                 kNone, false, false, 0},
        LineCase{"UninstallWithNothingInstalled",
                 " -Uninstall",
                 kNone,
                 nullptr,
                 0,
                 kNone,
                 false,
                 false,
                 0,
                 {1}},
        // Uninstall only stops the service and removes the schema.
        LineCase{"UninstallKeepsTheRegistration",
                 " /uninstall",
                 kService,
                 nullptr,
                 0,
                 kService,
                 true,
                 true,
                 0,
                 {1}},
        LineCase{"UninstallWhenTheSchemaRemovalFails",
                 " -Uninstall",
                 kNone,
                 [](CommandLineTest& t) {
                   // The replacement still records its flag, so the row can see that the removal
                   // was tried. Its false answer changes neither the exit code nor the
                   // registration.
                   theHost.remove_schema = [&t](int flag) {
                     t.schema_removals.push_back(flag);
                     return false;
                   };
                 },
                 0,
                 kNone,
                 false,
                 false,
                 0,
                 {1}},
        LineCase{"ConfigRegistersAgainAsService",
                 " -Config",
                 kService,
                 nullptr,
                 0,
                 kService,
                 true,
                 true,
                 0,
                 {0}},
        LineCase{"ConfigOnANeverRegisteredMachine",
                 " -config",
                 kNone,
                 nullptr,
                 0,
                 kService,
                 true,
                 true,
                 0,
                 {0}},
        // The service entry could not be made: the box, and a code an installer sees.
        LineCase{"ServiceEntryThatCannotBeCreated",
                 " -Service",
                 kNone,
                 [](CommandLineTest& t) { t.scm.FailNext("Create", platform::kErrorAccessDenied); },
                 5,
                 kService,
                 true,
                 false,
                 0,
                 {},
                 {"Couldn't create service"}},
        LineCase{"ServiceManagerThatCannotBeOpened",
                 " -Service",
                 kNone,
                 [](CommandLineTest& t) {
                   // Queued three times so that further attempts to open the manager in the same
                   // run fail as well. The user still gets a single box, and the registry values
                   // stay written although the exit code is 5.
                   for (int i = 0; i < 3; ++i)
                     t.scm.FailNext("OpenManager", platform::kErrorAccessDenied);
                 },
                 5,
                 kService,
                 true,
                 false,
                 0,
                 {},
                 {"Couldn't open service manager"}},
        LineCase{"ConfigWhoseServiceEntryCannotBeCreated",
                 " -Config",
                 kNone,
                 [](CommandLineTest& t) {
                   // The exit code is the error of the failed call: 1072 here, 5 in the rows with
                   // access denied. The schema was already removed with flag 0 by then, as the
                   // row's list shows.
                   t.scm.FailNext("Create", platform::kErrorServiceMarkedForDelete);
                 },
                 1072,
                 kService,
                 true,
                 false,
                 0,
                 {0},
                 {"Couldn't create service"}},
        LineCase{"OldEntryThatCannotBeDeleted",
                 " -RegServer",
                 kService,
                 [](CommandLineTest& t) { t.scm.FailNext("Delete", platform::kErrorAccessDenied); },
                 0,
                 kLocal,
                 true,
                 true,
                 0,
                 {},
                 {"Service could not be deleted"}},
        LineCase{"InstalledServiceThatCannotBeOpenedForRemoval",
                 " -UnregServer",
                 kService,
                 [](CommandLineTest& t) { t.scm.refuse_control_access = true; },
                 0,
                 kNone,
                 false,
                 true,
                 0,
                 {},
                 {"Couldn't open service"}},
        LineCase{"ComThatCannotBeInitialised", " -RegServer", kNone,
                 [](CommandLineTest& t) { t.com.set_initialize_result(platform::kEOutOfMemory); },
                 static_cast<int>(platform::kEOutOfMemory), kNone, false, false, 0},
        LineCase{"TypeLibraryThatCannotBeRegistered", " -RegServer", kNone,
                 [](CommandLineTest& t) { t.com.set_register_result(platform::kEFail); },
                 static_cast<int>(platform::kEFail), kLocal, false, false, 0}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.label); });

// Looks at the created entry and at the access asked for on the way, which the table rows leave
// unchecked.
TEST_F(CommandLineTest, ServiceEntryIsMadeAsTheProgramNeedsIt) {
  ASSERT_EQ(Run(" -Service"), 0);
  const auto installed = scm.Installed(kServiceName);
  // The entry is optional, so this has to hold before its fields are read.
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->display_name, kServiceName);
  EXPECT_EQ(installed->binary_path, std::string("\"") + kModulePath + "\"");
  EXPECT_EQ(installed->service_type, 0x110u);
  EXPECT_EQ(installed->start_type, 2u);
  EXPECT_EQ(installed->error_control, 1u);
  // Without this flag the loop would pass when no Create call was made at all.
  bool created = false;
  for (const auto& call : scm.calls()) {
    if (call.function == "OpenManager") {
      EXPECT_EQ(call.access, 0xF003Fu);
    }
    if (call.function != "Create") continue;
    created = true;
    EXPECT_EQ(call.service, kServiceName);
    EXPECT_EQ(call.access, 0xF01FFu);
  }
  EXPECT_TRUE(created);
  // The whole list is compared, so the type library is registered once, between the start and the
  // end of COM.
  EXPECT_THAT(com.calls(),
              ElementsAre("InitializeApartment",
                          std::string("RegisterTypeLibrary(") + kModulePath + ")", "Uninitialize"));
}

// Registration names the type library by the program's path, while the removal names it by its id
// and version numbers.
TEST_F(CommandLineTest, UnregServerUnregistersTheTypeLibrary) {
  Arrange(Registration::kService);
  ASSERT_EQ(Run(" -UnregServer"), 0);
  EXPECT_THAT(com.calls(),
              ElementsAre("InitializeApartment",
                          "UnregisterTypeLibrary({8DFED711-AFA1-11D2-ABE6-0004AC2EAF51} 1.0 1033)",
                          "Uninitialize"));
  // The stop control and the deletion of the old entry.
  std::vector<std::string> service_calls;
  // Other calls are left out, so the comparison depends only on the stop coming before the
  // deletion.
  for (const auto& call : scm.calls())
    if (call.function == "Control" || call.function == "Delete")
      service_calls.push_back(call.function);
  EXPECT_THAT(service_calls, ElementsAre("Control", "Delete"));
}

// Config and Uninstall while the service runs: stop, wait until it has stopped (at most
// kStopWaitLimitMs), and only then remove the schema; a service that does not stop is
// left as it was, with a message and a failure exit.
struct StopWaitCase {
  const char* label;
  const char* option;
  bool accepts_stop;
  std::vector<std::uint32_t> query_states;
  int queries;  // before the schema removal, or in all when there is none
  int sleeps;
  int exit_code;
  std::vector<int> schema_removals;
  std::vector<std::string> boxes = {};
  int refusals_while_starting = 0;  // stop controls refused before one is taken
};

class StopWaitTest : public CommandLineTest, public ::testing::WithParamInterface<StopWaitCase> {};

TEST_P(StopWaitTest, WaitsUntilStoppedBeforeTheSchemaIsRemoved) {
  const StopWaitCase& c = GetParam();
  Arrange(Registration::kService);
  scm.ScriptControl(c.accepts_stop, platform::kServiceStopPending,
                    platform::kErrorServiceNotActive);
  for (int i = 0; i < c.refusals_while_starting; ++i)
    scm.FailNext("Control", platform::kErrorServiceCannotAcceptControl);
  scm.ScriptQueryStates(c.query_states);
  std::size_t sleeps_at_removal = kernel.sleeps().size();
  int queries_at_removal = -1;
  auto queries = [this] {
    int count = 0;
    for (const auto& call : scm.calls())
      if (call.function == "Query") ++count;
    return count;
  };
  theHost.remove_schema = [&](int flag) {
    sleeps_at_removal = kernel.sleeps().size();
    queries_at_removal = queries();
    schema_removals.push_back(flag);
    return true;
  };
  EXPECT_EQ(Run(std::string(" -") + c.option), c.exit_code);

  EXPECT_EQ(c.schema_removals.empty() ? queries() : queries_at_removal, c.queries);
  const std::vector<std::uint32_t> sleeps = kernel.sleeps();
  EXPECT_EQ(c.schema_removals.empty() ? sleeps.size() : sleeps_at_removal,
            static_cast<std::size_t>(c.sleeps));
  for (std::uint32_t sleep : sleeps) EXPECT_EQ(sleep, kStopPollMs);
  EXPECT_THAT(schema_removals, ElementsAreArray(c.schema_removals));
  // The service is never lost: registered again, or left as it was.
  ExpectRegistration(Registration::kService, true, true);
  EXPECT_THAT(BoxTexts(), ElementsAreArray(c.boxes));
  EXPECT_EQ(scm.open_handles(), 0);
}

using S = std::vector<std::uint32_t>;
constexpr int kPolls = static_cast<int>(kStopWaitLimitMs / kStopPollMs);
constexpr int kTimeout = static_cast<int>(platform::kErrorServiceRequestTimeout);

S StopsAtQuery(int query) {
  S states(static_cast<std::size_t>(query - 1), platform::kServiceStopPending);
  states.push_back(platform::kServiceStopped);
  return states;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopWaitTest,
    ::testing::Values(
        StopWaitCase{"StoppedAtOnce", "Config", true, S{1}, 1, 0, 0, {0}},
        StopWaitCase{"StoppedAfterThreeWaits", "Config", true, S{3, 3, 3, 1}, 4, 3, 0, {0}},
        // Far beyond the old 600 ms, as a service draining its events may need.
        StopWaitCase{"StoppedAfterSeconds", "Config", true, StopsAtQuery(400), 400, 399, 0, {0}},
        StopWaitCase{"StoppedAtTheLastQuery",
                     "Config",
                     true,
                     StopsAtQuery(kPolls + 1),
                     kPolls + 1,
                     kPolls,
                     0,
                     {0}},
        StopWaitCase{"ConfigWhileItNeverStops",
                     "Config",
                     true,
                     S{3},
                     kPolls + 1,
                     kPolls,
                     kTimeout,
                     {},
                     {"Couldn't stop service"}},
        StopWaitCase{"UninstallWhileItNeverStops",
                     "Uninstall",
                     true,
                     S{3},
                     kPolls + 1,
                     kPolls,
                     kTimeout,
                     {},
                     {"Couldn't stop service"}},
        StopWaitCase{
            "UninstallStoppedAfterThreeWaits", "Uninstall", true, S{3, 3, 3, 1}, 4, 3, 0, {1}},
        // Still starting, the service refuses the stop; it is asked again.
        StopWaitCase{
            "StopRefusedWhileStarting", "Config", true, S{2, 2, 3, 1}, 4, 3, 0, {0}, {}, 2},
        StopWaitCase{"NotRunning", "Config", false, S{1}, 0, 0, 0, {0}}),
    [](const ::testing::TestParamInfo<StopWaitCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(CommandLineTest, ConfigWaitsForTheOldEntryToBeGoneBeforeCreatingTheNewOne) {
  Arrange(Registration::kService);
  scm.set_deletion_lag(5);
  ASSERT_EQ(Run(" -Config"), 0);
  EXPECT_TRUE(BoxTexts().empty());
  ExpectRegistration(Registration::kService, true, true);
  // Created once the old entry was gone, not taken for it.
  int creations = 0;
  for (const auto& call : scm.calls())
    if (call.function == "Create") ++creations;
  EXPECT_EQ(creations, 1);
  EXPECT_FALSE(kernel.sleeps().empty());
}

TEST_F(CommandLineTest, ConfigWhoseOldEntryStaysMarkedForDeletionFailsClearly) {
  Arrange(Registration::kService);
  scm.set_deletion_lag(kPolls + 10);
  EXPECT_EQ(Run(" -Config"), static_cast<int>(platform::kErrorServiceMarkedForDelete));
  EXPECT_THAT(BoxTexts(), ElementsAre("Couldn't create service"));
  EXPECT_EQ(scm.open_handles(), 0);
}

TEST_F(CommandLineTest, UnregServerWhileTheServiceNeverStopsKeepsItAndFails) {
  Arrange(Registration::kService);
  scm.ScriptControl(true, platform::kServiceStopPending);
  scm.ScriptQueryStates({platform::kServiceStopPending});
  EXPECT_EQ(Run(" -UnregServer"),
            platform::HResultFromWin32(platform::kErrorServiceRequestTimeout));
  EXPECT_THAT(BoxTexts(), ElementsAre("Couldn't stop service"));
  EXPECT_TRUE(scm.IsInstalled(kServiceName));
}

// Asking for the usage or the version is answered before any option is looked at:
// nothing is registered, unregistered or run, whatever else the line holds.
struct QuestionCase {
  const char* label;
  const char* arguments;
  const char* output_begins;
};

class QuestionTest : public CommandLineTest, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(QuestionTest, IsAnsweredOnStandardOutputAndNothingElseHappens) {
  Arrange(Registration::kLocalServer);
  EXPECT_EQ(Run(GetParam().arguments), 0);
  EXPECT_EQ(output.rfind(GetParam().output_begins, 0), 0u) << output;
  ExpectRegistration(Registration::kLocalServer, false, false);
  EXPECT_EQ(agent_creations, 0);
  EXPECT_EQ(instances.claims.load(), 0);
  EXPECT_THAT(schema_removals, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Words, QuestionTest,
    ::testing::Values(
        QuestionCase{"DashH", " -h", "ZEPTNGAgent 1.0.0: "},
        QuestionCase{"DoubleDashHelp", " --help", "ZEPTNGAgent 1.0.0: "},
        QuestionCase{"SlashQuestionMark", " /?", "ZEPTNGAgent 1.0.0: "},
        QuestionCase{"DashQuestionMark", " -?", "ZEPTNGAgent 1.0.0: "},
        // Without the question first, the last option would unregister.
        QuestionCase{"HelpBeforeAnOption", " --help -UnregServer", "ZEPTNGAgent 1.0.0: "},
        QuestionCase{"HelpBehindAnOption", " -Service -h", "ZEPTNGAgent 1.0.0: "},
        QuestionCase{"Version", " --version", "ZEPTNGAgent 1.0.0\n"},
        QuestionCase{"VersionBeforeAnOption", " --version -Uninstall", "ZEPTNGAgent 1.0.0\n"}),
    [](const ::testing::TestParamInfo<QuestionCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(CommandLineTest, UsageNamesTheOptionsTheExitCodesTheSettingsAndTheTrace) {
  ASSERT_EQ(Run(" --help"), 0);
  for (const char* option : {"-RegServer", "-Service", "-Config", "-Uninstall", "-UnregServer"})
    EXPECT_THAT(output, ::testing::HasSubstr(option));
  for (const ExitCodeMeaning& code : kRunExitCodes)
    EXPECT_THAT(output, ::testing::HasSubstr(std::to_string(code.code) + "     " + code.meaning));
  EXPECT_THAT(output, ::testing::HasSubstr("\"SQLServer\""));
  EXPECT_THAT(output, ::testing::HasSubstr("\"PartialDiscovery\""));
  EXPECT_THAT(output, ::testing::HasSubstr("Trace: " + platform::TraceFilePath()));
}

// A run while another agent holds the machine is refused before it touches anything;
// a claim that cannot be made at all ends the run before the registration is read.
struct ClaimCase {
  const char* label;
  Registration before;
  platform::Win32Error claim;
  int exit_code;
  std::string error_output;
  std::vector<std::string> events;
};

class InstanceClaimTest : public CommandLineTest,
                          public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(InstanceClaimTest, RefusesTheRunWithItsOwnCode) {
  const ClaimCase& c = GetParam();
  Arrange(c.before);
  instances.Refuse(c.claim, "the detail");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Run(""), c.exit_code);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_output);
  EXPECT_EQ(instances.claimed_name, "ZEPTNGAgent");
  EXPECT_EQ(agent_creations, 0);
  EXPECT_EQ(output, "") << "a refused run never said it started";
  EXPECT_THAT(event_log.texts(), ElementsAreArray(c.events));
  if (c.before == Registration::kService && c.claim == platform::kErrorAlreadyExists) {
    EXPECT_THAT(scm.states(),
                ElementsAre(platform::kServiceStartPending, platform::kServiceStopped));
    EXPECT_EQ(scm.statuses().back().win32_exit_code, platform::kErrorServiceSpecificError);
    EXPECT_EQ(scm.statuses().back().service_specific_exit_code, kExitAlreadyRunning);
  } else {
    EXPECT_TRUE(scm.statuses().empty());
  }
  EXPECT_EQ(registry.open_handles(), 0u);
}

// The claim lasts the run, and a service lets go of it just before its final stopped
// report: the control manager may start it again while the old process is still ending.
TEST_F(CommandLineTest, AServiceLetsGoOfTheClaimJustBeforeItReportsStopped) {
  Arrange(Registration::kService);
  std::mutex held_lock;  // the stop's report comes from the control handler
  std::vector<std::pair<std::uint32_t, int>> held_at;
  scm.set_before_status([&](const platform::ServiceStatus& status) {
    const std::lock_guard<std::mutex> guard(held_lock);
    held_at.emplace_back(status.current_state, instances.held.load());
  });
  EXPECT_EQ(Run(""), 0);
  scm.set_before_status(nullptr);
  ASSERT_GE(held_at.size(), 3u);
  EXPECT_EQ(held_at.back(), std::make_pair(platform::kServiceStopped, 0));
  for (std::size_t i = 0; i + 1 < held_at.size(); ++i)
    EXPECT_EQ(held_at[i].second, 1) << "while reporting state " << held_at[i].first;
  EXPECT_EQ(instances.held.load(), 0);
}

const std::string kHeld =
    "another ZEPTNGAgent runs on this machine (the detail); stop it before starting one again";

INSTANTIATE_TEST_SUITE_P(Claims, InstanceClaimTest,
                         ::testing::Values(ClaimCase{"HeldAsAPlainProcess",
                                                     Registration::kLocalServer,
                                                     platform::kErrorAlreadyExists,
                                                     10,
                                                     kHeld + "\n",
                                                     {}},
                                           ClaimCase{"HeldAsAService",
                                                     Registration::kService,
                                                     platform::kErrorAlreadyExists,
                                                     10,
                                                     "",
                                                     {kHeld, "Service stopped"}},
                                           ClaimCase{"Unusable",
                                                     Registration::kService,
                                                     platform::kErrorAccessDenied,
                                                     11,
                                                     "the detail\n",
                                                     {}}),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace zep::host
