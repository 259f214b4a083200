// The program zeptngagent as it runs on a machine: a plain process on the embedded
// repository and the stand-in agent manager, driven through the servers file, watched
// through the repository file, stopped with SIGTERM, killed with SIGKILL, and uninstalled
// from the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "standins/worldview/object_text.h"
#include "tests/e2e/e2e_machine.h"

namespace zep::e2e {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// 10.1.2.3 as the address number of a launch request: the first part is the lowest byte.
constexpr std::int32_t kWParamOf10_1_2_3 = 10 | 1 << 8 | 2 << 16 | 3 << 24;

// Every test gets its own machine and agent, and SetUp registers the programs and sets the scope
// before the test body runs. A test then loads a repository, writes the servers file, starts the
// agent and polls snapshots until the expected state shows. TearDown runs before the members are
// destroyed, so the agent may still be running when its output is printed.
class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper. This wrapper also ends SetUp, so
    // no test runs on a machine that is half set up.
    ASSERT_NO_FATAL_FAILURE(machine.Register());
    // Only these two host classes are in scope, which is why the Printer object in the tests must
    // stay without a managed system.
    ASSERT_NO_FATAL_FAILURE(machine.WriteScope({kWindowsClass, kUnixClass}));
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "agent output:\n" << agent.Output();
  }

  // Waits until the managed system at the address exists with its launch parameters,
  // which the agent writes last.
  ::testing::AssertionResult WaitForManagedSystem(const std::string& address) {
    // Each poll reads a new snapshot, and the pointer found in it dies with that snapshot. The
    // wait therefore yields only a yes or no, and callers look the object up again in a snapshot
    // of their own.
    const bool seen = WaitFor([&] {
      const Snapshot now = machine.Repository();
      const Object* system = now.ManagedSystemAt(address);
      // Finding the object is not enough: a test that went on at that point could read a managed
      // system whose name, links or launch values are still missing.
      return system != nullptr && IntOf(*system, "Launch_LParam").has_value();
    });
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no managed system at " << address;
  }

  // Lists the servers, starts the agent and waits until each one has its managed system.
  ::testing::AssertionResult StartOn(const std::vector<std::string>& servers) {
    machine.WriteServers(servers);
    agent.Start();
    for (const std::string& line : servers) {
      ::testing::AssertionResult found = WaitForManagedSystem(line.substr(0, line.find(' ')));
      if (!found) return found;
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult WaitForNoManagedSystem(const std::string& address) {
    // A repository that cannot be opened reads as empty and would end this wait too, but
    // Repository() has then already recorded a test failure.
    if (WaitFor([&] {
          const Snapshot now = machine.Repository();
          return now.ManagedSystemAt(address) == nullptr;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the managed system at " << address << " stays";
  }

  // The machine is declared before the agent because members are destroyed in reverse order. The
  // agent's destructor kills a process still running, and it needs the machine to be there.
  Machine machine;
  AgentProcess agent{machine};
};

const std::vector<Host> kHosts = {
    {kWindowsClass, "srv1", "Server 1", "10.1.2.3"},
    {kUnixClass, "ux1", "Unix 1", "10.1.2.4"},
    {kWindowsClass, "srv3", "Server 3", "10.1.2.5"},
};
// The uuid starts with E2E0FFFF, while hosts loaded from a Host list get uuids starting with
// E2E00000, so the two cannot collide.
const std::string kOtherObjects =
    "Printer {E2E0FFFF-0000-4000-8000-000000000001} name=\"prn1\" address=\"10.1.2.9\" "
    "address_type=int:1\n";

TEST_F(AgentProcessTest, AServerFoundBecomesAManagedSystemUnderItsHostAndTheBusinessView) {
  machine.LoadRepository(kHosts, kOtherObjects);
  // The printer is listed too, but its class is outside the scope.
  machine.WriteServers({"10.1.2.3 0 4660", "10.1.2.9 0 1"});
  agent.Start();
  ASSERT_TRUE(WaitForManagedSystem("10.1.2.3"));
  // Stopping first means the snapshot below shows a final state. Exit code 0 also proves that
  // SIGTERM led to an orderly end, because a process that dies from the signal itself is reported
  // as -1.
  EXPECT_EQ(agent.Stop(), 0);

  const Snapshot repository = machine.Repository();
  const Object* system = repository.ManagedSystemAt("10.1.2.3");
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(TextOf(*system, "name"), "KOA_srv1");
  EXPECT_EQ(TextOf(*system, "label"), "KOA_Server 1");
  // The expected number is 10 + 256 + 131072 + 50331648 = 50462986, or 0x0302010A in hexadecimal.
  EXPECT_EQ(IntOf(*system, "Launch_WParam"), kWParamOf10_1_2_3);
  // The third field of the server line arrives unchanged as the launch value.
  EXPECT_EQ(IntOf(*system, "Launch_LParam"), 4660);
  // The line did carry status 0, yet finding a server writes no severity. A later change to status
  // 0 does write one, as the status test shows with severity 9.
  EXPECT_EQ(IntOf(*system, "severity"), std::nullopt) << "a found server has reported no status";
  EXPECT_THAT(repository.OfClass("Korvane"), SizeIs(1));

  // One link comes from the Unispace object and one from the business view; both are followed
  // upwards below.
  EXPECT_THAT(repository.LinksTo(system->uuid()), SizeIs(2));
  const Object* unispace = repository.ParentOfClass(system->uuid(), "Unispace");
  ASSERT_NE(unispace, nullptr);
  EXPECT_EQ(TextOf(*unispace, "name"), "srv1");
  EXPECT_EQ(TextOf(*unispace, "label"), "Server 1");
  const Object* host = repository.ParentOfClass(unispace->uuid(), kWindowsClass);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(TextOf(*host, "address"), "10.1.2.3");

  const Object* view = repository.ParentOfClass(system->uuid(), "BusinessView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(TextOf(*view, "name"), "KOA_Business_View");
  EXPECT_EQ(TextOf(*view, "label"), "KOA World View");
  for (const Object* link : repository.LinksTo(system->uuid())) {
    const bool under_view = TextOf(*link, "parent_class") == "BusinessView";
    EXPECT_EQ(TextOf(*link, "child_class"), "Korvane");
    // Only the link under the business view carries a sequence number. On the Unispace link the
    // property must be absent, not zero.
    EXPECT_EQ(IntOf(*link, "child_sequence_no"),
              under_view ? std::optional<std::int32_t>(1) : std::nullopt);
  }

  // What launch senders read: the agent's window and its launch message.
  const worldview::ClassDefinition* korvane = repository.Class("Korvane");
  ASSERT_NE(korvane, nullptr);
  std::set<std::string> published;
  for (const auto& property : korvane->properties) published.insert(property.name);
  // The sets are compared whole, so a property published in addition fails the test just as a
  // missing one does.
  EXPECT_EQ(published, (std::set<std::string>{"hWnd", "Launch_MessageID"}));
}

TEST_F(AgentProcessTest, AHostThatWasNeverGivenALabelGetsItsManagedSystemToo) {
  // The host goes in as a raw line because LoadRepository writes a label property for each Host,
  // even when the label is empty. Here the property has to be absent altogether.
  machine.LoadRepository({},
                         "Windows_NT_Server {E2E0BBBB-0000-4000-8000-000000000001} "
                         "name=\"bare\" address=\"10.1.2.7\" address_type=int:1\n");
  ASSERT_TRUE(StartOn({"10.1.2.7 0 9"}));
  EXPECT_EQ(agent.Stop(), 0);

  const Snapshot repository = machine.Repository();
  const Object* system = repository.ManagedSystemAt("10.1.2.7");
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(TextOf(*system, "name"), "KOA_bare");
  // Only the prefix is left, since there is no host label to put after it. The Unispace object,
  // whose label has no prefix, gets no label property at all.
  EXPECT_EQ(TextOf(*system, "label"), "KOA_");
  EXPECT_NE(repository.ParentOfClass(system->uuid(), "BusinessView"), nullptr);
  const Object* unispace = repository.ParentOfClass(system->uuid(), "Unispace");
  ASSERT_NE(unispace, nullptr);
  EXPECT_EQ(TextOf(*unispace, "name"), "bare");
  EXPECT_EQ(TextOf(*unispace, "label"), std::nullopt) << "an empty label is not written";
}

TEST_F(AgentProcessTest, StatusChangesSetTheSeverity) {
  struct Case {
    std::int32_t status;
    std::int32_t severity;
  };
  // Pairs of reported status and expected severity. The numbers do not follow each other in order:
  // 2 gives 1 but 3 gives 0, and both 0 and -1 give 9.
  const Case cases[] = {{2, 1}, {3, 0}, {4, 2}, {5, 5}, {6, 6}, {0, 9}, {-1, 9}};
  std::vector<Host> hosts;
  std::vector<std::string> found, changed;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string address = "10.1.3." + std::to_string(i + 1);
    hosts.push_back({kUnixClass, "ux" + std::to_string(i), "Unix", address});
    // All servers start with status 1, which is not among the cases, so each line written later is
    // a real change, the one to status 0 included. The launch value stays 7, which leaves the
    // status as the only difference.
    found.push_back(address + " 1 7");
    changed.push_back(address + " " + std::to_string(cases[i].status) + " 7");
  }
  machine.LoadRepository(hosts);
  ASSERT_TRUE(StartOn(found));

  // The new statuses may be written only after every server has been found. An agent that met them
  // on first sight would take them as part of the find, which sets no severity.
  machine.WriteServers(changed);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("status " + std::to_string(cases[i].status));
    const std::string& address = hosts[i].address;
    EXPECT_TRUE(WaitFor([&] {
      const Snapshot now = machine.Repository();
      const Object* system = now.ManagedSystemAt(address);
      // A severity not yet written compares unequal to the number, so the wait goes on until the
      // right value is there, whatever order the changes are handled in.
      return system != nullptr && IntOf(*system, "severity") == cases[i].severity;
    })) << "severity "
        << cases[i].severity << " not written at " << address;
  }
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentProcessTest, AServerGoneTakesItsObjectAndLinksAndAReturnReusesTheUnispaceObject) {
  machine.LoadRepository(kHosts);
  ASSERT_TRUE(StartOn({"10.1.2.3 0 1", "10.1.2.4 0 2"}));
  // This snapshot has to live until the end of the test, because gone, unispace, stays and
  // gone_links all point into it and are compared with later snapshots.
  const Snapshot before = machine.Repository();
  const Object* gone = before.ManagedSystemAt("10.1.2.3");
  const Object* unispace = before.ParentOfClass(gone->uuid(), "Unispace");
  ASSERT_NE(unispace, nullptr);
  const std::vector<const Object*> gone_links = before.LinksTo(gone->uuid());
  const Object* stays = before.ManagedSystemAt("10.1.2.4");

  // Leaving a server out of the list is how it goes away. The other line is repeated unchanged, so
  // its managed system must keep its uuid and both links.
  machine.WriteServers({"10.1.2.4 0 2"});
  ASSERT_TRUE(WaitForNoManagedSystem("10.1.2.3"));
  {
    const Snapshot after = machine.Repository();
    EXPECT_EQ(after.Find(gone->uuid()), nullptr);
    EXPECT_THAT(after.LinksTo(gone->uuid()), IsEmpty());
    // Searching for the old links by their own uuids catches a link that still exists but no
    // longer names the removed object as its child.
    for (const Object* link : gone_links) EXPECT_EQ(after.Find(link->uuid()), nullptr);
    ASSERT_NE(after.Find(unispace->uuid()), nullptr) << "the Unispace object went too";
    EXPECT_NE(after.ParentOfClass(unispace->uuid(), kWindowsClass), nullptr);
    const Object* other = after.ManagedSystemAt("10.1.2.4");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->uuid(), stays->uuid());
    EXPECT_THAT(after.LinksTo(other->uuid()), SizeIs(2));
  }

  // The server comes back: a new managed system under the Unispace object still there.
  machine.WriteServers({"10.1.2.3 0 3", "10.1.2.4 0 2"});
  // The address had no managed system a moment ago, so this wait can only be met by a newly made
  // one.
  ASSERT_TRUE(WaitForManagedSystem("10.1.2.3"));
  EXPECT_EQ(agent.Stop(), 0);
  const Snapshot back = machine.Repository();
  const Object* again = back.ManagedSystemAt("10.1.2.3");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->uuid(), gone->uuid());
  const Object* parent = back.ParentOfClass(again->uuid(), "Unispace");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->uuid(), unispace->uuid());
  // One each for srv1 and ux1. A third would mean that the return made a second Unispace object
  // for srv1; srv3 was never listed and has none.
  EXPECT_THAT(back.OfClass("Unispace"), SizeIs(2));
}

