#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/common/window_manager.h"
#include "platform/env.h"
#include "platform/portable/file_registry.h"
#include "platform/portable/registry_scm.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_scm.h"
#include "tests/platform/registry_helpers.h"

namespace zep::platform {
namespace {

using ::testing::ElementsAre;
using testing::ReadValue;
using testing::Text;

constexpr char kName[] = "Tavix TNG-KOA AutoDiscovery";

// Members depend on each other in declaration order: the registry file lies in the folder, and the
// manager holds a pointer to the registry. Destruction runs in reverse, so the folder is removed
// only after both users of it are gone.
class RegistryScmTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  portable::FileRegistry registry_{folder_.File("registry.reg")};
  portable::RegistryScm scm_{&registry_};

  // A full configuration whose values the tests read back. The quotes around the binary path are
  // part of the string and are expected to reach the registry unchanged.
  ServiceConfig Config() const {
    ServiceConfig c;
    c.service_name = kName;
    c.display_name = kName;
    c.desired_access = kServiceAllAccess;
    c.service_type = kServiceWin32OwnProcess | kServiceInteractiveProcess;
    c.start_type = kServiceAutoStart;
    c.error_control = kServiceErrorNormal;
    c.binary_path = "\"/opt/zep/zeptngagent\"";
    return c;
  }
  std::string Key() const { return std::string(portable::kServicesKey) + "\\" + kName; }
};

TEST_F(RegistryScmTest, DispatcherRefusesAProcessItDidNotStart) {
  // The lambda fails the test if it is ever called, so this checks both the error code and that no
  // service main was started.
  EXPECT_EQ(scm_.RunDispatcher(kName, [](std::uint32_t, char**) { FAIL(); }),
            kErrorFailedServiceControllerConnect);
  // Without a dispatcher there is no handle to be had: registration answers 0, and even a nonzero
  // handle such as 1 is refused for status reports.
  EXPECT_EQ(scm_.RegisterHandler(kName, [](std::uint32_t) {}), 0u);
  EXPECT_FALSE(scm_.SetStatus(1, ServiceStatus{}));
}

TEST_F(RegistryScmTest, CreateWritesTheServiceEntryAsWindowsKeepsIt) {
  const ScHandle manager = scm_.OpenManager(nullptr, nullptr, kScManagerAllAccess);
  ASSERT_NE(manager, 0u);
  const ScHandle service = scm_.Create(manager, Config());
  ASSERT_NE(service, 0u);
  ASSERT_TRUE(scm_.SetDescription(service, "What it does."));
  struct Expected {
    const char* name;
    std::uint32_t type;
    testing::Bytes data;
  };
  for (const Expected& e :
       {Expected{"ImagePath", kRegExpandSz, Text("\"/opt/zep/zeptngagent\"")},
        Expected{"DisplayName", kRegSz, Text(kName)}, Expected{"Start", kRegDword, {2, 0, 0, 0}},
        Expected{"Type", kRegDword, {0x10, 0x01, 0, 0}},
        Expected{"ErrorControl", kRegDword, {1, 0, 0, 0}},
        Expected{"Description", kRegSz, Text("What it does.")},
        Expected{"ObjectName", kRegSz, Text("LocalSystem")}}) {
    const testing::Read r = ReadValue(registry_, kHkeyLocalMachine, Key(), e.name);
    ASSERT_EQ(r.error, kErrorSuccess) << e.name;
    EXPECT_EQ(r.type, e.type) << e.name;
    EXPECT_EQ(r.data, e.data) << e.name;
  }
  EXPECT_TRUE(scm_.Close(service));
  EXPECT_TRUE(scm_.Close(manager));
}

// The steps build on each other: the service is missing, created, refused as a duplicate,
// reopened, deleted, and missing again.
TEST_F(RegistryScmTest, ManagementResultsOfAServiceThatNeverRuns) {
  const ScHandle manager = scm_.OpenManager(nullptr, nullptr, kScManagerAllAccess);
  EXPECT_EQ(scm_.Open(manager, kName, kServiceAllAccess), 0u);
  EXPECT_EQ(scm_.LastError(), kErrorServiceDoesNotExist);
  const ScHandle created = scm_.Create(manager, Config());
  ASSERT_NE(created, 0u);
  EXPECT_EQ(scm_.Create(manager, Config()), 0u);
  EXPECT_EQ(scm_.LastError(), kErrorServiceExists);
  // Closing the handle leaves the service in place, which the Open below relies on.
  scm_.Close(created);

  // The lower-case spelling must find the service created under the mixed-case name.
  const ScHandle service = scm_.Open(manager, "tavix tng-koa autodiscovery", kServiceAllAccess);
  ASSERT_NE(service, 0u);
  ServiceStatus status;
  ASSERT_TRUE(scm_.Query(service, &status));
  EXPECT_EQ(status.current_state, kServiceStopped);
  EXPECT_EQ(status.service_type, kServiceWin32OwnProcess | kServiceInteractiveProcess);
  // A service that is not running cannot be stopped. The call fails, and the status still reads
  // stopped afterwards.
  EXPECT_FALSE(scm_.Control(service, kServiceControlStop, &status));
  EXPECT_EQ(scm_.LastError(), kErrorServiceNotActive);
  EXPECT_EQ(status.current_state, kServiceStopped);

  // Deletion takes the registry values away at once, although the handle is still open. A second
  // Delete through that handle reports a service marked for deletion, not a missing one.
  ASSERT_TRUE(scm_.Delete(service));
  EXPECT_EQ(ReadValue(registry_, kHkeyLocalMachine, Key(), "ImagePath").error, kErrorFileNotFound);
  EXPECT_FALSE(scm_.Delete(service));
  EXPECT_EQ(scm_.LastError(), kErrorServiceMarkedForDelete);
  EXPECT_TRUE(scm_.Close(service));
  // A closed handle is no longer valid, so closing it twice fails instead of passing unnoticed.
  EXPECT_FALSE(scm_.Close(service));
  EXPECT_EQ(scm_.LastError(), kErrorInvalidHandle);
  EXPECT_EQ(scm_.Open(manager, kName, kServiceAllAccess), 0u);
  scm_.Close(manager);
  // Naming another machine gives no manager handle.
  EXPECT_EQ(scm_.OpenManager("\\\\other", nullptr, kScManagerAllAccess), 0u);
}

TEST_F(RegistryScmTest, ANameWithASeparatorNamesNoService) {
  // A key below a service's key, which no service name can reach.
  RegKey below = 0;
  ASSERT_EQ(registry_.CreateKey(kHkeyLocalMachine, (Key() + "\\Parameters").c_str(), kKeyAllAccess,
                                &below),
            kErrorSuccess);
  registry_.CloseKey(below);
  const ScHandle manager = scm_.OpenManager(nullptr, nullptr, kScManagerAllAccess);
  for (const std::string& name : {std::string(kName) + "\\Parameters", std::string(kName) + "/x"}) {
    EXPECT_EQ(scm_.Open(manager, name.c_str(), kServiceAllAccess), 0u) << name;
    EXPECT_EQ(scm_.LastError(), 123u) << name;  // ERROR_INVALID_NAME
  }
  scm_.Close(manager);
}

TEST_F(RegistryScmTest, LastErrorBelongsToTheThread) {
  EXPECT_FALSE(scm_.Close(0x4242));
  // The start value 99 is no expected result, so success below can only come from the other
  // thread's own LastError.
  Win32Error other = 99;
  std::thread([&] {
    // This call leaves success as the last error of the new thread. The failed Close on the test's
    // thread must still show its invalid handle after the join.
    scm_.OpenManager(nullptr, nullptr, 0);
    other = scm_.LastError();
  }).join();
  EXPECT_EQ(other, kErrorSuccess);
  EXPECT_EQ(scm_.LastError(), kErrorInvalidHandle);
}

TEST(DefaultScmTest, UsesTheRegistryInForce) {
  testing::TempFolder folder;
  portable::FileRegistry registry(folder.File("r.reg"));
  ScopedEnv env(Env{.registry = &registry});
  // The default manager is fetched while the scoped environment is active, so what it creates must
  // turn up in the local registry.
  ServiceControlManager& scm = *Env::Default().scm;
  const ScHandle manager = scm.OpenManager(nullptr, nullptr, kScManagerAllAccess);
  ServiceConfig config;
  config.service_name = "ZepProbe";
  config.binary_path = "/bin/true";
  const ScHandle service = scm.Create(manager, config);
  ASSERT_NE(service, 0u);
  // The configuration set no display name, and the service name is stored in its place.
  EXPECT_EQ(ReadValue(registry, kHkeyLocalMachine,
                      std::string(portable::kServicesKey) + "\\ZepProbe", "DisplayName")
                .data,
            Text("ZepProbe"));
  scm.Delete(service);
  scm.Close(service);
  scm.Close(manager);
}

// A service main in the shape of the host's: register, report, wait for stop, report.
struct FakeService {
  // The state is static because Main and Handler are static functions with no object to hold it.
  // It outlives a single test, so scm and stopping must be set before each run.
  static inline testing::TestScm* scm = nullptr;
  static inline ServiceStatusHandle handle = 0;
  static inline std::mutex mutex;
  static inline std::condition_variable stop;
  static inline bool stopping = false;

