/*
 * Runs the service host against simulated system services, namely the control manager, event log,
 * kernel, COM and security, and checks what each of them recorded. A test first sets its faults
 * and hooks, then RunService starts the host and returns when the run is over, and only then are
 * the states, events and calls compared. Stops are sent from inside the run, by the probe's
 * action, by a hook around a status report or by a replaced create_agent, so that each one hits a
 * chosen moment. The host keeps its state in the global theHost, which the fixtures set up through
 * InitHost before anything else.
 */
#include "host/service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/process_security.h"
#include "tests/host/case_label.h"
#include "tests/host/host_world.h"
#include "tests/host/registry_view.h"

namespace zep::host {
namespace {

using testing::PrintTo;

using platform::kServiceRunning;
using platform::kServiceStartPending;
using platform::kServiceStopped;
using platform::kServiceStopPending;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::kServiceName;

class ServiceRunTest : public testing::HostWorld {
 protected:
  // The base class is built first, so the simulated resources are in place when InitHost reads the
  // service name from them.
  ServiceRunTest() { InitHost(0, kServiceNameId); }

  // A run under the control manager; the watchdog ends it if the host does not.
  void RunService() {
    // Must exist before StartHost, which comes back only when the run has ended; a host that
    // missed its stop would otherwise hang the test.
    testing::Watchdog watchdog;
    StartHost();
    // Stop tells whether the watchdog had to step in, so true means failure here.
    EXPECT_FALSE(watchdog.Stop()) << "the run did not end by itself";
  }