// Per host address: the managed system's uuid.
std::map<std::string, Uuid> ManagedSystems(const Snapshot& repository) {
  // The uuids are copied, so the map may outlive the snapshot and a temporary one can be passed
  // in. Two systems at one address share an entry, and one without an address is filed under the
  // empty text.
  std::map<std::string, Uuid> out;
  for (const Object* system : repository.OfClass("Korvane"))
    out[TextOf(*system, "address").value_or("")] = system->uuid();
  return out;
}

TEST_F(AgentProcessTest, ARestartRemovesStaleManagedSystemsAndFindsTheServersAgain) {
  machine.LoadRepository(kHosts);
  ASSERT_TRUE(StartOn({"10.1.2.3 4 1", "10.1.2.4 0 2"}));
  ASSERT_EQ(agent.Stop(), 0);
  const Snapshot first = machine.Repository();
  const std::map<std::string, Uuid> first_systems = ManagedSystems(first);
  const Object* first_unispace = first.ParentOfClass(first_systems.at("10.1.2.3"), "Unispace");
  ASSERT_NE(first_unispace, nullptr);

  // While the agent is stopped, 10.1.2.4 goes, 10.1.2.5 comes and 10.1.2.3 changes.
  machine.WriteServers({"10.1.2.3 4 11", "10.1.2.5 0 5"});
  // Start can be called again because Stop has cleared the process id. The log is opened for
  // appending, so output from both runs is kept.
  agent.Start();
  ASSERT_TRUE(WaitFor([&] {
    const std::map<std::string, Uuid> now = ManagedSystems(machine.Repository());
    return now.size() == 2 && now.count("10.1.2.3") && now.count("10.1.2.5") &&
           now.at("10.1.2.3") != first_systems.at("10.1.2.3");
  })) << "the picture was not rebuilt";
  // The wait above looks at uuids and addresses only; this one makes sure the launch value of the
  // new server has been written before the agent is stopped.
  ASSERT_TRUE(WaitForManagedSystem("10.1.2.5"));
  EXPECT_EQ(agent.Stop(), 0);

  const Snapshot second = machine.Repository();
  for (const auto& [address, uuid] : first_systems) {
    EXPECT_EQ(second.Find(uuid), nullptr) << "stale managed system of " << address;
    EXPECT_THAT(second.LinksTo(uuid), IsEmpty()) << "stale links of " << address;
  }
  const Object* system = second.ManagedSystemAt("10.1.2.3");
  ASSERT_NE(system, nullptr);
  // The first run wrote 1 for this server, so 11 can only come from the line written while the
  // agent was stopped.
  EXPECT_EQ(IntOf(*system, "Launch_LParam"), 11);
  const Object* unispace = second.ParentOfClass(system->uuid(), "Unispace");
  ASSERT_NE(unispace, nullptr);
  EXPECT_EQ(unispace->uuid(), first_unispace->uuid()) << "the Unispace object was not reused";
  // One Unispace object per host that ever had a managed system, and one business view,
  // which holds exactly the current managed systems.
  EXPECT_THAT(second.OfClass("Unispace"), SizeIs(3));
  ASSERT_THAT(second.OfClass("BusinessView"), SizeIs(1));
  const Uuid view = second.OfClass("BusinessView").front()->uuid();
  EXPECT_THAT(second.LinksFrom(view), SizeIs(2));
  for (const Object* managed : second.OfClass("Korvane"))
    EXPECT_THAT(second.LinksTo(managed->uuid()), SizeIs(2));
}

