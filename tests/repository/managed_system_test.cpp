// The managed system of a host: the existence test, its creation with the containment
// it builds, severity and launch-parameter updates, and removal.
#include <map>

#include "platform/testing/case_label.h"
#include "repository/records.h"
#include "repository_fixture.h"

namespace zep::repository::testing {
namespace {

using platform::testing::PrintTo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wv::testing::kCreateObject;
using wv::testing::kDeleteObjects;
using wv::testing::kQueryObjects;
using wv::testing::kUpdateObjects;

// kOwnUnispace below is computed from kHost during static initialization, which runs top down
// within a file, so kHost has to stay above it. The fill bytes differ so that swapped uuids show
// up in the compared texts.
const Uuid kHost = FilledUuid(0x11);
const Uuid kUnispace = FilledUuid(0x22);
const Uuid kSystem = FilledUuid(0x33);
const Uuid kView = FilledUuid(0x44);
// The Unispace object the system makes under kHost.
const Uuid kOwnUnispace = UnispaceUuidFor(kHost);

// A repository of linked objects: queries by uuid find the object, queries of a
// parent's Inclusion objects find its links.
class World {
 public:
  // Looks a query up by its printed class name and criteria, for example "Unispace" [uuid=...], at
  // call time, so objects added later are found as well. The responder holds the this pointer: a
  // World must stay in place while the library can still be queried.
  explicit World(RecordingLibrary& library) : library_(library) {
    library_.SetResponder(kQueryObjects, [this](const Call& call) -> std::optional<Answer> {
      auto found = answers_.find(call.args[1] + " " + call.args[2]);
      if (found == answers_.end()) return std::nullopt;
      Answer answer;
      for (Handle object : found->second) answer.rows.push_back(Row{object});
      return answer;
    });
  }

  // Sets uuid and class_name over whatever the caller passed, so the stored object agrees with the
  // key it is filed under. A second object with the same class and uuid joins the same answer as a
  // further row.
  Handle Object(const std::string& class_name, const Uuid& uuid, Properties properties) {
    properties["uuid"] = Value::OfUuid(uuid);
    properties["class_name"] = Value::Text(class_name);
    const Handle object = library_.AddObject(properties);
    answers_["\"" + class_name + "\" [uuid=" + UuidText(uuid) + "]"].push_back(object);
    return object;
  }
  // Files the link under its parent and gives it just child_class and child_uuid. It is thus found
  // by a search for the parent's Inclusion objects, not by a uuid of its own; several links of one
  // parent come back in the order they were added.
  void Link(const Uuid& parent, const std::string& child_class, const Uuid& child) {
    const Handle link = library_.AddObject(
        {{"child_class", Value::Text(child_class)}, {"child_uuid", Value::OfUuid(child)}});
    answers_["\"Inclusion\" [parent_uuid=" + UuidText(parent) + "]"].push_back(link);
  }

 private:
  RecordingLibrary& library_;
  std::map<std::string, std::vector<Handle>> answers_;
};

class ManagedSystemTest : public RepositoryTest {
 protected:
  // CreateForHost takes the parent of the view link from this global, so it is set up here and
  // reset in the destructor; otherwise kView would leak into later tests of the process.
  ManagedSystemTest() {
    theBusinessView.class_name = "BusinessView";
    theBusinessView.uuid = kView;
  }
  ~ManagedSystemTest() override { theBusinessView = BusinessViewObject(); }

  // The host object, and its record as the event handling reads it.
  void AddHost(const std::string& name, const std::string& label,
               const std::string& address = "10.1.2.3", std::int32_t address_type = 0) {
    // The label goes into the stored object alone and not into the record, so CreateForHost has to
    // read it from the repository to build labels such as KOA_Server 1.
    world.Object("Host", kHost,
                 {{"name", Value::Text(name)},
                  {"label", Value::Text(label)},
                  {"address", Value::Text(address)},
                  {"address_type", Value::Integer(address_type)}});
    host.uuid = kHost;
    host.class_name = "Host";
    host.name = name;
    host.address = address;
    host.address_type = address_type;
  }
  // Links the object under kHost as well, which makes it reachable for the existence test. With
  // complete false the address type is missing, so a read of the object breaks off while the link
  // still gives its uuid.
  void AddUnispace(const std::string& name, bool complete = true) {
    Properties properties = {{"name", Value::Text(name)}};
    if (complete) properties["address_type"] = Value::Integer(0);
    world.Object("Unispace", kUnispace, properties);
    world.Link(kHost, "Unispace", kUnispace);
  }
  void AddSystem() {
    world.Object("Korvane", kSystem,
                 {{"name", Value::Text("KOA_srv1")},
                  {"address", Value::Text("10.1.2.3")},
                  {"address_type", Value::Integer(0)},
                  {"Launch_WParam", Value::Integer(50462986)},
                  {"Launch_LParam", Value::Integer(12)}});
    world.Link(kUnispace, "Korvane", kSystem);
  }