  // Every report carries the fixed fields; a stop in progress shows its wait hint and a
  // checkpoint that rises with each stop-pending report, every other state 0 and 0.
  void ExpectReportFields() {
    // Starts at 0, so the first stop-pending report must carry at least 1. Two stops give 1 and
    // then 2; the same number twice would fail.
    std::uint32_t last_check_point = 0;
    for (const platform::ServiceStatus& status : scm.statuses()) {
      EXPECT_EQ(status.service_type, platform::kServiceWin32OwnProcess);
      EXPECT_EQ(status.controls_accepted, platform::kServiceAcceptStop);
      // Because of these two checks the helper fits only runs that end without an error. Tests of
      // failing starts look at the last status themselves.
      EXPECT_EQ(status.win32_exit_code, 0u);
      EXPECT_EQ(status.service_specific_exit_code, 0u);
      if (status.current_state == kServiceStopPending) {
        EXPECT_GT(status.check_point, last_check_point);
        EXPECT_EQ(status.wait_hint, kStopWaitHintMs);
        last_check_point = status.check_point;
      } else {
        EXPECT_EQ(status.check_point, 0u);
        EXPECT_EQ(status.wait_hint, 0u);
      }
    }
  }
};

// The plain course of a service run, against which the other tests vary one moment or one fault.
TEST_F(ServiceRunTest, StopWhileTheLoopWaitsEndsTheRunWithTheFourReportsAndTwoEvents) {
  // The stop is sent from the action the probe runs inside the loop, so the service is already
  // reported as running.
  probe.set_action([this] { scm.SendControl(platform::kServiceControlStop); });
  RunService();

  EXPECT_EQ(scm.dispatched_service(), kServiceName);
  EXPECT_EQ(scm.handler_service(), kServiceName);
  // ElementsAre compares the whole list in order, so an additional or repeated report fails the
  // test too.
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
  ExpectReportFields();
  EXPECT_EQ(probe.runs(), 1);
  EXPECT_EQ(agent_creations, 1);
  // The loop ran on the service's own thread; the control came on the dispatcher's.
  EXPECT_EQ(theHost.run_thread_id.load(), scm.main_thread_id());
  EXPECT_THAT(scm.handler_thread_ids(), ElementsAre(scm.dispatcher_thread_id()));

  const auto events = event_log.events();
  // An assertion that ends the test, because the next lines index into the list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "Service started");
  EXPECT_EQ(events[1].text, "Service stopped");
  for (const auto& event : events) {
    EXPECT_EQ(event.source, kServiceName);
    EXPECT_EQ(event.type, platform::kEventlogInformationType);
    EXPECT_EQ(event.category, 0);
    EXPECT_EQ(event.event_id, 0u);
  }
  // Each source opened to write an event must have been closed again.
  EXPECT_EQ(event_log.open_sources(), 0);
}

// Controls other than stop, sent while the loop waits, before the stop.
struct ControlCase {
  const char* label;
  std::uint32_t control;
  // The whole log expected for the run, start and stop included.
  std::vector<std::string> events;
};

class ServiceControlTest : public ServiceRunTest,
                           public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ServiceControlTest, OnlyStopChangesTheStateAndOnlyUnknownCodesAreLogged) {
  // Both controls go out in one action, so the first is handled while the service runs and the
  // stop then ends the run.
  probe.set_action([this] {
    scm.SendControl(GetParam().control);
    scm.SendControl(platform::kServiceControlStop);
  });
  RunService();
  // No entry is added for the first control, not even for the interrogation.
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
  EXPECT_THAT(event_log.texts(), ElementsAreArray(GetParam().events));
}

// Codes 2 to 5 are known and pass without a trace. 128 and 0 are logged, and their event stands
// between the other two because the control comes after the start and before the end.
INSTANTIATE_TEST_SUITE_P(
    Controls, ServiceControlTest,
    ::testing::Values(
        ControlCase{"Pause", 2, {"Service started", "Service stopped"}},
        ControlCase{"Continue", 3, {"Service started", "Service stopped"}},
        ControlCase{"Interrogate", 4, {"Service started", "Service stopped"}},
        ControlCase{"Shutdown", 5, {"Service started", "Service stopped"}},
        ControlCase{
            "UserDefined", 128, {"Service started", "Bad service request", "Service stopped"}},
        ControlCase{"Zero", 0, {"Service started", "Bad service request", "Service stopped"}}),
    [](const ::testing::TestParamInfo<ControlCase>& info) {
      return std::string(info.param.label);
    });

// A stop that comes before the loop waits: the quit must not be lost.
enum class StopMoment {
  kWhileTheHandlerIsRegistered,  // before the service knows its status handle
  kAtStartPending,
  kWhileTheAgentStarts,
};

struct EarlyStopCase {
  const char* label;
  StopMoment moment;
  // The complete list of reports, which gets shorter the earlier the stop comes.
  std::vector<std::uint32_t> states;
};

class EarlyStopTest : public ServiceRunTest, public ::testing::WithParamInterface<EarlyStopCase> {};

TEST_P(EarlyStopTest, StillEndsTheLoop) {
  // Starts at 1 and not at 0, so the check for 0 below also fails when the stop was never sent.
  std::uint32_t run_thread_at_stop = 1;
  auto stop = [&] {
    // Read before the control is sent, to record what the handler finds at that moment.
    run_thread_at_stop = theHost.run_thread_id.load();
    scm.SendControl(platform::kServiceControlStop);
  };
  switch (GetParam().moment) {
    case StopMoment::kWhileTheHandlerIsRegistered:
      // Sends the stop from within the registration call, so the handler runs before the host has
      // been given its status handle.
      scm.set_on_register(stop);
      break;
    case StopMoment::kAtStartPending:
      // Picks out the start-pending report; the reports that follow pass through this hook without
      // another stop.
      scm.set_on_status([&](const platform::ServiceStatus& status) {
        if (status.current_state == kServiceStartPending) stop();
      });
      break;
    case StopMoment::kWhileTheAgentStarts:
      // Replaces the agent's creation. The stop comes first and the false answer after it, so the
      // run has to end because of the stop and not because of a failed start.
      theHost.create_agent = [&] {
        stop();
        return false;
      };
      break;
  }
  RunService();
  if (GetParam().moment != StopMoment::kWhileTheAgentStarts) {
    // There was no thread yet to post a quit to. The host must remember the stop and act on it
    // once the loop's thread is known.
    EXPECT_EQ(run_thread_at_stop, 0u);
  }
  // Once stop pending is reported the service is not shown starting or running again.
  EXPECT_THAT(scm.states(), ElementsAreArray(GetParam().states));
  ExpectReportFields();
  // The log keeps its usual two events even where the service was never reported as running.
  EXPECT_THAT(event_log.texts(), ElementsAre("Service started", "Service stopped"));
}

INSTANTIATE_TEST_SUITE_P(Moments, EarlyStopTest,
                         ::testing::Values(EarlyStopCase{"WhileTheHandlerIsRegistered",
                                                         StopMoment::kWhileTheHandlerIsRegistered,
                                                         {kServiceStopPending, kServiceStopped}},
                                           EarlyStopCase{"BeforeTheRunThreadIsKnown",
                                                         StopMoment::kAtStartPending,
                                                         {kServiceStartPending, kServiceStopPending,
                                                          kServiceStopped}},
                                           EarlyStopCase{"WhileTheAgentStarts",
                                                         StopMoment::kWhileTheAgentStarts,
                                                         {kServiceStartPending, kServiceRunning,
                                                          kServiceStopPending, kServiceStopped}}),
                         [](const ::testing::TestParamInfo<EarlyStopCase>& info) {
                           return std::string(info.param.label);
                         });

// The agent's start retries the agent manager 24 times, 5 s apart; a stop in the
// middle is shown as a stop in progress and ends those waits at once.
TEST_F(ServiceRunTest, StopDuringTheStartsRetriesEndsThemAtOnce) {
  // Counts the waits begun, including the one that is refused.
  int waits = 0;
  theHost.create_agent = [&] {
    ++agent_creations;
    for (int attempt = 0; attempt < 24; ++attempt) {
      // Attempts 0 and 1 wait in full. The stop comes in attempt 2, whose wait is begun but
      // refused, which gives 3 waits and 2 recorded sleeps.
      if (attempt == 2) scm.SendControl(platform::kServiceControlStop);
      ++waits;
      // Answers false once a stop has been asked for; leaving the loop here is what saves the
      // remaining attempts.
      if (!kernel.SleepUnlessStopped(5000)) return false;
    }
    return false;
  };
  RunService();
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(kernel.sleeps().size(), 2u) << "the wait after the stop is not made";
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
  ExpectReportFields();
  const auto statuses = scm.statuses();
  // Index 2 is the stop-pending report, after start pending and running.
  EXPECT_EQ(statuses[2].wait_hint, kStopWaitHintMs);
  EXPECT_EQ(statuses[2].check_point, 1u);
}

TEST_F(ServiceRunTest, ServiceStoppedIsLoggedBeforeTheStoppedReport) {
  std::vector<std::string> logged_at_stopped;
  // This hook sees a status before it is recorded, so the copy shows what had been logged when the
  // stopped report was about to go out. The log at the end of the run could not tell the order of
  // the two.
  scm.set_before_status([&](const platform::ServiceStatus& status) {
    if (status.current_state == kServiceStopped) logged_at_stopped = event_log.texts();
  });
  probe.set_action([this] { scm.SendControl(platform::kServiceControlStop); });
  RunService();
  // Once stopped is reported the process may end at any moment.
  EXPECT_THAT(logged_at_stopped, ElementsAre("Service started", "Service stopped"));
  EXPECT_THAT(event_log.texts(), ElementsAre("Service started", "Service stopped"));
}

// A stop handled while an earlier report is still on its way to the control manager:
// the stale state must not arrive after stop pending.
struct InFlightCase {
  const char* label;
  // The state whose report is held up while the stop is handled.
  std::uint32_t in_flight;
  std::vector<std::uint32_t> states;
};

class ReportInFlightTest : public ServiceRunTest,
                           public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(ReportInFlightTest, OnlyStoppedFollowsStopPending) {
  bool stopped_once = false;
  scm.set_before_status([&](const platform::ServiceStatus& status) {
    // Lets a single stop through: the reports caused by that stop come back into this hook, and a
    // second stop would change the expected list.
    if (status.current_state != GetParam().in_flight || stopped_once) return;
    stopped_once = true;
    // Sent from inside the report, when the host has chosen the state but the control manager has
    // not recorded it yet.
    scm.SendControl(platform::kServiceControlStop);
  });
  RunService();
  // Makes sure the hook was reached; without this check a run that never reported the state would
  // be harder to tell from a wrong order.
  EXPECT_TRUE(stopped_once);
  EXPECT_THAT(scm.states(), ElementsAreArray(GetParam().states));
  ExpectReportFields();
}

// The held-up report may still arrive, but ahead of stop pending. With start pending held up,
// running must not be reported at all.
INSTANTIATE_TEST_SUITE_P(Reports, ReportInFlightTest,
                         ::testing::Values(InFlightCase{"StartPending",
                                                        kServiceStartPending,
                                                        {kServiceStartPending, kServiceStopPending,
                                                         kServiceStopped}},
                                           InFlightCase{"Running",
                                                        kServiceRunning,
                                                        {kServiceStartPending, kServiceRunning,
                                                         kServiceStopPending, kServiceStopped}}),
                         [](const ::testing::TestParamInfo<InFlightCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ServiceRunTest, StopAfterTheStoppedReportChangesNothing) {
  probe.set_action([this] { scm.SendControl(platform::kServiceControlStop); });
  RunService();
  // Called directly, since the run and its dispatcher are over. A report now would bring a stopped
  // service back to stop pending.
  ControlHandler(platform::kServiceControlStop);
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
}

TEST_F(ServiceRunTest, RepeatedStopsQueueOneQuitOnly) {
  // Both stops arrive in one action, so the second is handled before the loop can act on the
  // first.
  probe.set_action([this] {
    scm.SendControl(platform::kServiceControlStop);
    scm.SendControl(platform::kServiceControlStop);
  });
  RunService();
  // The second stop is still answered with a stop-pending report of its own, but it must not post
  // another quit.
  EXPECT_EQ(QuitsPosted(), 1);
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopPending, kServiceStopped));
}