  static ServiceStatus Status(std::uint32_t state) {
    ServiceStatus s;
    s.service_type = kServiceWin32OwnProcess;
    s.current_state = state;
    // Stop is accepted only in the running state, and only a pending stop carries a wait hint.
    s.controls_accepted = state == kServiceRunning ? kServiceAcceptStop : 0;
    s.wait_hint = state == kServiceStopPending ? 3000 : 0;
    return s;
  }
  static void Handler(std::uint32_t control) {
    // Other controls, such as interrogate, return without a status report and so add nothing to
    // the recorded states.
    if (control != kServiceControlStop) return;
    // The pending stop is reported before Main is woken. Were the flag set first, Main could
    // report stopped ahead of it.
    scm->SetStatus(handle, Status(kServiceStopPending));
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    stop.notify_all();
  }
  static void Main(std::uint32_t argc, char** argv) {
    ASSERT_EQ(argc, 1u);
    EXPECT_STREQ(argv[0], kName);
    handle = scm->RegisterHandler(kName, &Handler);
    scm->SetStatus(handle, Status(kServiceStartPending));
    scm->SetStatus(handle, Status(kServiceRunning));
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a stop that arrives before the wait begins: the flag is then already
    // set, and Main does not wait for a notification that has passed.
    stop.wait(lock, [] { return stopping; });
    scm->SetStatus(handle, Status(kServiceStopped));
  }
};

TEST(TestScmTest, DrivesAServiceRunWithControlsFromAnotherThread) {
  testing::TestScm scm;
  FakeService::scm = &scm;
  FakeService::stopping = false;
  std::thread controller;
  // The controls come from their own thread, started when running is reported, so the stop cannot
  // come before the service is up.
  scm.set_on_status([&](const ServiceStatus& s) {
    if (s.current_state == kServiceRunning)
      controller = std::thread([&] {
        EXPECT_TRUE(scm.SendControl(kServiceControlInterrogate));
        EXPECT_TRUE(scm.SendControl(kServiceControlStop));
      });
  });
  EXPECT_EQ(scm.RunDispatcher(kName, &FakeService::Main), kErrorSuccess);
  controller.join();
  EXPECT_THAT(scm.states(), ElementsAre(kServiceStartPending, kServiceRunning, kServiceStopPending,
                                        kServiceStopped));
  EXPECT_EQ(scm.statuses()[1], FakeService::Status(kServiceRunning));
  EXPECT_EQ(scm.statuses()[2].wait_hint, 3000u);
  EXPECT_EQ(scm.dispatched_service(), kName);
  EXPECT_EQ(scm.handler_service(), kName);
  // The handler ran on the dispatcher's thread, the main on one of its own.
  EXPECT_EQ(scm.dispatcher_thread_id(), OsThreadId());
  EXPECT_NE(scm.main_thread_id(), OsThreadId());
  // Two entries, one for interrogate and one for stop, both on the thread that called
  // RunDispatcher.
  EXPECT_THAT(scm.handler_thread_ids(), ElementsAre(OsThreadId(), OsThreadId()));
}

TEST(TestScmTest, RefusesWhenTheProcessWasNotStartedByIt) {
  testing::TestScm scm;
  scm.set_not_started_by_scm();
  EXPECT_EQ(scm.RunDispatcher(kName, [](std::uint32_t, char**) { FAIL(); }),
            kErrorFailedServiceControllerConnect);
  EXPECT_TRUE(scm.statuses().empty());
  EXPECT_FALSE(scm.SendControl(kServiceControlStop));  // no handler
}

TEST(TestScmTest, FailedHandlerRegistrationAndStatusWithoutAHandle) {
  testing::TestScm scm;
  scm.FailRegisterHandler(kErrorInvalidParameter);
  EXPECT_EQ(scm.RegisterHandler(kName, [](std::uint32_t) {}), 0u);
  EXPECT_EQ(scm.LastError(), kErrorInvalidParameter);
  // Handle 0, as returned by the failed registration, is refused and leaves no recorded status.
  EXPECT_FALSE(scm.SetStatus(0, ServiceStatus{}));
  EXPECT_TRUE(scm.statuses().empty());
}

TEST(TestScmTest, ScriptedManagementSideRecordsEveryCall) {
  testing::TestScm scm;
  scm.Install("Other", {"Other service", "c:\\other.exe", kServiceWin32OwnProcess, 3, 1});
  // Three answers are scripted but four queries follow; the fourth, with the script used up,
  // answers stopped again.
  scm.ScriptQueryStates({kServiceStopPending, kServiceStopPending, kServiceStopped});
  scm.ScriptControl(true, kServiceStopPending);
  const ScHandle manager = scm.OpenManager(nullptr, nullptr, kScManagerAllAccess);
  const ScHandle other = scm.Open(manager, "other", kServiceStop);
  ASSERT_NE(other, 0u);
  ServiceStatus status;
  EXPECT_TRUE(scm.Control(other, kServiceControlStop, &status));
  EXPECT_EQ(status.current_state, kServiceStopPending);
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(scm.Query(other, &status));
    seen.push_back(status.current_state);
  }
  EXPECT_THAT(seen, ElementsAre(kServiceStopPending, kServiceStopPending, kServiceStopped,
                                kServiceStopped));
  // The failure applies to one call: the first Delete is denied and the second removes the
  // service.
  scm.FailNext("Delete", kErrorAccessDenied);
  EXPECT_FALSE(scm.Delete(other));
  EXPECT_EQ(scm.LastError(), kErrorAccessDenied);
  EXPECT_TRUE(scm.Delete(other));
  EXPECT_FALSE(scm.IsInstalled("Other"));
  EXPECT_EQ(scm.Open(manager, "Other", kServiceStop), 0u);
  EXPECT_EQ(scm.LastError(), kErrorServiceDoesNotExist);