  // The creations and updates, in order.
  std::vector<std::string> Changes() const {
    // Deletions are kept too, so an empty result means that no object was created, updated or
    // deleted. Queries, property reads and list handling are left out.
    std::vector<std::string> changes;
    for (const Call& call : library.calls()) {
      if (call.ordinal == kCreateObject || call.ordinal == kUpdateObjects ||
          call.ordinal == kDeleteObjects) {
        changes.push_back(call.ToString());
      }
    }
    return changes;
  }

  World world{library};
  ManagedObject host;
  ManagedSystem system;
};

// An empty name or label is left out instead of printed as empty text: a host without a name gives
// [uuid=..., label="Server 1"] for its Unispace object.
std::string Creation(const std::string& class_name, const Uuid& uuid, const std::string& name,
                     const std::string& label) {
  std::string values = "[uuid=" + UuidText(uuid);
  if (!name.empty()) values += ", name=\"" + name + "\"";
  if (!label.empty()) values += ", label=\"" + label + "\"";
  return "WvCreateObject(7002, \"" + class_name + "\", " + values + "])";
}
std::string Inclusion(const Uuid& uuid, const std::string& parent_class, const Uuid& parent,
                      const std::string& child_class, const Uuid& child) {
  return "WvCreateObject(7002, \"Inclusion\", [uuid=" + UuidText(uuid) +
         ", parent_uuid=" + UuidText(parent) + ", child_uuid=" + UuidText(child) +
         ", parent_class=\"" + parent_class + "\", child_class=\"" + child_class + "\"])";
}
std::string Update(const std::string& class_name, const Uuid& uuid, const std::string& values) {
  return "WvUpdateObjects(7002, \"" + class_name + "\", [uuid=" + UuidText(uuid) + "], [" + values +
         "], &)";
}

// The search takes two steps: from the host's links to the Unispace object, then from that
// object's links to the managed system. FindUnispace covers the first step alone.
TEST_F(ManagedSystemTest, ExistenceTestFollowsTheHostsUnispaceLink) {
  AddHost("srv1", "Server 1");
  AddUnispace("srv1");
  AddSystem();
  EXPECT_TRUE(host.FindManagedSystem(kRepo, &system));
  EXPECT_EQ(system.uuid, kSystem);
  EXPECT_EQ(system.name, "KOA_srv1");
  EXPECT_EQ(system.launch_wparam, 50462986);
  EXPECT_EQ(system.launch_lparam, 12);

  ManagedObject unispace;
  EXPECT_TRUE(host.FindUnispace(kRepo, &unispace));
  EXPECT_EQ(unispace.uuid, kUnispace);
  EXPECT_EQ(unispace.name, "srv1");
  EXPECT_EQ(unispace.class_name, "Unispace");
}

TEST_F(ManagedSystemTest, ExistenceTestFailsWithoutEitherLink) {
  AddHost("srv1", "Server 1");
  EXPECT_FALSE(host.FindManagedSystem(kRepo, &system));
  ManagedObject unispace;
  EXPECT_FALSE(host.FindUnispace(kRepo, &unispace));

  // With the first link in place the Unispace object is found, and the search stops one step
  // later, at the missing link to a managed system.
  AddUnispace("srv1");
  EXPECT_FALSE(host.FindManagedSystem(kRepo, &system));
  EXPECT_TRUE(host.FindUnispace(kRepo, &unispace));
}

// CreateForHost begins with the existence test; a hit fills the record and answers true, so
// calling it again for the same host makes no duplicate.
TEST_F(ManagedSystemTest, ExistingManagedSystemIsReadAndNothingIsCreated) {
  AddHost("srv1", "Server 1");
  AddUnispace("srv1");
  AddSystem();
  EXPECT_TRUE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_EQ(system.uuid, kSystem);
  EXPECT_EQ(system.name, "KOA_srv1");
}

// One host and the exact calls expected for it, in order. written_address differs from address
// just for type 4, where 12.34.5 is stored as 1234.5: the first dot goes and the second stays.
struct Creation_ {
  const char* label;
  std::string name;
  std::string host_label;
  std::string address;
  std::int32_t address_type;
  bool has_unispace;
  std::vector<std::string> changes;
  std::string written_address;
};

class CreateForHost : public ManagedSystemTest, public ::testing::WithParamInterface<Creation_> {};

// Compares the whole sequence: a missing Unispace object and its link come first, then the managed
// system, its address, its two links and the sequence number of the view link. A link is made
// after both objects it joins.
TEST_P(CreateForHost, BuildsTheContainmentUnderHostAndView) {
  const Creation_& c = GetParam();
  AddHost(c.name, c.host_label, c.address, c.address_type);
  if (c.has_unispace) AddUnispace(c.name);
  EXPECT_TRUE(system.CreateForHost(kRepo, host));
  EXPECT_EQ(Changes(), c.changes);
  EXPECT_EQ(system.class_name, "Korvane");
  EXPECT_EQ(system.name, "KOA_" + c.name);
  EXPECT_EQ(system.address, c.written_address);
}

// With no Unispace object it is made under the uuid derived from the host's, and the
// fresh uuids go: its link 1, the managed system 2, its links 3 and 4; with one, the
// managed system 1, its links 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Hosts, CreateForHost,
    ::testing::Values(Creation_{"WithoutUnispace",
                                "srv1",
                                "Server 1",
                                "10.1.2.3",
                                0,
                                false,
                                {Creation("Unispace", kOwnUnispace, "srv1", "Server 1"),
                                 Inclusion(Fresh(1), "Host", kHost, "Unispace", kOwnUnispace),
                                 Creation("Korvane", Fresh(2), "KOA_srv1", "KOA_Server 1"),
                                 Update("Korvane", Fresh(2), "address=\"10.1.2.3\""),
                                 Inclusion(Fresh(3), "Unispace", kOwnUnispace, "Korvane", Fresh(2)),
                                 Inclusion(Fresh(4), "BusinessView", kView, "Korvane", Fresh(2)),
                                 Update("Inclusion", Fresh(4), "child_sequence_no=1")},
                                "10.1.2.3"},
                      Creation_{"WithUnispace",
                                "srv1",
                                "Server 1",
                                "10.1.2.3",
                                0,
                                true,
                                {Creation("Korvane", Fresh(1), "KOA_srv1", "KOA_Server 1"),
                                 Update("Korvane", Fresh(1), "address=\"10.1.2.3\""),
                                 Inclusion(Fresh(2), "Unispace", kUnispace, "Korvane", Fresh(1)),
                                 Inclusion(Fresh(3), "BusinessView", kView, "Korvane", Fresh(1)),
                                 Update("Inclusion", Fresh(3), "child_sequence_no=1")},
                                "10.1.2.3"},
                      Creation_{"EmptyLabel",
                                "srv1",
                                "",
                                "10.1.2.3",
                                0,
                                true,
                                {Creation("Korvane", Fresh(1), "KOA_srv1", "KOA_"),
                                 Update("Korvane", Fresh(1), "address=\"10.1.2.3\""),
                                 Inclusion(Fresh(2), "Unispace", kUnispace, "Korvane", Fresh(1)),
                                 Inclusion(Fresh(3), "BusinessView", kView, "Korvane", Fresh(1)),
                                 Update("Inclusion", Fresh(3), "child_sequence_no=1")},
                                "10.1.2.3"},
                      // A host without a name gets its managed system under its Unispace
                      // object all the same, so the existence test finds it next time.
                      Creation_{"EmptyName",
                                "",
                                "Server 1",
                                "10.1.2.3",
                                0,
                                false,
                                {Creation("Unispace", kOwnUnispace, "", "Server 1"),
                                 Inclusion(Fresh(1), "Host", kHost, "Unispace", kOwnUnispace),
                                 Creation("Korvane", Fresh(2), "KOA_", "KOA_Server 1"),
                                 Update("Korvane", Fresh(2), "address=\"10.1.2.3\""),
                                 Inclusion(Fresh(3), "Unispace", kOwnUnispace, "Korvane", Fresh(2)),
                                 Inclusion(Fresh(4), "BusinessView", kView, "Korvane", Fresh(2)),
                                 Update("Inclusion", Fresh(4), "child_sequence_no=1")},
                                "10.1.2.3"},
                      Creation_{"AddressTypeFour",
                                "srv1",
                                "Server 1",
                                "12.34.5",
                                4,
                                true,
                                {Creation("Korvane", Fresh(1), "KOA_srv1", "KOA_Server 1"),
                                 Update("Korvane", Fresh(1), "address=\"1234.5\""),
                                 Inclusion(Fresh(2), "Unispace", kUnispace, "Korvane", Fresh(1)),
                                 Inclusion(Fresh(3), "BusinessView", kView, "Korvane", Fresh(1)),
                                 Update("Inclusion", Fresh(3), "child_sequence_no=1")},
                                "1234.5"}),
    [](const auto& info) { return std::string(info.param.label); });

// The link's child_uuid is enough to hang the managed system under the Unispace object. Fresh(1)
// is the managed system and Fresh(2) its link, as no Unispace object is made.
TEST_F(ManagedSystemTest, UnispaceReadOnlyInPartIsStillLinkedByTheUuidOfItsLink) {
  AddHost("srv1", "Server 1");
  AddUnispace("srv1", /*complete=*/false);  // its read stops at the missing address type
  EXPECT_TRUE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(),
              ::testing::Contains(Inclusion(Fresh(2), "Unispace", kUnispace, "Korvane", Fresh(1))));
}