TEST_F(ServiceRunTest, HandlerThatCannotBeRegisteredRunsNothingAndReportsNothing) {
  scm.FailRegisterHandler(platform::kErrorInvalidParameter);
  RunService();
  // Without a registered handler there is no status handle to report with, so the event log is the
  // only place where the fault shows.
  EXPECT_TRUE(scm.statuses().empty());
  EXPECT_EQ(agent_creations, 0);
  EXPECT_THAT(event_log.texts(), ElementsAre("Handler not installed"));
}

TEST_F(ServiceRunTest, DispatcherThatRefusesLeavesAPlainProcessRunWritingToStandardOutput) {
  // The dispatcher then refuses, which is how the host finds out that it was started as an
  // ordinary program.
  scm.set_not_started_by_scm();
  // As a plain process the run ends when the last module lock goes.
  LockModule();
  // Brings the count taken above from 1 to 0, and that ends a plain run; no control manager is
  // there to send a stop.
  probe.set_action([] { UnlockModule(); });
  ::testing::internal::CaptureStdout();
  RunService();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(theHost.as_service.load());
  // Compares the complete output, so the same two texts must come in order, each on its own line,
  // and nothing else.
  EXPECT_EQ(out, "Service started\nService stopped\n");
  EXPECT_TRUE(scm.statuses().empty());
  EXPECT_TRUE(event_log.events().empty());
  // No service thread is made in this mode: the loop ran on the thread that called RunService.
  EXPECT_EQ(theHost.run_thread_id.load(), platform::OsThreadId());
}