TEST_F(AgentProcessTest, UninstallRemovesTheSystemsSchemaAndNothingElse) {
  // What other applications keep in the repository, and the system's menu and methods
  // that its installer put there.
  const std::string others =
      "BusinessView {E2E0AAAA-0000-4000-8000-000000000001} name=\"Other_View\" "
      "label=\"Someone else's view\"\n"
      "Inclusion {E2E0AAAA-0000-4000-8000-000000000002} "
      "parent_class=\"BusinessView\" parent_uuid=uuid:{E2E0AAAA-0000-4000-8000-000000000001} "
      "child_class=\"Windows_NT_Server\" child_uuid=uuid:{E2E00000-0000-4000-8000-000000000001}\n"
      "Popup_Menu {E2E0AAAA-0000-4000-8000-000000000003} name=\"Korvane\"\n"
      "Popup_Menu {E2E0AAAA-0000-4000-8000-000000000004} name=\"Other_Menu\"\n"
      "Method {E2E0AAAA-0000-4000-8000-000000000005} name=\"Launch_ZEP\"\n"
      "Method {E2E0AAAA-0000-4000-8000-000000000006} name=\"Launch_Tavix_DMI\"\n"
      "Method {E2E0AAAA-0000-4000-8000-000000000007} name=\"Other_Method\"\n";
  machine.LoadRepository(kHosts, others + kOtherObjects);
  ASSERT_TRUE(StartOn({"10.1.2.3 0 1", "10.1.2.4 0 2"}));
  // The agent has to be gone before the objects are added and the snapshot is taken, so that every
  // later difference comes from the uninstall run.
  ASSERT_EQ(agent.Stop(), 0);
  // A legacy business view left by an older installation after the agent last ran.
  machine.LoadObjects(
      "KOA_Buisness_View {E2E0AAAA-0000-4000-8000-000000000008} name=\"KOA_Business_View\"\n");
  const Snapshot before = machine.Repository();
  ASSERT_NE(before.Class("Korvane"), nullptr);

  // A second process object on the same machine works on the same repository and appends to the
  // same log.
  AgentProcess uninstall(machine);
  uninstall.Start({"-Uninstall"});
  // Wait sends no signal and lets the program finish by itself. If it takes too long it is killed
  // and the result is -1.
  EXPECT_EQ(uninstall.Wait(), 0) << uninstall.Output();

  const Snapshot after = machine.Repository();
  EXPECT_THAT(after.OfClass("Korvane"), IsEmpty());
  EXPECT_THAT(after.OfClass("KOA_Buisness_View"), IsEmpty());
  EXPECT_EQ(after.Class("Korvane"), nullptr) << "the class definition stays";
  EXPECT_EQ(after.Only("Popup_Menu", "name", "Korvane"), nullptr);
  EXPECT_EQ(after.Only("Method", "name", "Launch_ZEP"), nullptr);
  EXPECT_EQ(after.Only("Method", "name", "Launch_Tavix_DMI"), nullptr);
  EXPECT_EQ(after.Only("BusinessView", "name", "KOA_Business_View"), nullptr);
  for (const Object* link : after.OfClass("Inclusion"))
    EXPECT_NE(TextOf(*link, "child_class"), "Korvane");

  // Everything else is as it was: the hosts, their Unispace objects and links, the
  // other application's view, menu and method, and the printer.
  std::set<std::string> kept_before, kept_after;
  // Collects all objects that uninstalling should leave alone, each as its full text line, so a
  // changed property shows up as well as a lost object. Every method except Other_Method counts as
  // belonging to the system.
  auto kept = [](const Snapshot& repository, std::set<std::string>* out) {
    for (const auto& object : repository.objects) {
      const std::string cls = object->class_name();
      const bool ours = cls == "Korvane" || cls == "KOA_Buisness_View" ||
                        (cls == "Inclusion" && TextOf(*object, "child_class") == "Korvane") ||
                        (cls == "BusinessView" && TextOf(*object, "name") == "KOA_Business_View") ||
                        (cls == "Popup_Menu" && TextOf(*object, "name") == "Korvane") ||
                        (cls == "Method" && TextOf(*object, "name") != "Other_Method");
      if (!ours) out->insert(worldview::FormatObjectLine(*object));
    }
  };
  kept(before, &kept_before);
  kept(after, &kept_after);
  EXPECT_EQ(kept_after, kept_before);
  // The set leaves out the system's own objects, so equal counts mean that none of them remains in
  // the repository.
  EXPECT_EQ(after.objects.size(), kept_after.size());
  // The hosts' Unispace objects survive the uninstall although the agent made them, one each for
  // the two servers that were found.
  EXPECT_THAT(after.OfClass("Unispace"), SizeIs(2));
}