TEST_F(ManagedSystemTest, HostPropertiesAreReadInOrderBeforeCreating) {
  AddHost("srv1", "Server 1");
  AddUnispace("srv1");
  ASSERT_TRUE(system.CreateForHost(kRepo, host));
  // Reads of child_class come from searching links and are skipped, so that the list starts with
  // the host's own properties. The size check below keeps begin() + 4 inside the vector.
  std::vector<std::string> host_reads;
  for (const Call& call : library.CallsTo(wv::testing::kGetProperty)) {
    if (call.args[1] != "\"child_class\"") host_reads.push_back(call.args[1]);
  }
  // label, class_name, name and uuid of the host; then the Unispace object's read.
  ASSERT_GE(host_reads.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(host_reads.begin(), host_reads.begin() + 4),
              ElementsAre("\"label\"", "\"class_name\"", "\"name\"", "\"uuid\""));
}

// The object is there but its label has the wrong type, so the read fails and nothing may be built
// on it. AddHost is not used because it stores text labels.
TEST_F(ManagedSystemTest, HostWhoseLabelIsNotTextGetsNothing) {
  world.Object("Host", kHost, {{"name", Value::Text("srv1")}, {"label", Value::Integer(5)}});
  host.uuid = kHost;
  host.class_name = "Host";
  EXPECT_FALSE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(ManagedSystemTest, VanishedHostGetsNothing) {
  host.uuid = kHost;
  host.class_name = "Host";
  EXPECT_FALSE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(ManagedSystemTest, FailedSystemCreationLeavesTheNewUnispaceInPlace) {
  AddHost("srv1", "Server 1");
  Answer unispace_created;
  // The answers fall on the creations in order: the Unispace object and its link succeed, the
  // managed system gets 18. No deletion follows, as a linked Unispace object can be found and used
  // by the next run.
  library.Script(kCreateObject, unispace_created);
  library.Script(kCreateObject, Answer{});
  library.ScriptResult(kCreateObject, 18);
  EXPECT_FALSE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(), ElementsAre(Creation("Unispace", kOwnUnispace, "srv1", "Server 1"),
                                     Inclusion(Fresh(1), "Host", kHost, "Unispace", kOwnUnispace),
                                     Creation("Korvane", Fresh(2), "KOA_srv1", "KOA_Server 1")));
}

// A managed system hangs under a Unispace object linked under its host, or is not made:
// one linked only under the view would never be found by the existence test.
TEST_F(ManagedSystemTest, UnispaceThatCannotBeMadeOrLinkedMeansNoManagedSystem) {
  AddHost("srv1", "Server 1");
  library.ScriptResult(kCreateObject, 18);
  EXPECT_FALSE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(), ElementsAre(Creation("Unispace", kOwnUnispace, "srv1", "Server 1")));

  // Now the object is made but its link fails with 19, so the object is deleted again. The link
  // carries Fresh(1), because the Unispace uuid is derived from the host's and uses up no fresh
  // one.
  library.ClearCalls();
  library.Script(kCreateObject, Answer{});
  library.ScriptResult(kCreateObject, 19);  // the link under the host
  EXPECT_FALSE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(
      Changes(),
      ElementsAre(Creation("Unispace", kOwnUnispace, "srv1", "Server 1"),
                  Inclusion(Fresh(1), "Host", kHost, "Unispace", kOwnUnispace),
                  "WvDeleteObjects(7002, \"Unispace\", [uuid=" + UuidText(kOwnUnispace) + "], &)"));
}

