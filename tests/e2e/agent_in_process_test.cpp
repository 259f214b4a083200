// The agent run by the host's own run body on a thread of this process, for the flows
// that only exist inside one process: the repository's window notifications about
// objects that another application of the process creates, and launch requests sent to
// the agent's window from another thread. The repository is the embedded one bound as
// the client library, the agent manager the stand-in created through COM from its
// registration, the platform the portable one. Also the agent manager's whole retry
// budget, whose waits the platform's kernel records instead of waiting them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/discovery_agent.h"
#include "host/service_host.h"
#include "platform/env.h"
#include "platform/testing/recording_kernel.h"
#include "repository/connection.h"
#include "repository/records.h"
#include "repository/wv_api.h"
#include "standins/worldview/embedded_library.h"
#include "tests/e2e/e2e_machine.h"

namespace zep::e2e {
namespace {

using ::testing::SizeIs;

class InProcessAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(machine.Register());
    ASSERT_NO_FATAL_FAILURE(machine.WriteScope({kWindowsClass, kUnixClass}));
    machine.LoadRepository({{kWindowsClass, "srv1", "Server 1", "10.1.2.3"},
                            {kUnixClass, "ux1", "Unix 1", "10.1.2.4"}});
  }

  void TearDown() override { StopAgent(); }

  // Runs the host on a thread of its own, as a plain process's first thread would, and
  // waits until the agent has started (its window registered for notifications).
  ::testing::AssertionResult StartAgent() {
    wv::Bind(&worldview::EmbeddedLibrary());
    repository::theConnection = repository::RepositoryConnection();
    repository::theBusinessView = repository::BusinessViewObject();
    host::InitHost(0, host::kServiceNameId);
    host::theHost.as_service = false;
    started_ = std::promise<bool>();
    std::future<bool> start = started_.get_future();
    host::theHost.create_agent = [this] {
      const bool ok = agent::CreateDiscoveryAgent();
      started_.set_value(ok);
      return ok;
    };
    run_thread_ = std::thread([] {
      host::RunHost();
      // The host leaves the agent to the end of the process; this process goes on.
      delete agent::theAgent;
      wv::WvStopNotify(repository::theConnection.repository_handle);
      repository::theConnection.Disconnect(true);
    });
    if (start.wait_for(kPatience) != std::future_status::ready)
      return ::testing::AssertionFailure() << "the agent's start did not end";
    host::theHost.create_agent = nullptr;
    if (!start.get()) return ::testing::AssertionFailure() << "the agent did not start";
    return ::testing::AssertionSuccess();
  }

  void StopAgent() {
    if (!run_thread_.joinable()) return;
    host::RequestHostStop();
    run_thread_.join();
    wv::Bind(nullptr);
  }