  ServiceConfig config;
  config.service_name = kName;
  config.display_name = kName;
  config.service_type = kServiceWin32OwnProcess;
  config.start_type = kServiceAutoStart;
  config.binary_path = "\"c:\\zep\\ZEPTNGAgent.exe\"";
  const ScHandle created = scm.Create(manager, config);
  ASSERT_NE(created, 0u);
  EXPECT_EQ(scm.Create(manager, config), 0u);
  EXPECT_EQ(scm.LastError(), kErrorServiceExists);
  EXPECT_EQ(scm.Installed(kName)->binary_path, "\"c:\\zep\\ZEPTNGAgent.exe\"");
  scm.Close(created);
  scm.Close(other);
  scm.Close(manager);
  EXPECT_EQ(scm.open_handles(), 0);
  // Failed calls are listed too, such as the denied Delete, the Open of the deleted service and
  // the duplicate Create. Setup and inspection calls like Install and IsInstalled are not.
  EXPECT_THAT(scm.call_names(), ElementsAre("OpenManager", "Open", "Control", "Query", "Query",
                                            "Query", "Query", "Delete", "Delete", "Open", "Create",
                                            "Create", "Close", "Close", "Close"));
  const std::vector<testing::ScmCall> calls = scm.calls();
  // The name is recorded as the caller wrote it, not as it was installed. Index 10 below is the
  // first Create, after one OpenManager, two Opens, one Control, four Queries and two Deletes.
  EXPECT_EQ(calls[1].service, "other");
  EXPECT_EQ(calls[1].access, kServiceStop);
  EXPECT_EQ(calls[2].control, kServiceControlStop);
  EXPECT_EQ(calls[10].config.start_type, kServiceAutoStart);
}

}  // namespace
}  // namespace zep::platform
