// The service control manager's management side and the event log.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/win32.h"

namespace zep::platform::win32 {
namespace {

// Creates, queries and deletes a real service through Win32Scm, and writes one event through
// Win32EventLog. The fixture opens the service manager, removes any service of the test's name
// before and after the test, and supplies the configuration to create it with. The service is
// never started, so the program it names need not exist. Calls report failure by 0 or false and
// leave the reason in LastError, which has to be read before another call replaces it.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = scm_.OpenManager(nullptr, nullptr, kScManagerAllAccess);
    ASSERT_NE(manager_, 0u) << "error " << scm_.LastError();
    RemoveTestService();
  }
  void TearDown() override {
    RemoveTestService();
    if (manager_ != 0) scm_.Close(manager_);
  }

  // Does nothing when there is no such service, since Open then answers 0. Delete only marks a
  // service; it disappears once its last handle is closed, so the Close is part of the removal.
  void RemoveTestService() {
    if (const ScHandle old = scm_.Open(manager_, name_.c_str(), kServiceAllAccess); old != 0) {
      scm_.Delete(old);
      scm_.Close(old);
    }
  }

  // The names point into name_, so the configuration is valid only as long as the fixture.
  ServiceConfig Config() const {
    ServiceConfig config;
    config.service_name = name_.c_str();
    config.display_name = name_.c_str();
    config.desired_access = kServiceAllAccess;
    config.service_type = kServiceWin32OwnProcess | kServiceInteractiveProcess;
    config.start_type = kServiceDemandStart;
    config.error_control = kServiceErrorNormal;
    config.binary_path = "\"C:\\windows\\zeptng-absent.exe\"";
    return config;
  }

  // A service per test, so that tests may run side by side.
  const std::string name_ =
      std::string("ZEPTNG test ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  Win32Scm scm_;
  ScHandle manager_ = 0;
};

TEST_F(ServicesTest, CreatedServiceIsStoppedAndGoneAfterDelete) {
  const ScHandle service = scm_.Create(manager_, Config());
  ASSERT_NE(service, 0u) << "error " << scm_.LastError();
  ServiceStatus status;
  ASSERT_TRUE(scm_.Query(service, &status));
  EXPECT_EQ(status.current_state, kServiceStopped);
  // Masked because the service was created with the interactive flag as well, which may also be
  // set in the answer.
  EXPECT_EQ(status.service_type & kServiceWin32OwnProcess, kServiceWin32OwnProcess);
  EXPECT_TRUE(scm_.Delete(service));
  EXPECT_TRUE(scm_.Close(service));
  // The handle has been closed by now, so the deletion is complete and the name must be unknown.
  EXPECT_EQ(scm_.Open(manager_, name_.c_str(), kServiceQueryConfig), 0u);
  EXPECT_EQ(scm_.LastError(), kErrorServiceDoesNotExist);
}

TEST_F(ServicesTest, FailuresLeaveTheirReasonInLastError) {
  const ScHandle service = scm_.Create(manager_, Config());
  ASSERT_NE(service, 0u) << "error " << scm_.LastError();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below capture nothing and get everything they use
    // as arguments.
    bool (*call)(Win32Scm&, ScHandle manager, ScHandle service, const ServiceConfig&);
    Win32Error expected;
  };
  // The first two cases rely on the service created above: it must exist to be refused a second
  // time, and it must not be running.
  const Case cases[] = {
      {"create again",
       [](Win32Scm& scm, ScHandle manager, ScHandle, const ServiceConfig& config) {
         return scm.Create(manager, config) != 0;
       },
       kErrorServiceExists},
      {"stop a stopped service",
       [](Win32Scm& scm, ScHandle, ScHandle service, const ServiceConfig&) {
         ServiceStatus status;
         return scm.Control(service, kServiceControlStop, &status);
       },
       kErrorServiceNotActive},
      {"open an unknown service",
       [](Win32Scm& scm, ScHandle manager, ScHandle, const ServiceConfig&) {
         return scm.Open(manager, "ZEPTNG no such service", kServiceQueryConfig) != 0;
       },
       kErrorServiceDoesNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::SetLastError(0);
    // The last error was cleared just before, so the code read next cannot be left over from an
    // earlier case.
    EXPECT_FALSE(c.call(scm_, manager_, service, Config()));
    EXPECT_EQ(scm_.LastError(), c.expected);
  }
  // Only the handle is closed here; TearDown deletes the service by its name.
  scm_.Close(service);
}

TEST(EventLogTest, InformationEventIsReportedThroughAnOpenSource) {
  Win32EventLog log;
  const EventSource source = log.OpenSource(nullptr, "ZEPTNG platform test");
  ASSERT_NE(source, 0u);
  EXPECT_TRUE(log.Report(source, kEventlogInformationType, 0, 0, "Service started"));
  EXPECT_TRUE(log.CloseSource(source));
}

}  // namespace
}  // namespace zep::platform::win32