  ::testing::AssertionResult WaitForManagedSystem(const std::string& address) {
    if (WaitFor([&] {
          const Snapshot now = machine.Repository();
          const Object* system = now.ManagedSystemAt(address);
          return system != nullptr && IntOf(*system, "Launch_LParam").has_value();
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no managed system at " << address;
  }

  Machine machine;

 private:
  std::promise<bool> started_;
  std::thread run_thread_;
};

// Creates a host object the way another tool of the process would: an application
// registration and a repository handle of its own.
void CreateHostAsAnotherApplication(const char* class_name, const std::string& name,
                                    const std::string& address) {
  const wv::Library& library = worldview::EmbeddedLibrary();
  wv::Handle app = 0, repository = 0, values = 0;
  ASSERT_EQ(library.register_application("E2E_OTHER_TOOL", &app, 0), wv::kOk);
  ASSERT_EQ(library.open_repository(app, kRepository, &repository), wv::kOk);
  ASSERT_EQ(library.values_create(&values, 6), wv::kOk);
  const Uuid uuid = {0xE2, 0xE0, 0x77, 0x77, 1};
  const std::int32_t address_type = 1;
  library.values_add(values, "uuid", wv::kTypeUuid, 16, uuid.data(), 0);
  library.values_add(values, "name", wv::kTypeText, static_cast<std::int32_t>(name.size()),
                     name.c_str(), 0);
  const std::string label = "Added " + name;
  library.values_add(values, "label", wv::kTypeText, static_cast<std::int32_t>(label.size()),
                     label.c_str(), 0);
  library.values_add(values, "address", wv::kTypeText, static_cast<std::int32_t>(address.size()),
                     address.c_str(), 0);
  library.values_add(values, "address_type", wv::kTypeInteger, 4, &address_type, 0);
  EXPECT_EQ(library.create_object(repository, class_name, values), wv::kOk);
  library.values_free(&values);
  library.close_repository(&repository);
  library.end_application(&app);
}

TEST_F(InProcessAgentTest, AHostCreatedByAnotherApplicationIsHandedToTheAgentManager) {
  // 10.1.7.7 is listed, but no host object had that address when the agent swept the
  // repository, so the agent manager hears of it only through the notification.
  machine.WriteServers({"10.1.2.3 0 1", "10.1.7.7 0 77"});
  ASSERT_TRUE(StartAgent());
  ASSERT_TRUE(WaitForManagedSystem("10.1.2.3"));
  {
    const Snapshot before = machine.Repository();
    EXPECT_EQ(before.ManagedSystemAt("10.1.7.7"), nullptr);
  }

  ASSERT_NO_FATAL_FAILURE(CreateHostAsAnotherApplication(kUnixClass, "late1", "10.1.7.7"));
  ASSERT_TRUE(WaitForManagedSystem("10.1.7.7"));
  StopAgent();

  const Snapshot repository = machine.Repository();
  const Object* system = repository.ManagedSystemAt("10.1.7.7");
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(TextOf(*system, "name"), "KOA_late1");
  EXPECT_EQ(TextOf(*system, "label"), "KOA_Added late1");
  EXPECT_EQ(IntOf(*system, "Launch_LParam"), 77);
  const Object* unispace = repository.ParentOfClass(system->uuid(), "Unispace");
  ASSERT_NE(unispace, nullptr);
  const Object* host = repository.ParentOfClass(unispace->uuid(), kUnixClass);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(TextOf(*host, "name"), "late1");
  EXPECT_NE(repository.ParentOfClass(system->uuid(), "BusinessView"), nullptr);
}

// The fields of a launch log line: time, address, the two arguments, the window.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

TEST_F(InProcessAgentTest, ALaunchRequestFromAnotherThreadIsAnsweredWithTheLaunchResult) {
  machine.WriteServers({"10.1.2.3 0 4660"});
  ASSERT_TRUE(StartAgent());
  ASSERT_TRUE(WaitForManagedSystem("10.1.2.3"));

  // What a launching application reads from the repository: the window and the message
  // published on the class, the address number on the managed system.
  const Snapshot repository = machine.Repository();
  const worldview::ClassDefinition* korvane = repository.Class("Korvane");
  ASSERT_NE(korvane, nullptr);
  std::int32_t window = 0, message = 0;
  for (const auto& property : korvane->properties) {
    if (property.name == "hWnd") window = property.value.AsInteger();
    if (property.name == "Launch_MessageID") message = property.value.AsInteger();
  }
  ASSERT_NE(window, 0);
  ASSERT_NE(message, 0);
  const Object* system = repository.ManagedSystemAt("10.1.2.3");
  ASSERT_NE(system, nullptr);
  const std::optional<std::int32_t> wparam = IntOf(*system, "Launch_WParam");
  ASSERT_TRUE(wparam.has_value());

  struct Case {
    const char* what;
    platform::WParam address;
    platform::HResult result;
    const char* logged;  // the address in the new launch log line, or null for none
  };
  // 10.1.2.4 has a host object but no server: the agent manager has no description.
  const Case cases[] = {
      {"listed server", static_cast<std::uint32_t>(*wparam), platform::kSOk, "10.1.2.3"},
      {"no such server", 10 | 1 << 8 | 2 << 16 | 4 << 24, platform::kEFail, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t lines_before = machine.LaunchLog().size();
    platform::LResult answer = 0;
    std::thread sender([&] {
      answer =
          platform::Env::Current().windows->Send(static_cast<platform::WindowHandle>(window),
                                                 static_cast<std::uint32_t>(message), c.address, 0);
    });
    sender.join();
    EXPECT_EQ(static_cast<platform::HResult>(answer), c.result);
    const std::vector<std::string> log = machine.LaunchLog();
    if (c.logged == nullptr) {
      EXPECT_THAT(log, SizeIs(lines_before));
      continue;
    }
    ASSERT_THAT(log, SizeIs(lines_before + 1));
    const std::vector<std::string> fields = Fields(log.back());
    ASSERT_THAT(fields, SizeIs(5)) << log.back();
    EXPECT_EQ(fields[1], c.logged);
    EXPECT_EQ(fields[2], "0");
    EXPECT_EQ(fields[3], "-1");
    EXPECT_EQ(fields[4], std::to_string(window)) << "the agent passes its own window";
  }
}

// An agent manager that never takes the agent: the real stand-in, its hand-over refused
// every time. The run as a console runs it, up to the line that says why it ends.
TEST_F(InProcessAgentTest, AnAgentManagerThatNeverTakesTheAgentEndsTheRunAfter24Attempts) {
  machine.WriteAgentManagerKnobs("attach_failures 1000\n");
  platform::testing::RecordingKernel kernel;
  platform::Env replacement;
  replacement.kernel = &kernel;
  platform::ScopedEnv scoped(replacement);
  wv::Bind(&worldview::EmbeddedLibrary());
  repository::theConnection = repository::RepositoryConnection();
  repository::theBusinessView = repository::BusinessViewObject();
  host::InitHost(0, host::kServiceNameId);
  host::theHost.as_service = false;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  host::StartHost();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  delete agent::theAgent;
  agent::theAgent = nullptr;
  repository::theConnection.Disconnect(true);
  wv::Bind(nullptr);

  const std::string result = "0x80040202 (the connection cannot be made)";
  std::string retries;
  for (int i = 1; i <= 24; ++i)
    retries += "the agent manager is not reached, attempt " + std::to_string(i) + " of 24, " +
               result + (i < 24 ? "; next attempt in 5 s\n" : "\n");
  EXPECT_EQ(err, retries + "the agent manager did not take the agent after 24 attempts, " + result +
                     "\n");
  EXPECT_EQ(out, "Service started\nService stopped\n");
  EXPECT_EQ(host::theHost.failure.exit_code, 15u);
  // The program's own waits, none of them cut short.
  EXPECT_EQ(kernel.sleeps(), std::vector<std::uint32_t>(24, 5000));
}

}  // namespace
}  // namespace zep::e2e