TEST_F(ServiceRunTest, ModuleLockReachingZeroUnderTheControlManagerKeepsTheServiceRunning) {
  // Gives the first action a lock to release, so that the count really falls to zero during the
  // run.
  LockModule();
  // A quit queued by the unlock would end the loop before the second action.
  probe.set_actions(
      {[] { UnlockModule(); }, [this] { scm.SendControl(platform::kServiceControlStop); }});
  RunService();
  // The second run of the probe shows that the loop went on after the unlock and ended only by the
  // stop.
  EXPECT_EQ(probe.runs(), 2);
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
}

// A start that cannot do the service's job ends the service: an error event says why,
// and the stopped report carries the reason's code for the control manager.
TEST_F(ServiceRunTest, AgentThatCannotStartStopsTheServiceWithItsReason) {
  // This form of the hook takes the report, fills in the cause and answers false, as an agent that
  // cannot start would do.
  theHost.create_agent = [](agent::StartReport* report) {
    report->Fail(agent::StartFailure::kScopeMissing, 2, "HKEY_LOCAL_MACHINE\\S\\PartialDiscovery");
    return false;
  };
  RunService();
  // There is no stop pending, because nobody asked for a stop; the service goes from running
  // straight to stopped.
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopped));
  // This code tells the control manager to look at the service's own code in the field checked
  // next.
  EXPECT_EQ(scm.statuses().back().win32_exit_code, platform::kErrorServiceSpecificError);
  EXPECT_EQ(scm.statuses().back().service_specific_exit_code, kExitNoScope);
  const auto events = event_log.events();
  // The reason stands between the usual start and stop events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].text,
            "no discovery scope: HKEY_LOCAL_MACHINE\\S\\PartialDiscovery is missing; see README "
            "(discovery scope)");
  EXPECT_EQ(events[1].type, platform::kEventlogErrorType);
  EXPECT_EQ(events[2].text, "Service stopped");
  EXPECT_EQ(probe.runs(), 0) << "the loop ran without an agent";
}

