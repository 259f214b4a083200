// What a failed start tells its caller: the step, the code it answered and what it
// concerned, for each exit of the start sequence; and who hears of each failed attempt
// to reach the agent manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_world.h"

namespace zep::agent::testing {
namespace {

using platform::HResult;

// Drives CreateDiscoveryAgent into one failure at a time and compares the StartReport it fills
// with the expected step, code and subject. SetUp first writes a scope and a host with which a
// start can succeed, so a case spoils only the step it is about. The parameterized test runs a
// table of such cases; a second test swaps the library loader to fail the binding itself. The last
// one lets the start recover and follows the retry callback against the recorded sleep time.
class StartReportTest : public AgentWorld {
 protected:
  void SetUp() override {
    // With no choice written, the start reads the partial key, as the subject of ClassNameTooLong
    // shows.
    WriteScope(std::nullopt, kPartialScopeKey, {"Host"});
    AddHost("Host", "srv1", "10.1.2.3");
  }
};

struct ReportCase {
  const char* name;
  // Runs after SetUp and before the start, so it can override what SetUp wrote.
  std::function<void(StartReportTest&)> arrange;
  StartFailure failure;
  // Its meaning depends on the step: a repository result, an HRESULT or a Win32 error. It need not
  // be the injected value: BusinessView injects 1 and expects 0.
  std::int32_t code;
  std::string subject;
};

// GoogleTest prints the parameter through this operator; without it a failure would show raw
// bytes.
std::ostream& operator<<(std::ostream& out, const ReportCase& c) { return out << c.name; }

const std::string kScope = std::string("HKEY_LOCAL_MACHINE\\") + kScopeKey;

class StartReportCaseTest : public StartReportTest,
                            public ::testing::WithParamInterface<ReportCase> {};

TEST_P(StartReportCaseTest, NamesTheStepItsCodeAndWhatItConcerned) {
  const ReportCase& c = GetParam();
  c.arrange(*this);
  StartReport report;
  EXPECT_FALSE(CreateDiscoveryAgent(&report));
  EXPECT_EQ(report.failure, c.failure);
  EXPECT_EQ(report.code, c.code);
  EXPECT_EQ(report.subject, c.subject);
}

INSTANTIATE_TEST_SUITE_P(
    Exits, StartReportCaseTest,
    ::testing::Values(
        ReportCase{"Registration",
                   [](StartReportTest& t) { t.memory.set_fault(FailCall(1, "", 7)); },
                   StartFailure::kApplication, 7, ""},
        ReportCase{"DefaultRepository",
                   [](StartReportTest& t) { t.memory.set_fault(FailCall(7, "", 8)); },
                   StartFailure::kDefaultRepository, 8, ""},
        ReportCase{"Open", [](StartReportTest& t) { t.memory.set_fault(FailCall(3, "", 103)); },
                   StartFailure::kRepositoryOpen, 103, "MemoryRepository"},
        ReportCase{"Subscription",
                   [](StartReportTest& t) { t.memory.set_fault(FailCall(71, "0", 9)); },
                   StartFailure::kSubscription, 9, "MemoryRepository"},
        ReportCase{"BusinessView",
                   [](StartReportTest& t) { t.memory.set_fault(FailCall(40, "BusinessView", 1)); },
                   StartFailure::kBusinessView, 0, "MemoryRepository"},
        ReportCase{"NotificationDelivery",
                   [](StartReportTest& t) { t.memory.set_fault(FailCall(78, "", 11)); },
                   StartFailure::kNotifyWindow, 11, "MemoryRepository"},
        ReportCase{"AgentManagerNeverTakesTheSink",
                   [](StartReportTest& t) {
                     // One refusal for each of the 24 hand-over attempts; with fewer, the start
                     // would get through.
                     t.manager->ScriptAttach(std::vector<HResult>(24, platform::kEFail));
                   },
                   StartFailure::kAgentManagerAttach, platform::kEFail, ""},
        ReportCase{"AgentManagerNeverCreated",
                   [](StartReportTest& t) {
                     // One more than the 24 hand-overs above, because a failed first creation is
                     // reported as attempt 0 and attempts 1 to 24 follow it.
                     for (int i = 0; i < 25; ++i)
                       t.factory->ScriptCreation(platform::kClassENotRegistered);
                   },
                   StartFailure::kAgentManagerCreate, platform::kClassENotRegistered, ""},
        ReportCase{"ScopeKeyMissing",
                   [](StartReportTest& t) {
                     platform::RegKey root = 0;
                     t.registry.OpenKey(platform::kHkeyLocalMachine, kScopeKey, 0,
                                        platform::kKeyAllAccess, &root);
                     // The subkey goes first: a registry key that still has subkeys cannot be
                     // deleted with a plain delete.
                     t.registry.DeleteKey(root, kPartialScopeKey);
                     t.registry.CloseKey(root);
                     t.registry.DeleteKey(platform::kHkeyLocalMachine, kScopeKey);
                   },
                   StartFailure::kScopeMissing, 2, kScope},
        ReportCase{"ChosenSubKeyMissing",
                   [](StartReportTest& t) { t.WriteScope(1u, kPartialScopeKey, {"Host"}); },
                   StartFailure::kScopeMissing, 2, kScope + "\\FullDiscovery"},
        ReportCase{"ClassNameTooLong",
                   [](StartReportTest& t) {
                     // At 300 characters the name exceeds the 255 a registry key name may have,
                     // and the read ends in 234, the Win32 error for more data than the buffer
                     // holds.
                     t.WriteScope(std::nullopt, kPartialScopeKey, {std::string(300, 'x')});
                   },
                   StartFailure::kScopeUnreadable, 234, kScope + "\\PartialDiscovery"}),
    [](const auto& info) { return std::string(info.param.name); });

// A loader whose library is missing, or exports every ordinal but one.
class OneLibrary : public platform::LibraryLoader {
 public:
  // The default 0 withholds nothing as long as no caller asks for ordinal 0.
  explicit OneLibrary(bool present, std::uint16_t missing = 0)
      : present_(present), missing_(missing) {}
  platform::LibraryHandle Load(const char*, platform::Win32Error* error) override {
    if (present_) return 1;
    *error = platform::kErrorModNotFound;
    return 0;
  }
  void* ProcByOrdinal(platform::LibraryHandle, std::uint16_t ordinal) override {
    // One address serves every ordinal, since binding is judged by whether the pointer is null.
    return ordinal == missing_ ? nullptr : reinterpret_cast<void*>(&Entry);
  }
  void Free(platform::LibraryHandle) override {}

