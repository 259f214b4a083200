// Reading records, and the lookups by uuid, address and name.
#include "repository/records.h"

#include "fake_registry.h"
#include "platform/testing/case_label.h"
#include "repository_fixture.h"

namespace zep::repository::testing {
namespace {

using platform::testing::PrintTo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wv::testing::kCriteriaAdd;
using wv::testing::kGetProperty;
using wv::testing::kNoSuchProperty;
using wv::testing::kQueryObjects;
using wv::testing::kValueText;

const Uuid kHostUuid = FilledUuid(0x11);

class RecordRead : public RepositoryTest {};

TEST_F(RecordRead, ReadsEveryPropertyWithTheExpectedLengths) {
  const Handle host = AddRecordObject("srv1", kHostUuid, "Host", "10.1.2.3", 4);
  ManagedObject record;
  EXPECT_EQ(record.Read(host), wv::kOk);

  EXPECT_EQ(record.address, "10.1.2.3");
  EXPECT_EQ(record.name, "srv1");
  EXPECT_EQ(record.address_type, 4);
  EXPECT_EQ(record.uuid, kHostUuid);
  EXPECT_EQ(record.class_name, "Host");
  EXPECT_EQ(record.object_handle, 0u) << "the base Read does not keep the handle";
  const std::string h = std::to_string(host);
  EXPECT_THAT(TraceOf(kGetProperty),
              ElementsAre("WvGetProperty(" + h + ", \"address\", &, &256, &null, &)",
                          "WvGetProperty(" + h + ", \"name\", &, &256, &null, &)",
                          "WvGetProperty(" + h + ", \"address_type\", &, &4, &null, &)",
                          "WvGetProperty(" + h + ", \"uuid\", &, &16, &null, &)",
                          "WvGetProperty(" + h + ", \"class_name\", &, &256, &null, &)"));
  // Each text copy has room for the reported length and the terminator.
  EXPECT_THAT(TraceOf(kValueText),
              ElementsAre("WvValueText(\"10.1.2.3\", 9, &)", "WvValueText(\"srv1\", 5, &)",
                          "WvValueText(\"Host\", 5, &)"));
}

TEST_F(RecordRead, ObjectWithoutAddressReadsLikeOneWithAddress) {
  // Without an address argument the object has no such property at all, rather than an empty one.
  // Read goes on past that gap, although it stops when the name is missing.
  const Handle host = AddRecordObject("srv1", kHostUuid, "Host");
  ManagedObject record;
  // The seeded value shows that a missing address leaves the field as it was. A record used for
  // several reads can therefore still hold the address of an earlier object.
  record.address = "kept";
  EXPECT_EQ(record.Read(host), wv::kOk);
  EXPECT_EQ(record.address, "kept");
  EXPECT_EQ(record.class_name, "Host");
}

TEST_F(RecordRead, TextLongerThanTheExpectedLengthIsReadWhole) {
  // 700 characters exceed the 256 that Read passes as the expected length, so a copy sized by that
  // number would cut the name.
  const std::string long_name(700, 'n');
  const Handle host = AddRecordObject(long_name, kHostUuid, "Host");
  ManagedObject record;
  EXPECT_EQ(record.Read(host), wv::kOk);
  EXPECT_EQ(record.name, long_name);
}

struct FailingStep {
  const char* property;
  std::vector<std::string> read;  // the properties asked for, in order
};

void PrintTo(const FailingStep& step, std::ostream* out) { *out << step.property; }

class ReadStopsAtFirstFailure : public RepositoryTest,
                                public ::testing::WithParamInterface<FailingStep> {};

// Address is not among the cases, since a missing address does not end the read. The failing code
// must come back unchanged and also stand in last_result.
TEST_P(ReadStopsAtFirstFailure, LaterPropertiesAreNotRead) {
  const FailingStep& step = GetParam();
  const Handle host = AddRecordObject("srv1", kHostUuid, "Host", "10.1.2.3", 4);
  ManagedObject record;
  // Both fields start with values the object does not hold, so a field left alone can be told from
  // one that was written.
  record.class_name = "before";
  record.address_type = -5;
  // This has to be the order in which Read asks, as each scripted answer serves one call. For
  // "uuid" the loop queues three succeeding answers and then 77, so the fourth read fails and
  // PropertiesRead lists four names.
  std::vector<std::string> order = {"address", "name", "address_type", "uuid", "class_name"};
  // The failing read answers 77; the ones before it succeed.
  for (const std::string& property : order) {
    if (property == step.property) {
      library.ScriptResult(kGetProperty, 77);
      break;
    }
    library.Script(kGetProperty, Answer{});
  }
  EXPECT_EQ(record.Read(host), 77);
  EXPECT_EQ(record.last_result, 77);
  EXPECT_EQ(PropertiesRead(), step.read);
  if (std::string(step.property) != "class_name") {
    EXPECT_EQ(record.class_name, "before");
  }
  // address_type is the third read. Only a failure at it or before it leaves -5 in place; when
  // uuid or class_name fails, that read has already succeeded.
  if (std::string(step.property) == "name" || std::string(step.property) == "address_type") {
    EXPECT_EQ(record.address_type, -5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReadStopsAtFirstFailure,
    ::testing::Values(FailingStep{"name", {"address", "name"}},
                      FailingStep{"address_type", {"address", "name", "address_type"}},
                      FailingStep{"uuid", {"address", "name", "address_type", "uuid"}},
                      FailingStep{"class_name",
                                  {"address", "name", "address_type", "uuid", "class_name"}}));

TEST_F(RecordRead, ManagedSystemWithoutHandleMakesNoCall) {
  ManagedSystem system;
  EXPECT_EQ(system.Read(0), kNoObjectHandle);
  EXPECT_EQ(system.last_result, kNoObjectHandle);
  EXPECT_THAT(library.calls(), IsEmpty());
}

TEST_F(RecordRead, ManagedSystemKeepsTheHandleAndReadsLaunchParameters) {
  const Handle object = AddRecordObject("KOA_srv1", kHostUuid, "Korvane", "10.1.2.3");
  library.SetProperty(object, "Launch_WParam", Value::Integer(50462986));
  library.SetProperty(object, "Launch_LParam", Value::Integer(-7));
  ManagedSystem system;
  EXPECT_EQ(system.Read(object), wv::kOk);
  EXPECT_EQ(system.object_handle, object);
  EXPECT_EQ(system.launch_wparam, 50462986);
  EXPECT_EQ(system.launch_lparam, -7);
  const std::string h = std::to_string(object);
  const auto reads = TraceOf(kGetProperty);
  // The five base reads come first, so the launch parameters sit at 5 and 6. The assertion ends
  // the test before a shorter list is indexed.
  ASSERT_EQ(reads.size(), 7u);
  EXPECT_EQ(reads[5], "WvGetProperty(" + h + ", \"Launch_WParam\", null, null, &null, &)");
  EXPECT_EQ(reads[6], "WvGetProperty(" + h + ", \"Launch_LParam\", null, null, &null, &)");
}

// Read answers with the outcome of its last property, Launch_LParam. kOk therefore does not tell a
// caller that the name or uuid was filled in: the second object has no name, so its base part
// fails, and the answer is still kOk.
TEST_F(RecordRead, ManagedSystemAnswersTheLastLaunchReadWhateverTheBaseGave) {
  const Handle object = AddRecordObject("KOA_srv1", kHostUuid, "Korvane");
  library.SetProperty(object, "Launch_WParam", Value::Integer(5));
  ManagedSystem system;
  EXPECT_EQ(system.Read(object), kNoSuchProperty) << "no Launch_LParam";
  EXPECT_EQ(system.launch_wparam, 5);

  // A base read failing is overruled by launch parameters that read.
  const Handle nameless = library.AddObject(
      {{"Launch_WParam", Value::Integer(1)}, {"Launch_LParam", Value::Integer(2)}});
  EXPECT_EQ(system.Read(nameless), wv::kOk);
  EXPECT_EQ(system.launch_lparam, 2);
}

class Lookup : public RepositoryTest {};

TEST_F(Lookup, FindByUuidOfAMissingObjectAnswers3WithoutReading) {
  ScriptQuery({});
  ManagedObject record;
  EXPECT_EQ(record.FindByUuid(kRepo, kHostUuid, "Host"), kNoObjectFound);
  EXPECT_THAT(TraceOf(kQueryObjects),
              ElementsAre("WvQueryObjects(7002, \"Host\", [uuid=" + UuidText(kHostUuid) +
                          "], null, 0, &, &, 0, null)"));
  EXPECT_THAT(PropertiesRead(), IsEmpty());
}

TEST_F(Lookup, UuidCriterionCoversAllSixteenBytes) {
  Uuid uuid{};
  // The bytes run from 0xA0 to 0xAF, all different, so a criterion that is cut short or has bytes
  // swapped would not match.
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  ScriptQuery({});
  ManagedObject record;
  record.FindByUuid(kRepo, uuid, "Host");
  EXPECT_THAT(TraceOf(kCriteriaAdd),
              ElementsAre("WvCriteriaAdd(101, \"uuid\", 10, 16, " + UuidText(uuid) + ", 0, 1)"));
  // The first argument of WvCriteriaCreate is the address of the handle, so the number given to it
  // is at index 1. The lookup by uuid asks for 2 although it adds one criterion; FindByName asks
  // for 1.
  EXPECT_EQ(library.CallsTo(wv::testing::kCriteriaCreate)[0].args[1], "2");
}

TEST_F(Lookup, FindByUuidWaitsWhileBusyAndReadsOnce) {
  const Handle host = AddRecordObject("srv1", kHostUuid, "Host");
  // Both busy codes have to be taken as a reason to wait. Three of them followed by a row give
  // four queries, with a sleep of 1000 after each busy one.
  library.ScriptResult(kQueryObjects, wv::kBusy);
  library.ScriptResult(kQueryObjects, wv::kBusyAlt);
  library.ScriptResult(kQueryObjects, wv::kBusy);
  ScriptQuery({host});
  ManagedObject record;
  EXPECT_EQ(record.FindByUuid(kRepo, kHostUuid, "Host"), wv::kOk);
  EXPECT_EQ(record.name, "srv1");
  const auto queries = TraceOf(kQueryObjects);
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_THAT(queries, ::testing::Each(queries[0])) << "the same query each time";
  EXPECT_THAT(kernel.sleeps(), ElementsAre(1000, 1000, 1000));
  EXPECT_EQ(library.CallsTo(wv::testing::kNextObject).size(), 1u);
  EXPECT_THAT(PropertiesRead(),
              ElementsAre("address", "name", "address_type", "uuid", "class_name"));
}

TEST_F(Lookup, ReadHappensBeforeTheResultIsReleased) {
  const Handle host = AddRecordObject("srv1", kHostUuid, "Host");
  ScriptQuery({host});
  ManagedObject record;
  record.FindByUuid(kRepo, kHostUuid, "Host");
  const auto names = library.Names();
  // back() needs a list that is not empty, hence this assertion. With the release as the last of
  // all calls, the property reads and the freeing of the criteria must have come earlier.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "WvFreeResult");
  EXPECT_EQ(std::count(names.begin(), names.end(), "WvFreeResult"), 1);
}

// The query counted an object that was gone when the result was stepped through: the
// handle of the record's earlier lookup, whose result list is freed, is never read.
TEST_F(Lookup, AnObjectGoneBetweenCountAndStepIsNotReadThroughAnEarlierHandle) {
  ScriptQuery({AddRecordObject("srv1", kHostUuid, "Host")});
  ManagedObject record;
  ASSERT_EQ(record.FindByUuid(kRepo, kHostUuid, "Host"), wv::kOk);
  Answer counted_only;
  counted_only.count = 1;

  library.ClearCalls();
  library.Script(kQueryObjects, counted_only);
  EXPECT_EQ(record.FindByUuid(kRepo, kHostUuid, "Host"), kNoObjectFound);
  library.Script(kQueryObjects, counted_only);
  std::string label = "kept";
  EXPECT_FALSE(record.GetStringProperty(kRepo, "label", &label));
  EXPECT_EQ(label, "kept");
  EXPECT_THAT(library.CallsTo(wv::testing::kGetProperty), IsEmpty());
  EXPECT_EQ(record.object_handle, 0u);
}

struct LookupFailure {
  const char* label;
  std::uint16_t ordinal;  // the operation that fails
  Answer answer;
  std::vector<std::string> calls;  // the whole exchange
};

class LookupFails : public RepositoryTest, public ::testing::WithParamInterface<LookupFailure> {};

// The codes 5 and 9 from the library do not reach the caller; each failure becomes kNoObjectFound.
// What is released depends on how far the lookup got: nothing after a failed create, the criteria
// after a failed add, and no query is made in either case.
TEST_P(LookupFails, FindByUuidAnswers3AndReleasesWhatItMade) {
  library.Script(GetParam().ordinal, GetParam().answer);
  ManagedObject record;
  EXPECT_EQ(record.FindByUuid(kRepo, kHostUuid, "Host"), kNoObjectFound);
  EXPECT_EQ(library.Names(), GetParam().calls);
}

// A failed query that still hands over a result list. The lookup has to free that list too, after
// the criteria, or TearDown would find it alive.
Answer FailingWithResultList() {
  Answer answer;
  answer.result = 9;
  answer.result_list_on_failure = true;
  return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LookupFails,
    ::testing::Values(
        LookupFailure{
            "CriteriaCreate", wv::testing::kCriteriaCreate, Answer::Of(5), {"WvCriteriaCreate"}},
        LookupFailure{"CriteriaAdd",
                      kCriteriaAdd,
                      Answer::Of(5),
                      {"WvCriteriaCreate", "WvCriteriaAdd", "WvCriteriaFree"}},
        LookupFailure{"QueryFails",
                      kQueryObjects,
                      Answer::Of(9),
                      {"WvCriteriaCreate", "WvCriteriaAdd", "WvQueryObjects", "WvCriteriaFree"}},
        LookupFailure{"QueryFailsWithAResultList",
                      kQueryObjects,
                      FailingWithResultList(),
                      {"WvCriteriaCreate", "WvCriteriaAdd", "WvQueryObjects", "WvCriteriaFree",
                       "WvFreeResult"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Lookup, FindByAddressReadsTheObjectAtTheAddress) {
  const Handle object = AddRecordObject("KOA_srv1", kHostUuid, "Korvane", "10.1.2.3");
  library.SetProperty(object, "Launch_WParam", Value::Integer(1));
  library.SetProperty(object, "Launch_LParam", Value::Integer(2));
  ScriptQuery({object});
  ManagedSystem system;
  system.address = "10.1.2.3";
  // The record's own address may be the one asked for.
  EXPECT_EQ(system.FindByAddress(kRepo, system.address, "Korvane"), wv::kOk);
  EXPECT_THAT(TraceOf(kCriteriaAdd),
              ElementsAre("WvCriteriaAdd(101, \"address\", 0, 8, \"10.1.2.3\", 0, 1)"));
  // The base Read sets neither the handle nor the launch parameters, so these values show that the
  // lookup went through the Read of ManagedSystem.
  EXPECT_EQ(system.object_handle, object);
  EXPECT_EQ(system.launch_lparam, 2);
  EXPECT_EQ(system.name, "KOA_srv1");
}

TEST_F(Lookup, FindByAddressWaitsWhileBusy) {
  library.ScriptResult(kQueryObjects, wv::kBusyAlt);
  ScriptQuery({});
  ManagedObject record;
  EXPECT_EQ(record.FindByAddress(kRepo, "10.1.2.3", "Host"), kNoObjectFound);
  EXPECT_EQ(TraceOf(kQueryObjects).size(), 2u);
  EXPECT_THAT(kernel.sleeps(), ElementsAre(1000));
}

TEST_F(Lookup, FindByNameFindsAndSetsTheClassGiven) {
  const Handle view = AddRecordObject("KOA_Business_View", kHostUuid, "Stored class");
  ScriptQuery({view});
  ManagedObject record;
  EXPECT_TRUE(record.FindByName(kRepo, "BusinessView", "KOA_Business_View"));
  // The object itself holds "Stored class". The class asked for replaces it in the record after
  // the object has been read.
  EXPECT_EQ(record.class_name, "BusinessView");
  EXPECT_EQ(record.uuid, kHostUuid);
  EXPECT_EQ(library.CallsTo(wv::testing::kCriteriaCreate)[0].args[1], "1");
  EXPECT_THAT(TraceOf(kQueryObjects),
              ElementsAre("WvQueryObjects(7002, \"BusinessView\", [name=\"KOA_Business_View\"], "
                          "null, 0, &, &, 0, null)"));
}

TEST_F(Lookup, FindByNameWaitsWhileBusyUnlessTheProcessStops) {
  library.ScriptResult(kQueryObjects, wv::kBusy);
  library.ScriptResult(kQueryObjects, wv::kBusy);
  ManagedObject record;
  EXPECT_FALSE(record.FindByName(kRepo, "BusinessView", "KOA_Business_View"));
  EXPECT_EQ(TraceOf(kQueryObjects).size(), 3u);
  EXPECT_EQ(kernel.sleeps(), (std::vector<std::uint32_t>{1000, 1000}));
  EXPECT_EQ(record.last_result, wv::kOk) << "the repository answered: no such object";

  library.ScriptResult(kQueryObjects, wv::kBusy);
  kernel.set_on_sleep([this](std::uint32_t) { kernel.RequestStop(); });
  EXPECT_FALSE(record.FindByName(kRepo, "BusinessView", "KOA_Business_View"));
  EXPECT_EQ(record.last_result, wv::kBusy) << "still busy when the stop came";
  EXPECT_EQ(kernel.sleeps().size(), 3u);
}

TEST_F(Lookup, FindByNameOfAnUnreadableObjectIsNotFound) {
  const Handle nameless = library.AddObject({{"uuid", Value::OfUuid(kHostUuid)}});
  ScriptQuery({nameless});
  ManagedObject record;
  EXPECT_FALSE(record.FindByName(kRepo, "BusinessView", "KOA_Business_View"));
  EXPECT_EQ(record.last_result, kNoSuchProperty);
}

TEST_F(Lookup, FindByNameWithoutMatchIsNotFound) {
  ScriptQuery({});
  ManagedObject record;
  EXPECT_FALSE(record.FindByName(kRepo, "BusinessView", "KOA_Business_View"));
  EXPECT_THAT(PropertiesRead(), IsEmpty());
}

TEST_F(Lookup, FindByUuidOnOwnConnectionClosesButKeepsTheRegistration) {
  // No repository configured: the default one is opened.
  FakeRegistry registry;
  platform::Env replacement;
  replacement.registry = &registry;
  // Declared after the registry and the replacement so that it is destroyed before them and the
  // override ends while both still exist.
  platform::ScopedEnv scoped(replacement);

  const Handle host = AddRecordObject("srv1", kHostUuid, "Host");
  Answer own_repository;
  // A handle other than kRepo, so that the query and the close below show which repository was
  // used.
  own_repository.handle = 9100;
  library.Script(wv::testing::kOpenRepository, own_repository);
  ScriptQuery({host});
  ManagedObject record;
  EXPECT_EQ(record.FindByUuidOnOwnConnection(kHostUuid, "Host"), wv::kOk);
  EXPECT_EQ(record.name, "srv1");
  EXPECT_EQ(TraceOf(kQueryObjects)[0].substr(0, 20), "WvQueryObjects(9100,");
  EXPECT_THAT(TraceOf(wv::testing::kCloseRepository), ElementsAre("WvCloseRepository(&9100)"));
  EXPECT_THAT(TraceOf(wv::testing::kEndApplication), IsEmpty());

  // A connection that cannot be made answers its code and closes nothing.
  library.ClearCalls();
  // Registering is the first step of each connection, also after an earlier one succeeded in this
  // test. Its code 44 is passed on instead of kNoObjectFound.
  library.ScriptResult(wv::testing::kRegisterApplication, 44);
  EXPECT_EQ(record.FindByUuidOnOwnConnection(kHostUuid, "Host"), 44);
  EXPECT_THAT(library.Names(), ElementsAre("WvRegisterApplication"));
}

}  // namespace
}  // namespace zep::repository::testing