// A run that ended between making the Unispace object and linking it: the next one
// finds it under its uuid and links it instead of making another.
TEST_F(ManagedSystemTest, UnlinkedUnispaceOfAnEarlierRunIsLinkedAndUsed) {
  AddHost("", "Server 1");
  // Stored without a link under kHost, so the existence test misses it and the lookup by the
  // derived uuid finds it. The expected calls equal the EmptyName case without the creation of the
  // Unispace object.
  world.Object("Unispace", kOwnUnispace, {{"label", Value::Text("Server 1")}});  // no name
  EXPECT_TRUE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(),
              ElementsAre(Inclusion(Fresh(1), "Host", kHost, "Unispace", kOwnUnispace),
                          Creation("Korvane", Fresh(2), "KOA_", "KOA_Server 1"),
                          Update("Korvane", Fresh(2), "address=\"10.1.2.3\""),
                          Inclusion(Fresh(3), "Unispace", kOwnUnispace, "Korvane", Fresh(2)),
                          Inclusion(Fresh(4), "BusinessView", kView, "Korvane", Fresh(2)),
                          Update("Inclusion", Fresh(4), "child_sequence_no=1")));
}

// The uuid has to come out the same on every run, or an unlinked Unispace object could not be
// found again; different hosts need different ones.
TEST_F(ManagedSystemTest, TheDerivedUnispaceUuidIsStableAndApartFromFreshOnes) {
  EXPECT_EQ(UnispaceUuidFor(kHost), UnispaceUuidFor(kHost));
  EXPECT_NE(UnispaceUuidFor(kHost), UnispaceUuidFor(kSystem));
  EXPECT_NE(UnispaceUuidFor(kHost), kHost);
  // Byte 7 has the version in its high four bits, as the third field of a uuid is stored here with
  // its low byte first. A byte of 0x8A, for example, gives 0x8A >> 4 = 8.
  EXPECT_EQ(UnispaceUuidFor(kHost)[7] >> 4, 8) << "version 8, never a UuidCreate uuid";
}