 private:
  static void Entry() {}
  bool present_;
  std::uint16_t missing_;
};

TEST_F(StartReportTest, ClientLibraryThatCannotBeBoundNamesTheLoadersErrorOrTheMissingOrdinal) {
  struct Case {
    bool present;
    std::uint16_t missing;
    StartFailure failure;
    std::int32_t code;
  };
  for (const Case& c : {Case{false, 0, StartFailure::kClientLibrary, 126},
                        Case{true, 47, StartFailure::kClientOperation, 47}}) {
    SCOPED_TRACE(c.code);
    // Drops the current binding, so that the start has to go through the loader below.
    wv::Bind(nullptr);
    OneLibrary library(c.present, c.missing);
    platform::Env env;
    env.libraries = &library;
    // Declared after the library and the environment, so it is destroyed first and the replacement
    // ends while both still exist.
    platform::ScopedEnv scoped(env);
    StartReport report;
    EXPECT_FALSE(CreateDiscoveryAgent(&report));
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.code, c.code);
  }
}

TEST_F(StartReportTest, EachFailedAttemptIsHeardBeforeItsWaitWithItsResult) {
  // The first creation fails (its result is what the attempt reports), then two
  // hand-overs fail.
  factory->ScriptCreation(platform::kClassENotRegistered);
  // A single refusal is scripted, so the next hand-over succeeds and the start completes.
  manager->ScriptAttach({static_cast<HResult>(0x80040202)});
  std::vector<std::string> heard;
  StartReport report;
  report.on_retry = [&](int attempt, int attempts, std::int32_t result) {
    // The sleep total is read inside the callback, which fixes the order: 0 ms at attempt 0 means
    // its wait has not begun, and 5000 ms at attempt 1 means just one wait has passed.
    heard.push_back(std::to_string(attempt) + "/" + std::to_string(attempts) + " " +
                    std::to_string(result) + " after " + std::to_string(kernel.total_sleep_ms()));
  };
  EXPECT_TRUE(CreateDiscoveryAgent(&report));
  // Failed attempts leave no failure in the report once the start succeeds.
  EXPECT_EQ(report.failure, StartFailure::kNone);
  EXPECT_THAT(heard,
              ::testing::ElementsAre(
                  "0/24 " + std::to_string(platform::kClassENotRegistered) + " after 0",
                  "1/24 " + std::to_string(static_cast<std::int32_t>(0x80040202)) + " after 5000"));
}

}  // namespace
}  // namespace zep::agent::testing