TEST_F(ServiceRunTest, StartCutShortByAStopIsNoFailure) {
  theHost.create_agent = [this](agent::StartReport* report) {
    // The stop comes before the failure is recorded, so the report carries a cause that the host
    // must pass over.
    scm.SendControl(platform::kServiceControlStop);
    report->Fail(agent::StartFailure::kAgentManagerAttach, platform::kEFail);
    return false;
  };
  RunService();
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
  // Checks that the exit codes stayed 0 although the report holds an error.
  ExpectReportFields();
  // No error event may appear between the two usual ones.
  EXPECT_THAT(event_log.texts(), ElementsAre("Service started", "Service stopped"));
}

// Under Win32 a thread has a message queue only once it asks for one (or makes a
// window). The run thread asks before the agent, whose window may never be made, and so
// before any quit can be posted to it.
struct QueueCase {
  const char* label;
  // Chooses between a run under the control manager and one as a plain process; each has its own
  // thread and its own way to end.
  bool as_service;
};

class RunThreadQueueTest : public ServiceRunTest,
                           public ::testing::WithParamInterface<QueueCase> {};

TEST_P(RunThreadQueueTest, IsAskedForBeforeTheAgentIsCreated) {
  scm.set_not_started_by_scm(!GetParam().as_service);
  std::uint32_t run_thread = 0;
  // Copied at the moment the agent is created. The list read after the run could not show whether
  // the queue was asked for in time.
  std::vector<std::uint32_t> queues_before_agent;
  theHost.create_agent = [&] {
    // The hook runs on the loop's thread, so this is the id the queue must belong to.
    run_thread = platform::OsThreadId();
    queues_before_agent = windows.queue_threads();
    // An agent that fails without a window; a stop, or the last unlock, ends the run.
    if (GetParam().as_service) {
      scm.SendControl(platform::kServiceControlStop);
    } else {
      // Takes the count to 1 and back to 0. This pair ends only a plain run; under the control
      // manager the service would go on.
      LockModule();
      UnlockModule();
    }
    return false;
  };
  ::testing::internal::CaptureStdout();
  // The captured output is thrown away; it only keeps the plain run's lines out of the test's own
  // output.
  RunService();
  ::testing::internal::GetCapturedStdout();
  // Exactly one entry: the queue was asked for once, and by the thread that creates the agent.
  EXPECT_THAT(queues_before_agent, ElementsAre(run_thread));
}

INSTANTIATE_TEST_SUITE_P(Modes, RunThreadQueueTest,
                         ::testing::Values(QueueCase{"UnderTheControlManager", true},
                                           QueueCase{"AsAPlainProcess", false}),
                         [](const ::testing::TestParamInfo<QueueCase>& info) {
                           return std::string(info.param.label);
                         });

// What the run body asks of COM and the security facility.
struct SecurityCase {
  const char* label;
  bool impersonating;
  const char* setting;  // null: no setting
  // The account that must own the descriptor, normally the token's user.
  const char* owner;
  const char* group;
  // Compared as a list, so the order of the accounts counts as well.
  std::vector<std::string> admitted;
  // The last three fields have defaults, so that a row needs them only for a token that fails,
  // accounts that are refused or a trace.
  bool token_unreadable = false;
  std::vector<std::string> refused = {};  // well-formed accounts the system cannot map
  std::vector<std::string> traced = {};   // texts the trace must mention
};