Answer Failing(Result code) {
  Answer answer;
  answer.result = code;
  return answer;
}

// Answers for the steps after the existence test, used up in call order. A Unispace object exists
// in these cases, so the first creation is the managed system itself.
struct LateFailure {
  const char* label;
  std::vector<Answer> creations;  // the managed system, its Unispace link, its view link
  std::vector<Answer> updates;    // its address, the view link's sequence number
};

// googletest finds this by argument-dependent lookup and prints the label of a failing case
// instead of the bytes of the struct.
void PrintTo(const LateFailure& c, std::ostream* out) { *out << c.label; }

class StepAfterCreationFails : public ManagedSystemTest,
                               public ::testing::WithParamInterface<LateFailure> {};

// Complete or removed again, so that the next event makes it anew.
TEST_P(StepAfterCreationFails, RemovesTheManagedSystemAgain) {
  AddHost("srv1", "Server 1");
  AddUnispace("srv1");
  for (const Answer& answer : GetParam().creations) library.Script(kCreateObject, answer);
  for (const Answer& answer : GetParam().updates) library.Script(kUpdateObjects, answer);
  EXPECT_FALSE(system.CreateForHost(kRepo, host));
  const std::vector<std::string> changes = Changes();
  // The steps before the failure vary by case, so just the last two calls are compared; the size
  // check keeps end() - 2 valid. One deletion by child_uuid covers the Unispace link and the view
  // link together.
  ASSERT_GE(changes.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(changes.end() - 2, changes.end()),
      ElementsAre(
          "WvDeleteObjects(7002, \"Inclusion\", [child_uuid=" + UuidText(Fresh(1)) + "], &)",
          "WvDeleteObjects(7002, \"Korvane\", [uuid=" + UuidText(Fresh(1)) + "], &)"));
  EXPECT_TRUE(system.name.empty()) << "no launch parameters follow";
}

