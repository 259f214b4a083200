// Creation of the agent manager and the sink's COM object.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "platform/portable/com_runtime.h"

namespace zep::agent::testing {
namespace {

using platform::HResult;

// Drives CreateAgentManager and the discovery sink against the COM fakes that AgentWorld installs.
// A table of cases scripts the answers of the class factory and the run call; one parameterised
// test then checks the result, the recorded creation request and the reference count. A second
// test sends the same call through PortableCom's class table. The sink tests follow the module
// lock count, which is 1 while a sink lives and falls back to 0 when its last reference goes,
// whether the test, the agent or the agent manager held it.
struct CreationCase {
  const char* name;
  HResult creation;  // what the class factory answers
  HResult run;       // what OleRun answers
  bool refuse_interface;
  HResult expected;
  bool expect_reference;
  int expected_runs;
};

// GoogleTest prints the case's name through this in failure messages; it has to sit in the
// namespace of CreationCase to be found by argument lookup.
std::ostream& operator<<(std::ostream& out, const CreationCase& c) { return out << c.name; }

class CreateAgentManagerTest : public AgentWorld,
                               public ::testing::WithParamInterface<CreationCase> {};

TEST_P(CreateAgentManagerTest, AsksForIUnknownRunsThenAsksForTheInterface) {
  const CreationCase& c = GetParam();
  const platform::ComULong refs_before = manager->refs();
  factory->ScriptCreation(c.creation, manager.get());
  com.ScriptRun({c.run});
  manager->set_refuse_interface(c.refuse_interface);

  // The non-null start value proves that a failed creation clears the out pointer: were 0x1 left
  // in place, made would count as holding a reference and the expect_reference check would fail.
  IAgentManager* raw = reinterpret_cast<IAgentManager*>(0x1);
  HResult hr = CreateAgentManager(&raw);
  ComPtr<IAgentManager> made(raw);

  EXPECT_EQ(hr, c.expected);
  EXPECT_EQ(made.get() != nullptr, c.expect_reference);
  if (c.expect_reference) {
    EXPECT_EQ(made.get(), static_cast<IAgentManager*>(manager.get()));
  }
  // Stops the test here if the count is wrong, since the next line indexes the first element.
  ASSERT_EQ(com.creations().size(), 1u);
  const auto creation = com.creations()[0];
  EXPECT_TRUE(creation.clsid == kClsidAgentManager);
  EXPECT_EQ(creation.context, 23u);
  EXPECT_FALSE(creation.outer);
  EXPECT_TRUE(creation.iid == platform::kIidIUnknown);
  // NotRegistered expects 0 because a failed creation must end before the run call; RunFails
  // expects 1 and still no reference.
  EXPECT_EQ(com.run_calls(), c.expected_runs);
  // The IUnknown of the creation is released on every path.
  made.Reset();
  EXPECT_EQ(manager->refs(), refs_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateAgentManagerTest,
    ::testing::Values(CreationCase{"Created", platform::kSOk, platform::kSOk, false, platform::kSOk,
                                   true, 1},
                      CreationCase{"NotRegistered", platform::kClassENotRegistered, platform::kSOk,
                                   false, platform::kClassENotRegistered, false, 0},
                      CreationCase{"RunFails", platform::kSOk, platform::kEFail, false,
                                   platform::kEFail, false, 1},
                      CreationCase{"NoInterface", platform::kSOk, platform::kSOk, true,
                                   platform::kENoInterface, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the class is found in a real class table, so registration and revocation decide the outcome
// instead of a scripted answer.
TEST_F(AgentWorld, CreationGoesThroughThePortableRunTimesClassTable) {
  platform::portable::PortableCom portable(&registry);
  platform::Env env;
  env.com = &portable;
  // Takes the place of the fixture's environment for this test. It is declared after portable and
  // so goes first, which keeps the environment from pointing at a destroyed run time.
  platform::ScopedEnv use_portable(env);
  ASSERT_EQ(portable.Initialize(platform::kCoinitMultithreaded), platform::kSOk);
  {
    ScopedClassObject registered(portable, kClsidAgentManager, factory.get());
    ASSERT_EQ(registered.result(), platform::kSOk);
    IAgentManager* raw = nullptr;
    EXPECT_EQ(CreateAgentManager(&raw), platform::kSOk);
    ComPtr<IAgentManager> made(raw);
    EXPECT_EQ(made.get(), static_cast<IAgentManager*>(manager.get()));
  }
  // Revoked, and no server is registered for the class: no reference.
  IAgentManager* raw = reinterpret_cast<IAgentManager*>(0x1);
  EXPECT_TRUE(platform::Failed(CreateAgentManager(&raw)));
  EXPECT_EQ(raw, nullptr);
  portable.Uninitialize();
}

class SinkTest : public AgentWorld {};

TEST_F(SinkTest, HoldsTheModuleLockUntilTheLastReleaseDestroysIt) {
  DiscoverySink* sink = DiscoverySink::Create();
  EXPECT_EQ(module_lock.count.load(), 1);
  IDiscoveryEvents* events = nullptr;
  ASSERT_EQ(sink->QueryInterface(kIidDiscoveryEvents, reinterpret_cast<void**>(&events)),
            platform::kSOk);
  // Create hands out a sink that counts no reference yet: QueryInterface makes the count 1, AddRef
  // 2, and the two releases bring it to 1 and then 0, where the sink destroys itself and gives up
  // the module lock.
  EXPECT_EQ(events->AddRef(), 2u);
  EXPECT_EQ(events->Release(), 1u);
  EXPECT_EQ(module_lock.count.load(), 1);
  EXPECT_EQ(events->Release(), 0u);
  EXPECT_EQ(module_lock.count.load(), 0);
}

TEST_F(SinkTest, AnswersOnlyItsOwnInterfaces) {
  DiscoverySink* sink = DiscoverySink::Create();
  void* out = nullptr;
  ASSERT_EQ(sink->QueryInterface(platform::kIidIUnknown, &out), platform::kSOk);
  EXPECT_EQ(out, static_cast<IDiscoveryEvents*>(sink));
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(sink->QueryInterface(kIidAgentManager, &out), platform::kENoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sink->QueryInterface(kIidDiscoveryEvents, nullptr), platform::kEPointer);
  // The single successful QueryInterface took the one reference; the two refused ones added none,
  // so one Release destroys the sink.
  sink->Release();
  EXPECT_EQ(module_lock.count.load(), 0);
}

TEST_F(SinkTest, TheAgentKeepsItsSinkWhenTheAgentManagerCannotBeCreated) {
  // Meant for the attempt that the agent's constructor makes. The later ConnectAgentManager
  // succeeds without new scripting, so this answer must not outlast that first attempt.
  factory->ScriptCreation(platform::kClassENotRegistered);
  auto agent = std::make_unique<DiscoveryAgent>();
  EXPECT_FALSE(agent->agent_manager);
  ASSERT_TRUE(agent->sink);
  EXPECT_EQ(module_lock.count.load(), 1);
  // A later attempt hands over the sink the construction made.
  ASSERT_TRUE(agent->ConnectAgentManager());
  ASSERT_EQ(manager->attach_arguments().size(), 1u);
  EXPECT_EQ(manager->attach_arguments()[0], agent->sink.get());
}

TEST_F(SinkTest, OutlivesTheAgentWhileTheAgentManagerHoldsIt) {
  auto agent = std::make_unique<DiscoveryAgent>();
  ASSERT_TRUE(agent->ConnectAgentManager());
  agent.reset();
  // The agent's own reference is gone, so the one from attaching keeps the sink and its lock alive
  // until DropSink.
  EXPECT_EQ(module_lock.count.load(), 1);
  manager->DropSink();
  EXPECT_EQ(module_lock.count.load(), 0);
}

}  // namespace
}  // namespace zep::agent::testing