// The process and the thread accounts differ in their middle numbers, 7-7-7 and 9-9-9, so the
// descriptor shows which token it was built from.
constexpr const char* kProcessUser = "S-1-5-21-7-7-7-500";
constexpr const char* kProcessGroup = "S-1-5-21-7-7-7-513";
constexpr const char* kThreadUser = "S-1-5-21-9-9-9-1105";
constexpr const char* kThreadGroup = "S-1-5-21-9-9-9-513";
constexpr const char* kAdministrators = "S-1-5-32-544";

class RunSecurityTest : public ServiceRunTest,
                        public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(RunSecurityTest, DescriptorComesFromTheTokenAndTheSetting) {
  const SecurityCase& c = GetParam();
  // Switched on before the run, since the trace of the descriptor is written while the run starts.
  kernel.RecordAppends();
  if (c.impersonating) security.Impersonate({kThreadUser, kThreadGroup});
  // The error is access denied, not a missing thread token. The matching row therefore expects no
  // fallback to the process account, which is absent from its list.
  if (c.token_unreadable) security.set_thread_token_error(platform::kErrorAccessDenied);
  for (const std::string& sid : c.refused) security.Refuse(sid);
  // A null setting leaves the value out of the registry altogether.
  if (c.setting != nullptr)
    testing::SetTextValue(platform::kHkeyLocalMachine, kSecurityKey, kAdmittedAccountsValue,
                          c.setting);
  probe.set_action([this] { scm.SendControl(platform::kServiceControlStop); });
  RunService();

  // The token is asked for once; the pair holds the access wanted and the flag checked below.
  ASSERT_EQ(security.thread_opens().size(), 1u);
  EXPECT_EQ(security.thread_opens()[0].first, platform::kTokenQuery);
  EXPECT_FALSE(security.thread_opens()[0].second) << "checked in the thread's own context";
  const auto descriptors = security.descriptors();
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].owner, c.owner);
  EXPECT_EQ(descriptors[0].group, c.group);
  EXPECT_EQ(descriptors[0].allowed, c.admitted);
  // Both counts are taken after the run: tokens must be closed and descriptors released by then.
  EXPECT_EQ(security.open_tokens(), 0);
  EXPECT_EQ(security.live_descriptors(), 0);

  // The order matters: security is set up after COM is initialised, and the uninitialise at the
  // end pairs with the initialise.
  EXPECT_THAT(com.calls(), ElementsAre("Initialize(0)", "InitializeSecurity", "Uninitialize"));
  const auto calls = com.security_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].descriptor, nullptr) << "a null descriptor admits every caller";
  EXPECT_EQ(calls[0].authn_level, 4);
  EXPECT_EQ(calls[0].imp_level, 3);
  EXPECT_EQ(calls[0].capabilities, 0u);

  // All appended pieces are joined, so it does not matter which of them holds an expected text.
  std::string trace;
  for (const auto& append : kernel.appends()) trace += append.text;
  for (const std::string& text : c.traced) EXPECT_THAT(trace, ::testing::HasSubstr(text));
  // A row without expected texts demands silence, so an unexpected warning fails the test.
  if (c.traced.empty()) {
    EXPECT_EQ(trace, "");
  }
}

