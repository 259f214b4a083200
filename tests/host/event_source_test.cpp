// What registration adds for the event viewer and the services list (the event source
// under the Application log, the service's description), and that every way out of the
// service state takes it away again.
#include "host/event_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/registration.h"
#include "host/service_host.h"
#include "tests/host/host_world.h"
#include "tests/host/registry_view.h"

namespace zep::host {
namespace {

using platform::kHkeyLocalMachine;
using testing::KeyExists;
using testing::kServiceName;

// Works through the host's own entry point: a test runs an option with Run, then looks at the
// registry and the control manager that HostWorld set up. Both belong to the fixture, so commands
// run in one test build on each other's results.
class EventSourceTest : public testing::HostWorld {
 protected:
  // The arguments are appended straight to the module path, so they must begin with a blank: "
  // -Service" gives "/opt/tavix/x-y/zeptngagent -Service". An option that kept the host running
  // would be ended by the watchdog after its default 20 seconds, and Stop would then return true
  // and fail the test.
  int Run(const std::string& arguments) {
    kernel.set_command_line(std::string(kModulePath) + arguments);
    testing::Watchdog watchdog;
    const int code = HostMain(0);
    EXPECT_FALSE(watchdog.Stop()) << "the option did not end by itself";
    return code;
  }

  // The data holds bytes only when both opening the key and querying the value succeeded;
  // otherwise error tells why and data is empty.
  struct Value {
    platform::Win32Error error = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
  };
  Value Read(const char* name) const {
    auto& reg = *platform::Env::Current().registry;
    Value v;
    platform::RegKey key = 0;
    v.error = reg.OpenKey(kHkeyLocalMachine, EventSourceKey().c_str(), 0, platform::kKeyRead, &key);
    if (v.error != platform::kErrorSuccess) return v;
    v.data.resize(1024);
    // Size goes in as the buffer's capacity, 1024, and comes back as the length of the value, to
    // which the buffer is then cut.
    auto size = static_cast<std::uint32_t>(v.data.size());
    v.error = reg.QueryValue(key, name, &v.type, v.data.data(), &size);
    v.data.resize(v.error == platform::kErrorSuccess ? size : 0);
    reg.CloseKey(key);
    return v;
  }
};

TEST_F(EventSourceTest, ServiceRegistrationNamesTheProgramAsMessageFileAndDescribesTheService) {
  ASSERT_EQ(Run(" -Service"), 0);
  EXPECT_EQ(EventSourceKey(), std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\"
                                          "Application\\") +
                                  kServiceName);
  const Value file = Read("EventMessageFile");
  ASSERT_EQ(file.error, platform::kErrorSuccess);
  EXPECT_EQ(file.type, platform::kRegExpandSz);
  const std::string path(kModulePath);
  // The range ends one past size(), so the expected bytes include the terminating null that must
  // be stored with the text.
  EXPECT_EQ(file.data, std::vector<std::uint8_t>(path.c_str(), path.c_str() + path.size() + 1));
  const Value types = Read("TypesSupported");
  ASSERT_EQ(types.error, platform::kErrorSuccess);
  EXPECT_EQ(types.type, platform::kRegDword);
  EXPECT_EQ(types.data, (std::vector<std::uint8_t>{7, 0, 0, 0}));

  EXPECT_EQ(scm.Description(kServiceName), kServiceDescription);
}

struct SourceCase {
  const char* label;
  const char* first;   // the command that sets the machine up
  const char* second;  // the command under test ("" for none)
  bool fail_create;    // the second command's service entry cannot be made
  bool source_after;
};

class EventSourceCaseTest : public EventSourceTest,
                            public ::testing::WithParamInterface<SourceCase> {};

// The first command prepares the machine and the second is judged by what it leaves. Beyond the
// expected flag, the key must agree with the control manager's own record, so neither can exist
// without the other.
TEST_P(EventSourceCaseTest, TheSourceExistsExactlyWhileTheServiceIsRegistered) {
  const SourceCase& c = GetParam();
  Run(c.first);
  if (c.fail_create) {
    // The old entry is deleted first, so the new one must be refused for the case.
    scm.FailNext("Create", platform::kErrorAccessDenied);
  }
  // An empty second command means the first one is itself under test; running it would call the
  // host with no option at all.
  if (*c.second != '\0') Run(c.second);
  EXPECT_EQ(KeyExists(kHkeyLocalMachine, EventSourceKey()), c.source_after);
  EXPECT_EQ(KeyExists(kHkeyLocalMachine, EventSourceKey()), scm.IsInstalled(kServiceName));
  EXPECT_EQ(registry.open_handles(), 0u);
}

// In NoEntryNoSource the local server is registered first, then creating the service is refused,
// so neither the service nor its source may exist afterwards. UninstallLeavesItAsItWas expects
// true, which also requires the service itself to remain installed.
INSTANTIATE_TEST_SUITE_P(
    Options, EventSourceCaseTest,
    ::testing::Values(
        SourceCase{"LocalServerHasNone", " -RegServer", "", false, false},
        SourceCase{"ServiceAgainKeepsIt", " -Service", " -Service", false, true},
        SourceCase{"ConfigKeepsIt", " -Service", " -Config", false, true},
        SourceCase{"UninstallLeavesItAsItWas", " -Service", " -Uninstall", false, true},
        SourceCase{"RegServerFromServiceRemovesIt", " -Service", " -RegServer", false, false},
        SourceCase{"UnregServerRemovesIt", " -Service", " -UnregServer", false, false},
        SourceCase{"NoEntryNoSource", " -RegServer", " -Service", true, false}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zep::host