TEST_F(AgentProcessTest, TheRepositorySurvivesTheAgentBeingKilled) {
  std::vector<Host> hosts;
  std::vector<std::string> servers;
  for (int i = 0; i < 120; ++i) {
    const std::string address =
        "10.1." + std::to_string(10 + i / 100) + "." + std::to_string(i % 100 + 1);
    hosts.push_back({i % 2 ? kUnixClass : kWindowsClass, "h" + std::to_string(i), "H", address});
    servers.push_back(address + " 0 " + std::to_string(i));
  }
  machine.LoadRepository(hosts);
  machine.WriteServers(servers);
  // One delivery thread: the events come one after the other, so the kill below falls in
  // the middle of their stream of changes.
  machine.WriteAgentManagerKnobs("workers 1\n");
  agent.Start();
  // Ten of 120 is enough to have changes worth losing while leaving most of the work undone when
  // the kill comes.
  ASSERT_TRUE(WaitFor([&] {
    const Snapshot now = machine.Repository();
    return now.OfClass("Korvane").size() >= 10;
  }));
  // This snapshot is taken before the kill and is the least that must survive. The agent may write
  // more between the two calls, so the repository may hold more afterwards, but not less.
  const Snapshot seen = machine.Repository();
  // Kill returns after the process has been collected, so nothing writes to the file any more when
  // it is opened again.
  agent.Kill();
  // The second run does not need the slow single thread, so only the default setting is left.
  machine.WriteAgentManagerKnobs("");

  const Snapshot reopened = machine.Repository();
  ASSERT_GE(reopened.objects.size(), seen.objects.size());
  // The count shows in the test log how far the agent had come, and so whether the kill really
  // fell in the middle.
  std::cout << "killed with " << reopened.OfClass("Korvane").size() << " of " << servers.size()
            << " managed systems made\n";
  for (const auto& object : seen.objects) {
    const Object* now = reopened.Find(object->uuid());
    ASSERT_NE(now, nullptr) << "lost: " << worldview::FormatObjectLine(*object);
    // Properties may have been added after the look, none changed or lost.
    for (const auto& property : object->props) {
      // The lookup goes by the folded property name, while the comparison takes the stored value
      // itself.
      const worldview::StoredProperty* kept = now->Find(property.folded());
      ASSERT_NE(kept, nullptr) << property.name() << " lost: " << worldview::FormatObjectLine(*now);
      EXPECT_EQ(kept->ToValue(), property.ToValue()) << worldview::FormatObjectLine(*now);
    }
  }
  // Objects are made before the links to them and links removed before their objects:
  // no link points at nothing, whenever the kill came.
  for (const Object* link : reopened.OfClass("Inclusion")) {
    EXPECT_NE(reopened.Find(UuidOf(*link, "parent_uuid").value_or(Uuid{})), nullptr);
    EXPECT_NE(reopened.Find(UuidOf(*link, "child_uuid").value_or(Uuid{})), nullptr);
  }

  // The file takes the next run's changes: every server ends up with a managed system
  // under its host's Unispace object, carrying its launch value.
  auto under_unispace = [](const Snapshot& now, const Host& host) {
    // A system linked under two Unispace objects is listed twice, so the later check for exactly
    // one entry also catches a doubled link.
    std::vector<const Object*> systems;
    for (const Object* system : now.OfClass("Korvane"))
      if (TextOf(*system, "address") == host.address)
        for (const Object* link : now.LinksTo(system->uuid()))
          if (TextOf(*link, "parent_class") == "Unispace") systems.push_back(system);
    return systems;
  };
  agent.Start();
  ASSERT_TRUE(WaitFor([&] {
    const Snapshot now = machine.Repository();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const std::vector<const Object*> systems = under_unispace(now, hosts[i]);
      // The empty check has to come first, because front() may not be called on an empty vector.
      if (systems.empty() || IntOf(*systems.front(), "Launch_LParam") != static_cast<int>(i))
        return false;
    }
    return true;
  })) << "the servers were not all found again after the kill";
  EXPECT_EQ(agent.Stop(), 0);

  const Snapshot rebuilt = machine.Repository();
  ASSERT_THAT(rebuilt.OfClass("BusinessView"), SizeIs(1));
  for (const Host& host : hosts) {
    SCOPED_TRACE(host.address);
    const Object* host_object = rebuilt.Only(host.class_name, "address", host.address);
    ASSERT_NE(host_object, nullptr);
    // The second run must have reused the Unispace object wherever the killed run had already made
    // one; a second one would add a second link from the host.
    EXPECT_THAT(rebuilt.LinksFrom(host_object->uuid()), SizeIs(1)) << "one Unispace object";
    const std::vector<const Object*> systems = under_unispace(rebuilt, host);
    ASSERT_THAT(systems, SizeIs(1));
    EXPECT_NE(rebuilt.ParentOfClass(systems.front()->uuid(), "BusinessView"), nullptr)
        << "a managed system made after the restart is not in the business view";
  }
  // The restart's sweep removed every managed system of the killed run, those the kill
  // left half made (no launch parameters, no address, no links yet) included.
  for (const Object* stale : reopened.OfClass("Korvane")) {
    EXPECT_EQ(rebuilt.Find(stale->uuid()), nullptr)
        << "stale: " << worldview::FormatObjectLine(*stale);
    EXPECT_THAT(rebuilt.LinksTo(stale->uuid()), IsEmpty());
  }
  // The loop over hosts sees only systems that have an address and a Unispace link. The total of
  // 120 rules out others that lack them.
  EXPECT_THAT(rebuilt.OfClass("Korvane"), SizeIs(hosts.size()));
}

}  // namespace
}  // namespace zep::e2e