// Two kinds of bad entry differ in effect. A malformed one is dropped alone: 4294967296 is one
// more than 32 bits can hold, so of the four entries in that row only S-1-5-32-544 remains. A
// well-formed account that the system refuses discards the whole setting, even the Administrators
// entry beside it, and the default list is used.
INSTANTIATE_TEST_SUITE_P(
    Tokens, RunSecurityTest,
    ::testing::Values(SecurityCase{"ProcessTokenByDefault",
                                   false,
                                   nullptr,
                                   kProcessUser,
                                   kProcessGroup,
                                   {"S-1-5-18", kAdministrators, kProcessUser}},
                      SecurityCase{"ThreadTokenWhenImpersonating",
                                   true,
                                   nullptr,
                                   kThreadUser,
                                   kThreadGroup,
                                   {"S-1-5-18", kAdministrators, kThreadUser}},
                      SecurityCase{"SettingNarrowsTheList",
                                   false,
                                   kAdministrators,
                                   kProcessUser,
                                   kProcessGroup,
                                   {kAdministrators}},
                      SecurityCase{"SettingWithTheTokenAccount",
                                   true,
                                   "TokenUser;S-1-5-21-1-1-1-2000",
                                   kThreadUser,
                                   kThreadGroup,
                                   {kThreadUser, "S-1-5-21-1-1-1-2000"}},
                      // Entries that are no SID are left out one by one, not the whole list.
                      SecurityCase{"MalformedEntriesSkippedAndTraced",
                                   false,
                                   "S-1-5-;S-1-5-32-544;S-1-5-18x;S-1-5-32-4294967296",
                                   kProcessUser,
                                   kProcessGroup,
                                   {kAdministrators},
                                   false,
                                   {},
                                   {"\"S-1-5-\"", "\"S-1-5-18x\"", "\"S-1-5-32-4294967296\""}},
                      SecurityCase{"NothingConvertsGivesTheDefault",
                                   false,
                                   "S-1-;Everyone",
                                   kProcessUser,
                                   kProcessGroup,
                                   {"S-1-5-18", kAdministrators, kProcessUser},
                                   false,
                                   {},
                                   {"\"S-1-\"", "\"Everyone\""}},
                      // A well-formed account the system cannot map: the default list is admitted.
                      SecurityCase{"AccountTheSystemRefusesGivesTheDefault",
                                   false,
                                   "S-1-5-21-5-5-5-1234;S-1-5-32-544",
                                   kProcessUser,
                                   kProcessGroup,
                                   {"S-1-5-18", kAdministrators, kProcessUser},
                                   false,
                                   {"S-1-5-21-5-5-5-1234"},
                                   {"the default accounts"}},
                      // No owner from the token: the built-in Administrators own it, and the
                      // token's own account is unknown.
                      SecurityCase{"UnreadableTokenStillGivesADescriptor",
                                   false,
                                   nullptr,
                                   kAdministrators,
                                   kAdministrators,
                                   {"S-1-5-18", kAdministrators},
                                   true,
                                   {},
                                   {"token cannot be read"}}),
    [](const ::testing::TestParamInfo<SecurityCase>& info) {
      return std::string(info.param.label);
    });

// Not even the default list converts: the run ends rather than admit every caller.
struct OpenRunCase {
  const char* label;
  bool as_service;
};

class DescriptorThatCannotBeBuiltTest : public ServiceRunTest,
                                        public ::testing::WithParamInterface<OpenRunCase> {};