// Each row lets the earlier steps succeed and fails a later one. In SequenceNumber all three
// creations and the address update succeed, and the second update answers 20; Address fails right
// after the first creation.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepAfterCreationFails,
    ::testing::Values(
        LateFailure{"Address", {Answer{}}, {Failing(20)}},
        LateFailure{"UnispaceLink", {Answer{}, Failing(19)}, {Answer{}}},
        LateFailure{"ViewLink", {Answer{}, Answer{}, Failing(19)}, {Answer{}}},
        LateFailure{"SequenceNumber", {Answer{}, Answer{}, Answer{}}, {Answer{}, Failing(20)}}),
    [](const auto& info) { return std::string(info.param.label); });

struct UnsureSearch {
  const char* label;
  Result answer;  // of the query of the host's links
  bool stop_while_waiting;
};

void PrintTo(const UnsureSearch& c, std::ostream* out) { *out << c.label; }

class ExistenceTestUnsure : public ManagedSystemTest,
                            public ::testing::WithParamInterface<UnsureSearch> {};

// The repository did not say whether the managed system is there: nothing is made, as
// a busy answer taken for "none" would make a second one.
TEST_P(ExistenceTestUnsure, CreatesNothing) {
  AddHost("srv1", "Server 1");
  if (GetParam().stop_while_waiting) {
    // The busy answer is made the default, not scripted once, so asking again brings no other
    // answer and the stop requested in the first sleep is what ends the wait.
    library.SetDefault(kQueryObjects, Failing(GetParam().answer));
    kernel.set_on_sleep([this](std::uint32_t) { kernel.RequestStop(); });
  } else {
    library.ScriptResult(kQueryObjects, GetParam().answer);
  }
  EXPECT_FALSE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_LE(kernel.sleeps().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ExistenceTestUnsure,
                         ::testing::Values(UnsureSearch{"QueryFails", 18, false},
                                           UnsureSearch{"BusyUntilTheStop", wv::kBusy, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ManagedSystemTest, BusyExistenceTestWaitsAndFindsTheManagedSystem) {
  AddHost("srv1", "Server 1");
  AddUnispace("srv1");
  AddSystem();
  // Both busy codes are used up by the search before the stored objects answer, at the cost of one
  // sleep of 1000 for each. Taking either for an empty answer would create a second managed
  // system.
  library.ScriptResult(kQueryObjects, wv::kBusy);
  library.ScriptResult(kQueryObjects, wv::kBusyAlt);
  EXPECT_TRUE(system.CreateForHost(kRepo, host));
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_EQ(system.uuid, kSystem);
  EXPECT_EQ(kernel.sleeps(), (std::vector<std::uint32_t>{1000, 1000}));
}

struct SeverityCase {
  std::int32_t status;
  std::int32_t severity;
};

// This suite has no name generator, so its cases are numbered and this text tells them apart, for
// example Status4IsSeverity2.
void PrintTo(const SeverityCase& c, std::ostream* out) {
  *out << "Status" << c.status << "IsSeverity" << c.severity;
}

class Severity : public ManagedSystemTest, public ::testing::WithParamInterface<SeverityCase> {};

// The criterion is the address and not the uuid, so one call reaches all Korvane objects that
// share it. The expected names also pin that both lists are freed, in the reverse order of their
// creation.
TEST_P(Severity, IsWrittenToEveryObjectAtTheAddress) {
  system.address = "10.1.2.3";
  EXPECT_TRUE(system.UpdateSeverity(kRepo, GetParam().status));
  EXPECT_THAT(Changes(), ElementsAre("WvUpdateObjects(7002, \"Korvane\", [address=\"10.1.2.3\"], "
                                     "[severity=" +
                                     std::to_string(GetParam().severity) + "], &)"));
  EXPECT_THAT(library.Names(),
              ElementsAre("WvValuesCreate", "WvCriteriaCreate", "WvCriteriaAdd", "WvValuesAdd",
                          "WvUpdateObjects", "WvCriteriaFree", "WvValuesFree"));
  EXPECT_EQ(library.CallsTo(wv::testing::kValuesCreate)[0].args[1], "2");
  EXPECT_EQ(library.CallsTo(wv::testing::kCriteriaCreate)[0].args[1], "1");
}

// Statuses 2 to 6 have severities of their own, such as 2 giving 1 and 3 giving 0; the values
// tried outside that range, 0, 1, 7 and -1, give 9.
INSTANTIATE_TEST_SUITE_P(Statuses, Severity,
                         ::testing::Values(SeverityCase{2, 1}, SeverityCase{3, 0},
                                           SeverityCase{4, 2}, SeverityCase{5, 5},
                                           SeverityCase{6, 6}, SeverityCase{0, 9},
                                           SeverityCase{1, 9}, SeverityCase{7, 9},
                                           SeverityCase{-1, 9}));

// A launch value source as the agent adapts a server description.
struct LaunchValue : LaunchValueSource {
  platform::HResult result = platform::kSOk;
  // Left empty, it keeps GetLaunchValue from touching the output, so what the caller put there
  // beforehand becomes visible.
  std::optional<std::int32_t> value;
  // The library calls made before the value was asked for, when a library is given.
  const RecordingLibrary* library = nullptr;
  // Empty until the value is asked for, which tells a source that was not asked apart from one
  // asked after zero calls.
  std::optional<std::size_t> calls_before;
  platform::HResult GetLaunchValue(std::int32_t* out) override {
    if (library != nullptr) calls_before = library->calls().size();
    if (value) *out = *value;
    return result;
  }
};

TEST_F(ManagedSystemTest, LaunchParametersCarryTheAddressNumberAndTheLaunchValue) {
  system.address = "10.1.2.3";
  LaunchValue source;
  source.value = 4711;
  EXPECT_TRUE(system.UpdateLaunchParameters(kRepo, source));
  // Shifts bind tighter than |, so this is 10 + 256 + 131072 + 50331648 = 50462986, with the first
  // part of the address in the lowest byte.
  const std::int32_t number = 10 | 1 << 8 | 2 << 16 | 3 << 24;
  EXPECT_THAT(Changes(), ElementsAre("WvUpdateObjects(7002, \"Korvane\", [address=\"10.1.2.3\"], "
                                     "[Launch_WParam=" +
                                     std::to_string(number) + ", Launch_LParam=4711], &)"));
  EXPECT_EQ(system.launch_wparam, 0) << "the record's fields are not written";
}

TEST_F(ManagedSystemTest, LaunchValueThatFailsIsWrittenAsZero) {
  system.address = "192.168.0.1";
  LaunchValue source;
  // No value is set, so the source fails and leaves the output alone; the written 0 is the
  // caller's own starting value. The update goes ahead and answers true all the same.
  source.result = platform::kEFail;
  EXPECT_TRUE(system.UpdateLaunchParameters(kRepo, source));
  // Gives 192 + 43008 + 0 + 16777216 = 16820416, again with the first part of the address lowest.
  const std::int32_t number = static_cast<std::int32_t>(192u | 168u << 8 | 0u << 16 | 1u << 24);
  EXPECT_THAT(Changes(), ElementsAre(::testing::HasSubstr(
                             "[Launch_WParam=" + std::to_string(number) + ", Launch_LParam=0]")));
}

TEST_F(ManagedSystemTest, LaunchValueIsAskedFirstAndUsedWhateverTheAnswer) {
  system.address = "10.1.2.3";
  LaunchValue source;
  source.library = &library;
  // A failing result together with a value: the 9 is written, so the value counts and the result
  // code does not.
  source.result = platform::kEFail;
  source.value = 9;
  EXPECT_TRUE(system.UpdateLaunchParameters(kRepo, source));
  EXPECT_EQ(source.calls_before, 0u) << "asked before any list is made";
  EXPECT_THAT(Changes(), ElementsAre(::testing::HasSubstr(", Launch_LParam=9]")));

  // Still asked when no value list can be made.
  library.ClearCalls();
  // Without the reset the count from the first call would satisfy the last check even if the
  // source were not asked again.
  source.calls_before.reset();
  library.ScriptResult(wv::testing::kValuesCreate, 66);
  EXPECT_FALSE(system.UpdateLaunchParameters(kRepo, source));
  EXPECT_EQ(source.calls_before, 0u);
}

struct UpdateFailure {
  const char* label;
  std::uint16_t ordinal;
  std::vector<std::string> calls;
};

class UpdateFails : public ManagedSystemTest,
                    public ::testing::WithParamInterface<UpdateFailure> {};

TEST_P(UpdateFails, AnswerFalseWithTheCodeAndReleaseTheLists) {
  system.address = "10.1.2.3";
  LaunchValue source;
  for (int operation = 0; operation < 2; ++operation) {
    library.ClearCalls();
    library.ScriptResult(GetParam().ordinal, 66);
    const bool updated = operation == 0 ? system.UpdateSeverity(kRepo, 4)
                                        : system.UpdateLaunchParameters(kRepo, source);
    EXPECT_FALSE(updated);
    EXPECT_EQ(system.last_result, 66);
    std::vector<std::string> names = library.Names();
    // The updates add different numbers of values, one for the severity and two for the launch
    // parameters, so these calls are dropped before comparing.
    names.erase(std::remove(names.begin(), names.end(), "WvValuesAdd"), names.end());
    EXPECT_EQ(names, GetParam().calls);
  }
}

// A list is freed when it was made and not otherwise: a refused value list leaves nothing to free,
// a refused criteria list leaves the value list, and a failed update leaves both.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateFails,
    ::testing::Values(UpdateFailure{"ValueList", wv::testing::kValuesCreate, {"WvValuesCreate"}},
                      UpdateFailure{"CriteriaList",
                                    wv::testing::kCriteriaCreate,
                                    {"WvValuesCreate", "WvCriteriaCreate", "WvValuesFree"}},
                      UpdateFailure{"Update",
                                    kUpdateObjects,
                                    {"WvValuesCreate", "WvCriteriaCreate", "WvCriteriaAdd",
                                     "WvUpdateObjects", "WvCriteriaFree", "WvValuesFree"}}),
    [](const auto& info) { return std::string(info.param.label); });

const std::string kRemoveLinks =
    "WvDeleteObjects(7002, \"Inclusion\", [child_uuid=" + UuidText(kSystem) + "], &)";
const std::string kRemoveObject =
    "WvDeleteObjects(7002, \"Korvane\", [uuid=" + UuidText(kSystem) + "], &)";

// A result of 0 in failures lets that call succeed, so that a later code reaches the second call
// of the same ordinal: with 0 and then 102 for kDeleteObjects, the links go and the object's
// deletion fails.
struct RemovalCase {
  const char* label;
  std::vector<std::pair<std::uint16_t, Result>> failures;  // in the order they are met
  bool removed;
  std::vector<std::string> deletions;
};

class Removal : public ManagedSystemTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(Removal, LinksGoBeforeTheObject) {
  system.uuid = kSystem;
  for (const auto& [ordinal, result] : GetParam().failures) library.ScriptResult(ordinal, result);
  EXPECT_EQ(system.Remove(kRepo), GetParam().removed);
  EXPECT_EQ(Changes(), GetParam().deletions);
}

// The answer depends on the object alone. Links that match nothing (101) or a refused first
// criteria list (104) still give true, since the object is deleted; 102 and 103 strike the
// object's own deletion and give false.
INSTANTIATE_TEST_SUITE_P(
    Paths, Removal,
    ::testing::Values(
        RemovalCase{"Both", {}, true, {kRemoveLinks, kRemoveObject}},
        RemovalCase{"NoLinkMatched", {{kDeleteObjects, 101}}, true, {kRemoveLinks, kRemoveObject}},
        RemovalCase{"ObjectNotDeleted",
                    {{kDeleteObjects, 0}, {kDeleteObjects, 102}},
                    false,
                    {kRemoveLinks, kRemoveObject}},
        // The second criteria list cannot be made: the links are gone, the object stays.
        RemovalCase{"NoSecondCriteriaList",
                    {{wv::testing::kCriteriaCreate, 0}, {wv::testing::kCriteriaCreate, 103}},
                    false,
                    {kRemoveLinks}},
        RemovalCase{
            "NoFirstCriteriaList", {{wv::testing::kCriteriaCreate, 104}}, true, {kRemoveObject}}),
    [](const auto& info) { return std::string(info.param.label); });

// Three calls but two deletions: the first succeeds, the second is sent and answers 105, and the
// third stops at the refused criteria list. Remove goes on after such a failure, while this method
// reports it.
TEST_F(ManagedSystemTest, RemoveInclusionsAnswersTheDeletion) {
  system.uuid = kSystem;
  EXPECT_TRUE(system.RemoveInclusions(kRepo));
  library.ScriptResult(kDeleteObjects, 105);
  EXPECT_FALSE(system.RemoveInclusions(kRepo));
  library.ScriptResult(wv::testing::kCriteriaCreate, 106);
  EXPECT_FALSE(system.RemoveInclusions(kRepo));
  EXPECT_THAT(Changes(), ElementsAre(kRemoveLinks, kRemoveLinks));
}

}  // namespace
}  // namespace zep::repository::testing
