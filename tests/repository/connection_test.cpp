// The repository connection: which repository is chosen, the order of the library
// calls, what every failure leaves behind, and the wait for a busy repository.
#include "repository/connection.h"

#include "fake_registry.h"
#include "platform/testing/case_label.h"
#include "repository_fixture.h"

namespace zep::repository::testing {
namespace {

using platform::testing::PrintTo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wv::testing::kApplicationHandle;
using wv::testing::kDefaultRepositoryName;
using wv::testing::kEndApplication;
using wv::testing::kGetDefaultRepository;
using wv::testing::kOpenRepository;
using wv::testing::kRegisterApplication;

// Puts a FakeRegistry behind the platform environment for the length of one test. A test sets the
// registry's fields, runs a RepositoryConnection, and then compares two records: the library's
// trace for the repository calls and the registry's log for the registry calls.
class ConnectionTest : public RepositoryTest {
 protected:
  ConnectionTest() {
    platform::Env replacement;
    replacement.registry = &registry;
    // The environment takes a pointer to the fake, so the replacement is filled in first and
    // installed in the constructor's body, before the test body creates a connection.
    scoped_.emplace(replacement);
  }

  // Declared before scoped_, so it is destroyed after it: the replacement environment is taken
  // down while the registry it points to still exists.
  FakeRegistry registry;
  std::optional<platform::ScopedEnv> scoped_;
};

// Expected trace lines, compared as exact text. 7001 is the application handle that the
// registration gives out, and a bare & marks a pointer argument whose content is not shown.
const std::string kRegister = "WvRegisterApplication(\"ZEP_V_1_1\", &, 0)";
const std::string kPrepare = "WvPrepareDefault(7001, 1)";
const std::string kGetDefault = "WvGetDefaultRepository(7001, &)";
const std::string kEnd = "WvEndApplication(&7001)";
// The expected open call for a name. Only the name varies, as the application handle is the same
// throughout these tests.
std::string Open(const std::string& name) { return "WvOpenRepository(7001, \"" + name + "\", &)"; }

struct Configuration {
  const char* label;
  // A nonzero connect_result or open_result makes the fake fail at that step, so the value behind
  // it is never reached.
  platform::Win32Error connect_result;
  platform::Win32Error open_result;
  // No value and an empty text are different cases: the first makes the query fail, the second
  // makes it succeed with nothing in it.
  std::optional<std::string> value;
  std::string opened;      // the repository that is opened
  bool terminated = true;  // the value is stored with its terminator
};

class RepositoryChoice : public ConnectionTest,
                         public ::testing::WithParamInterface<Configuration> {};

// Connect has to answer kOk in every row, since a registry that cannot be read is no error but a
// reason to take the default repository.
TEST_P(RepositoryChoice, OpensTheConfiguredElseTheDefaultRepository) {
  const Configuration& configuration = GetParam();
  registry.connect_result = configuration.connect_result;
  registry.open_result = configuration.open_result;
  registry.value = configuration.value;
  registry.terminated = configuration.terminated;
  RepositoryConnection connection;

  EXPECT_EQ(connection.Connect(), wv::kOk);

  // Derived from the opened name, so a row that configures the default repository's own name would
  // wrongly be expected to ask for the default. Rows need a different name.
  const bool configured = configuration.opened != kDefaultRepositoryName;
  std::vector<std::string> expected = {kRegister};
  // The two calls for the default name come between registration and opening, and are missing
  // altogether when the registry supplied a usable name.
  if (!configured) expected.insert(expected.end(), {kPrepare, kGetDefault});
  expected.push_back(Open(configuration.opened));
  EXPECT_EQ(library.Trace(), expected);
  EXPECT_EQ(connection.repository_name, configuration.opened);
  EXPECT_EQ(connection.application_handle, kApplicationHandle);
  EXPECT_EQ(connection.repository_handle, wv::testing::kRepositoryHandle);
}

// The limit comes from a buffer of 256 bytes. 255 characters and a terminator just fit; 256
// characters with a terminator need 257, so the query fails and the default is taken. The rows
// with a failing key or registry still hold "Repo1", which shows that the failure decides and not
// a missing value.
INSTANTIATE_TEST_SUITE_P(
    Registry, RepositoryChoice,
    ::testing::Values(
        Configuration{"Configured", 0, 0, "Repo1", "Repo1"},
        Configuration{"LongestThatFits", 0, 0, std::string(255, 'r'), std::string(255, 'r')},
        Configuration{"NoValue", 0, 0, std::nullopt, kDefaultRepositoryName},
        Configuration{"EmptyValue", 0, 0, "", kDefaultRepositoryName},
        Configuration{"ValueTooLong", 0, 0, std::string(256, 'r'), kDefaultRepositoryName},
        // Stored without a terminator: the text ends where the value ends, and one that
        // fills the whole buffer is longer than 255 characters.
        Configuration{"UnterminatedValue", 0, 0, "Repo1", "Repo1", false},
        Configuration{"UnterminatedValueFillingTheBuffer", 0, 0, std::string(256, 'r'),
                      kDefaultRepositoryName, false},
        Configuration{"NoKey", 0, platform::kErrorFileNotFound, "Repo1", kDefaultRepositoryName},
        Configuration{"NoFullAccess", 0, platform::kErrorAccessDenied, "Repo1",
                      kDefaultRepositoryName},
        Configuration{"NoRegistry", platform::kErrorAccessDenied, 0, "Repo1",
                      kDefaultRepositoryName}),
    [](const auto& info) { return std::string(info.param.label); });

// ReadRepositoryName is called directly, so the log holds the registry calls of a single read.
TEST_F(ConnectionTest, RegistryIsReadWithFullAccessAndClosedKeyFirst) {
  registry.value = "Repo1";
  RepositoryConnection connection;
  EXPECT_EQ(connection.ReadRepositoryName(), "Repo1");
  // The fake logs handles in hexadecimal: 500 is the connected root and 600 the opened key, closed
  // in the reverse order of opening. The slash before TNG belongs to the key's name, since the
  // registry separates keys by backslashes only. 256 is the buffer size passed in.
  EXPECT_THAT(registry.log, ElementsAre("ConnectRegistry(null, 80000002)",
                                        "OpenKey(500, SOFTWARE\\ComputerAssociates\\CA-Unicenter/"
                                        "TNG\\WorldView\\Services\\ZepTngServ, 0, f003f)",
                                        "QueryValue(600, SQLServer, null, 256)", "CloseKey(600)",
                                        "CloseKey(500)"));
}

// A handle is closed only if its own step succeeded: with the key not opened, 500 is closed but
// not 600, and with no connection nothing is closed.
TEST_F(ConnectionTest, RegistryClosesOnlyWhatItOpened) {
  registry.open_result = platform::kErrorFileNotFound;
  RepositoryConnection connection;
  EXPECT_EQ(connection.ReadRepositoryName(), "");
  EXPECT_THAT(registry.log, ElementsAre(::testing::StartsWith("ConnectRegistry"),
                                        ::testing::StartsWith("OpenKey"), "CloseKey(500)"));

  // The log must be emptied, or the calls of the first read would still be in it. open_result
  // keeps its failure, but the connection now fails before the key is tried.
  registry.log.clear();
  registry.connect_result = platform::kErrorAccessDenied;
  EXPECT_EQ(connection.ReadRepositoryName(), "");
  EXPECT_THAT(registry.log, ElementsAre(::testing::StartsWith("ConnectRegistry")));
}

// One failing step, with the full list of library calls expected up to and after it.
struct ConnectFailure {
  const char* label;
  std::uint16_t ordinal;  // the library operation that answers 57
  std::optional<std::string> configured;
  std::vector<std::string> calls;
};

class ConnectFails : public ConnectionTest, public ::testing::WithParamInterface<ConnectFailure> {};

// Connect must answer the 57 of the failed step even where WvEndApplication runs afterwards, so
// the result of the cleanup must not replace it.
TEST_P(ConnectFails, AnswersTheCodeAndLeavesNoRegistrationBehind) {
  registry.value = GetParam().configured;
  library.ScriptResult(GetParam().ordinal, 57);
  RepositoryConnection connection;
  EXPECT_EQ(connection.Connect(), 57);
  EXPECT_EQ(library.Trace(), GetParam().calls);
}

// A failed registration has nothing to end, so kEnd is missing there. Once registration succeeded,
// each later failure finishes with kEnd. No row expects WvCloseRepository, because no repository
// was opened.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectFails,
    ::testing::Values(
        ConnectFailure{"Registration", kRegisterApplication, "Repo1", {kRegister}},
        ConnectFailure{
            "RegistrationBeforeRegistryRead", kRegisterApplication, std::nullopt, {kRegister}},
        ConnectFailure{"DefaultName",
                       kGetDefaultRepository,
                       std::nullopt,
                       {kRegister, kPrepare, kGetDefault, kEnd}},
        ConnectFailure{"OpenDefault",
                       kOpenRepository,
                       std::nullopt,
                       {kRegister, kPrepare, kGetDefault, Open(kDefaultRepositoryName), kEnd}},
        ConnectFailure{
            "OpenConfigured", kOpenRepository, "Repo1", {kRegister, Open("Repo1"), kEnd}}),
    [](const auto& info) { return std::string(info.param.label); });

// An empty log proves the order: registration comes first, and the registry is read only after it
// succeeded.
TEST_F(ConnectionTest, FailedRegistrationReadsNoRegistry) {
  library.ScriptResult(kRegisterApplication, 57);
  RepositoryConnection connection;
  connection.Connect();
  EXPECT_THAT(registry.log, IsEmpty());
}

// The registry has no value, so the name comes from the library. It must be exactly the five
// characters of "Short", without what follows the terminator in the buffer.
TEST_F(ConnectionTest, DefaultNameIsTakenUpToItsTerminator) {
  Answer answer;
  answer.text = "Short";
  library.Script(kGetDefaultRepository, answer);
  RepositoryConnection connection;
  EXPECT_EQ(connection.Connect(), wv::kOk);
  EXPECT_EQ(connection.repository_name, "Short");
}

// Both calls are scripted to fail with different codes, so the result tells which one counts. The
// close is still made after ending the application answered 44, and its 33 is returned.
TEST_F(ConnectionTest, DisconnectEndsTheApplicationBeforeClosing) {
  registry.value = "Repo1";
  RepositoryConnection connection;
  ASSERT_EQ(connection.Connect(), wv::kOk);
  // Drops the calls made by Connect, so the trace below holds those of Disconnect alone.
  library.ClearCalls();
  library.ScriptResult(wv::testing::kCloseRepository, 33);
  library.ScriptResult(kEndApplication, 44);
  EXPECT_EQ(connection.Disconnect(true), 33) << "the result is the close's";
  EXPECT_THAT(library.Trace(), ElementsAre(kEnd, "WvCloseRepository(&7002)"));
}

TEST_F(ConnectionTest, DisconnectWithoutEndingOnlyCloses) {
  registry.value = "Repo1";
  RepositoryConnection connection;
  ASSERT_EQ(connection.Connect(), wv::kOk);
  library.ClearCalls();
  EXPECT_EQ(connection.Disconnect(false), wv::kOk);
  EXPECT_THAT(library.Trace(), ElementsAre("WvCloseRepository(&7002)"));
}

// Both connections go out of scope at the inner closing brace, one open and one never connected. A
// call made by either destructor would then be found in the trace.
TEST_F(ConnectionTest, DestructionMakesNoCallWhetherOpenOrNot) {
  registry.value = "Repo1";
  {
    RepositoryConnection open;
    ASSERT_EQ(open.Connect(), wv::kOk);
    RepositoryConnection fresh;
    EXPECT_EQ(fresh.application_handle, 0u);
    EXPECT_EQ(fresh.repository_handle, 0u);
    EXPECT_EQ(fresh.repository_name, "");
    // Has to be the last statement of the block: the calls of Connect are dropped, while calls
    // made during destruction would be kept.
    library.ClearCalls();
  }
  EXPECT_THAT(library.calls(), IsEmpty());
}

struct BusyCase {
  const char* label;
  // The list must end with an answer that is not busy. A retry beyond it makes at() throw, which
  // fails the test instead of looping on.
  std::vector<Result> answers;  // the query's answers, in order
  Result final_result;
  std::size_t sleeps;
};

class BusyRetry : public RepositoryTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyRetry, RepeatsAfterOneSecondUntilNotBusy) {
  std::size_t attempt = 0;
  const auto& answers = GetParam().answers;
  const Result result = RetryWhileBusy([&] { return answers.at(attempt++); });
  EXPECT_EQ(result, GetParam().final_result);
  EXPECT_EQ(attempt, answers.size());
  // Builds a vector of that many entries of 1000 milliseconds: 3 sleeps give {1000, 1000, 1000},
  // and 0 gives an empty vector.
  EXPECT_EQ(kernel.sleeps(), std::vector<std::uint32_t>(GetParam().sleeps, 1000));
}

// 61 and 12 both count as busy, and another answer ends the loop at once, be it success or
// failure. There is one sleep between two attempts, so {61, 12, 61, 0} has four attempts and three
// sleeps.
INSTANTIATE_TEST_SUITE_P(
    Answers, BusyRetry,
    ::testing::Values(BusyCase{"NotBusy", {0}, 0, 0}, BusyCase{"FailsAtOnce", {7}, 7, 0},
                      BusyCase{"BothBusyCodesThenSuccess", {61, 12, 61, 0}, 0, 3},
                      BusyCase{"BusyThenAFailure", {12, 12, 15}, 15, 2},
                      BusyCase{"BusyOnceThenAFailure", {61, 14}, 14, 1}));

// The first 499 attempts answer busy and the 500th answers kOk, which gives 499 sleeps.
TEST_F(RepositoryTest, BusyRetryHasNoLimit) {
  int attempts = 0;
  const Result result = RetryWhileBusy([&] { return ++attempts < 500 ? wv::kBusy : wv::kOk; });
  EXPECT_EQ(result, wv::kOk);
  EXPECT_EQ(kernel.sleeps().size(), 499u);
}

}  // namespace
}  // namespace zep::repository::testing