TEST_P(DescriptorThatCannotBeBuiltTest, EndsTheRunInsteadOfStartingOpen) {
  kernel.RecordAppends();
  // Two failures cover the first attempt and the one after it, so no descriptor is left to use.
  security.FailBuilds(2, platform::kErrorAccessDenied);
  scm.set_not_started_by_scm(!GetParam().as_service);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunService();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // After the second failure no further attempt is made.
  EXPECT_EQ(security.builds(), 2);
  EXPECT_TRUE(com.security_calls().empty());
  // COM was initialised before the descriptor failed, so it still has to be uninitialised on this
  // way out.
  EXPECT_THAT(com.calls(), ElementsAre("Initialize(0)", "Uninitialize"));
  EXPECT_EQ(agent_creations, 0);
  EXPECT_EQ(theHost.status.win32_exit_code, platform::kErrorInvalidSecurityDescr);
  if (GetParam().as_service) {
    // Running is not reported, and no agent is created: the run ends while the service is still
    // starting.
    EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceStopped));
    ASSERT_FALSE(scm.statuses().empty());
    EXPECT_EQ(scm.statuses().back().win32_exit_code, platform::kErrorInvalidSecurityDescr);
    EXPECT_THAT(event_log.texts(),
                ElementsAre("COM security could not be set up", "Service stopped"));
  } else {
    // As a plain process the fault goes to standard error and the closing line to standard output,
    // so the two are captured apart.
    EXPECT_EQ(errors, "COM security could not be set up\n");
    EXPECT_EQ(out, "Service stopped\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DescriptorThatCannotBeBuiltTest,
                         ::testing::Values(OpenRunCase{"UnderTheControlManager", true},
                                           OpenRunCase{"AsAPlainProcess", false}),
                         [](const ::testing::TestParamInfo<OpenRunCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ServiceRunTest, FailedComInitialisationIsNotUndoneAndTheRunGoesOn) {
  com.set_initialize_result(static_cast<platform::HResult>(0x80010106u));  // changed mode
  probe.set_action([this] { scm.SendControl(platform::kServiceControlStop); });
  RunService();
  // Uninitialize belongs only to an Initialize that succeeded, so it is missing here, while
  // security is still set up.
  EXPECT_THAT(com.calls(), ElementsAre("Initialize(0)", "InitializeSecurity"));
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
}

// The event texts: never a format, at most 255 bytes.
struct EventTextCase {
  const char* label;
  std::string text;
  std::string written;
};

// No run is needed for these tests, so the fixture builds on HostWorld directly and calls InitHost
// itself for the service name.
class HostEventTest : public testing::HostWorld,
                      public ::testing::WithParamInterface<EventTextCase> {
 protected:
  HostEventTest() { InitHost(0, kServiceNameId); }
};

TEST_P(HostEventTest, EventLogGetsTheTextAsItStands) {
  LogHostEvent(GetParam().text.c_str());
  EXPECT_THAT(event_log.texts(), ElementsAre(GetParam().written));
}

TEST_P(HostEventTest, StandardOutputGetsTheTextAsItStands) {
  // This flag decides where a message goes. It is cleared by hand because no refusing dispatcher
  // does it here.
  theHost.as_service = false;
  ::testing::internal::CaptureStdout();
  LogHostEvent(GetParam().text.c_str());
  // The line end is added to the text and does not count towards its 255 bytes.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().written + "\n");
}

// The long row hands over 302 bytes, 300 letters and "%s", and keeps the first 255. The row with
// conversions would read arguments that were not passed, and %n would even write through one, if
// the text were used as a format. An empty text is still written.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostEventTest,
    ::testing::Values(EventTextCase{"Plain", "Service started", "Service started"},
                      EventTextCase{"Conversions", "100% %s %d %n %%", "100% %s %d %n %%"},
                      EventTextCase{"Longest", std::string(255, 'a'), std::string(255, 'a')},
                      EventTextCase{"CutToTheBuffer", std::string(300, 'b') + "%s",
                                    std::string(255, 'b')},
                      EventTextCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<EventTextCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(ServiceRunTest, EventSourceThatCannotBeOpenedDropsTheMessage) {
  event_log.FailOpen();
  // Called without a run; InitHost has already chosen the event log as the target.
  LogHostEvent("Service started");
  EXPECT_TRUE(event_log.events().empty());
}

TEST_F(ServiceRunTest, InitHostGivesTheNameAndTheStatusRecordAndInstallsTheModuleLock) {
  EXPECT_STREQ(theHost.service_name, kServiceName);
  EXPECT_TRUE(theHost.as_service.load());
  EXPECT_EQ(theHost.status_handle, 0u);
  // Written as plain numbers, unlike in ExpectReportFields, so a wrong value in the named
  // constants would show here.
  EXPECT_EQ(theHost.status.service_type, 0x10u);
  EXPECT_EQ(theHost.status.current_state, kServiceStopped);
  EXPECT_EQ(theHost.status.controls_accepted, 1u);
  // Ends the test on a mismatch, because the following lines use the pointer.
  ASSERT_EQ(agent::CurrentModuleLock(), &HostModuleLock());
  // Lock answers the new count, and the next line shows that it is the host's own counter that
  // moved.
  EXPECT_EQ(agent::CurrentModuleLock()->Lock(), 1);
  EXPECT_EQ(theHost.lock_count.load(), 1);
  // Takes the count back to 0, so the test leaves no lock behind in the global host.
  EXPECT_EQ(agent::CurrentModuleLock()->Unlock(), 0);
}

TEST_F(ServiceRunTest, ServiceNameLongerThanItsBufferIsCut) {
  // Replaces the string resource from which the service name is loaded.
  resources.Set("STRING", 100, std::string(400, 'n'));
  // Called a second time, as the constructor has already set the usual name.
  InitHost(0, kServiceNameId);
  // 255 characters remain of 400. The comparison reads the name as a C string, so it also shows
  // that the cut name is still terminated.
  EXPECT_EQ(std::string(theHost.service_name), std::string(255, 'n'));
}

}  // namespace
}  // namespace zep::host
