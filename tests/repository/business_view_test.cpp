// The business view: found by name, created when missing, legacy views replaced under
// their own uuids.
#include "platform/testing/case_label.h"
#include "repository/records.h"
#include "repository_fixture.h"

namespace zep::repository::testing {
namespace {

using platform::testing::PrintTo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wv::testing::kCreateObject;
using wv::testing::kDeleteClass;
using wv::testing::kDeleteObjects;
using wv::testing::kQueryObjects;

// Compared as whole text with what Call::ToString gives, so an argument added, dropped or moved
// fails the test. The spelling Buisness belongs to the legacy class, Business to the current view.
const std::string kLegacyQuery =
    "WvQueryObjects(7002, \"KOA_Buisness_View\", [class_name=\"KOA_Buisness_View\"], null, 0, &, "
    "&, 0, null)";
const std::string kViewByName =
    "WvQueryObjects(7002, \"BusinessView\", [name=\"KOA_Business_View\"], null, 0, &, &, 0, "
    "null)";
const std::string kDropLegacyClass = "WvDeleteClass(7002, \"KOA_Buisness_View\")";

// The criteria name both class and uuid, so one deletion takes one legacy view and leaves its
// siblings for their own turn. The order of the criteria is part of the compared text.
std::string LegacyDeletion(const Uuid& uuid) {
  return "WvDeleteObjects(7002, \"KOA_Buisness_View\", [class_name=\"KOA_Buisness_View\", uuid=" +
         UuidText(uuid) + "], &)";
}
std::string ViewCreation(const Uuid& uuid) {
  return "WvCreateObject(7002, \"BusinessView\", [uuid=" + UuidText(uuid) +
         ", name=\"KOA_Business_View\", label=\"KOA World View\"])";
}

class BusinessView : public RepositoryTest {
 protected:
  Handle AddView(const Uuid& uuid) {
    return AddRecordObject("KOA_Business_View", uuid, "BusinessView", "view-address", 2);
  }
  Handle AddLegacy(const Uuid& uuid) { return library.AddObject({{"uuid", Value::OfUuid(uuid)}}); }
  // The queries, deletions and creations, in order.
  std::vector<std::string> Changes() const {
    // Criteria lists, property reads and the rest are left out, so the tests pin the order among
    // these four kinds of call and stay unaffected by what happens between them.
    std::vector<std::string> changes;
    for (const Call& call : library.calls()) {
      if (call.ordinal == kQueryObjects || call.ordinal == kDeleteObjects ||
          call.ordinal == kCreateObject || call.ordinal == kDeleteClass) {
        changes.push_back(call.ToString());
      }
    }
    return changes;
  }

  BusinessViewObject view;
};

// Scripted answers are used up in call order: first the legacy query, then the lookup by name. An
// empty legacy answer still leads to the deletion of the legacy class.
TEST_F(BusinessView, ExistingViewIsLoadedAndNothingIsChanged) {
  const Uuid uuid = FilledUuid(0x42);
  ScriptQuery({});  // no legacy objects
  ScriptQuery({AddView(uuid)});
  EXPECT_TRUE(view.EnsureBusinessView(kRepo));
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, kDropLegacyClass, kViewByName));
  EXPECT_EQ(view.class_name, "BusinessView");
  EXPECT_EQ(view.name, "KOA_Business_View");
  EXPECT_EQ(view.uuid, uuid);
  EXPECT_EQ(view.address, "view-address");
  EXPECT_EQ(view.address_type, 2);
  EXPECT_EQ(uuids.calls(), 0);
}

// Result 35 on the legacy query skips the class deletion, unlike an empty answer. The lookup by
// name then finds nothing, so the view is made under the first fresh uuid, and its record has no
// address.
TEST_F(BusinessView, MissingViewIsCreatedWithAFreshUuid) {
  library.ScriptResult(kQueryObjects, 35);  // no legacy class
  ScriptQuery({});
  EXPECT_TRUE(view.EnsureBusinessView(kRepo));
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, kViewByName, ViewCreation(Fresh(1))));
  EXPECT_EQ(view.uuid, Fresh(1));
  EXPECT_EQ(view.class_name, "BusinessView");
  EXPECT_EQ(view.name, "KOA_Business_View");
  EXPECT_EQ(view.address, "");
}

TEST_F(BusinessView, BusyLookupByNameIsWaitedFor) {
  library.ScriptResult(kQueryObjects, 35);
  library.ScriptResult(kQueryObjects, wv::kBusy);
  ScriptQuery({AddView(FilledUuid(0x42))});
  EXPECT_TRUE(view.EnsureBusinessView(kRepo));
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, kViewByName, kViewByName));
  EXPECT_EQ(view.uuid, FilledUuid(0x42));
}

// Only a lookup that answers "none" makes a view: one that could not look would make a
// second view that never goes away.
TEST_F(BusinessView, LookupThatFailsOrStaysBusyMakesNoView) {
  library.ScriptResult(kQueryObjects, 35);
  library.ScriptResult(kQueryObjects, 18);
  EXPECT_FALSE(view.EnsureBusinessView(kRepo));
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, kViewByName));

  // The same setup with a busy lookup. The stop requested during the first sleep ends the wait, so
  // kViewByName appears once. Clearing the calls keeps the first half out of Changes().
  library.ClearCalls();
  library.ScriptResult(kQueryObjects, 35);
  library.ScriptResult(kQueryObjects, wv::kBusy);
  kernel.set_on_sleep([this](std::uint32_t) { kernel.RequestStop(); });
  EXPECT_FALSE(view.EnsureBusinessView(kRepo));
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, kViewByName));
  EXPECT_EQ(uuids.calls(), 0);
}

struct CreationFailure {
  const char* label;
  bool local_only;
  Result create;
};

class ViewCannotBeMade : public BusinessView,
                         public ::testing::WithParamInterface<CreationFailure> {};

// With LocalOnlyUuid the creation is scripted to succeed, so the false answer must come from the
// uuid. last_result has to show a failure even there, where the library reported none.
TEST_P(ViewCannotBeMade, EnsureAnswersFalse) {
  library.ScriptResult(kQueryObjects, 35);
  ScriptQuery({});
  if (GetParam().local_only) uuids.ScriptLocalOnly();
  library.ScriptResult(kCreateObject, GetParam().create);
  EXPECT_FALSE(view.EnsureBusinessView(kRepo));
  EXPECT_NE(view.last_result, wv::kOk);
}

INSTANTIATE_TEST_SUITE_P(Causes, ViewCannotBeMade,
                         ::testing::Values(CreationFailure{"LocalOnlyUuid", true, 0},
                                           CreationFailure{"CreationRefused", false, 18}),
                         [](const auto& info) { return std::string(info.param.label); });

// The old object goes before its replacement is made, as both carry the same uuid, and the class
// goes after the last legacy object has been handled.
TEST_F(BusinessView, OneLegacyViewIsReplacedUnderItsUuid) {
  const Uuid legacy = FilledUuid(0x5E);
  ScriptQuery({AddLegacy(legacy)});
  // The lookup by name then finds the replacement.
  ScriptQuery({AddView(legacy)});
  EXPECT_TRUE(view.EnsureBusinessView(kRepo));
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, LegacyDeletion(legacy), ViewCreation(legacy),
                                     kDropLegacyClass, kViewByName));
  EXPECT_EQ(view.uuid, legacy);
  EXPECT_EQ(uuids.calls(), 0) << "the replacement keeps the legacy uuid";
}

// Calling the migration directly leaves out the lookup by name. Deletion and creation alternate
// per view, so a run that breaks off midway has at most one view deleted and not yet replaced.
TEST_F(BusinessView, EachOfSeveralLegacyViewsIsDeletedAndReplacedOnce) {
  const std::vector<Uuid> legacy = {FilledUuid(0x61), FilledUuid(0x62), FilledUuid(0x63)};
  ScriptQuery({AddLegacy(legacy[0]), AddLegacy(legacy[1]), AddLegacy(legacy[2])});
  view.MigrateLegacyBusinessViews(kRepo);
  EXPECT_THAT(Changes(),
              ElementsAre(kLegacyQuery, LegacyDeletion(legacy[0]), ViewCreation(legacy[0]),
                          LegacyDeletion(legacy[1]), ViewCreation(legacy[1]),
                          LegacyDeletion(legacy[2]), ViewCreation(legacy[2]), kDropLegacyClass));
}

// Two ways of having no readable uuid: a text value and no property at all. Neither object is
// deleted or replaced, as both steps need the uuid.
TEST_F(BusinessView, LegacyViewWithoutReadableUuidStaysAndTheRestGoOn) {
  const Uuid second = FilledUuid(0x72);
  const Handle textual = library.AddObject({{"uuid", Value::Text("not a uuid")}});
  const Handle missing = library.AddObject({});
  ScriptQuery({textual, missing, AddLegacy(second)});
  view.MigrateLegacyBusinessViews(kRepo);
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, LegacyDeletion(second), ViewCreation(second),
                                     kDropLegacyClass));
}

TEST_F(BusinessView, FailedDeletionOrCreationDoesNotStopTheMigration) {
  const std::vector<Uuid> legacy = {FilledUuid(0x81), FilledUuid(0x82)};
  ScriptQuery({AddLegacy(legacy[0]), AddLegacy(legacy[1])});
  // Both failures fall on the first view: its deletion answers 50 and its creation, still
  // attempted, 51. The second view then goes through, which is why last_result ends as kOk.
  library.ScriptResult(kDeleteObjects, 50);
  library.ScriptResult(kCreateObject, 51);
  view.MigrateLegacyBusinessViews(kRepo);
  EXPECT_THAT(Changes(),
              ElementsAre(kLegacyQuery, LegacyDeletion(legacy[0]), ViewCreation(legacy[0]),
                          LegacyDeletion(legacy[1]), ViewCreation(legacy[1]), kDropLegacyClass));
  EXPECT_EQ(view.last_result, wv::kOk) << "the last creation succeeded";
}

// Two busy answers give two sleeps of 1000 and three queries; the third, empty answer counts as a
// completed search and lets the class go.
TEST_F(BusinessView, BusyLegacyQueryIsRepeatedAfterOneSecond) {
  library.ScriptResult(kQueryObjects, wv::kBusyAlt);
  library.ScriptResult(kQueryObjects, wv::kBusyAlt);
  ScriptQuery({});
  view.MigrateLegacyBusinessViews(kRepo);
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery, kLegacyQuery, kLegacyQuery, kDropLegacyClass));
  EXPECT_THAT(kernel.sleeps(), ElementsAre(1000, 1000));
}

// A failed query does not tell whether legacy views are left, so the class must not be dropped as
// it is after an empty answer.
TEST_F(BusinessView, FailedLegacyQueryKeepsTheClass) {
  Answer failing = Answer::Of(35);
  failing.result_list_on_failure = true;
  library.Script(kQueryObjects, failing);
  view.MigrateLegacyBusinessViews(kRepo);
  EXPECT_THAT(Changes(), ElementsAre(kLegacyQuery));
}

// Names() is not filtered as Changes() is, so this shows that a refused criteria list ends the
// migration before a query is sent.
TEST_F(BusinessView, NoCriteriaListMeansNoMigration) {
  library.ScriptResult(wv::testing::kCriteriaCreate, 9);
  view.MigrateLegacyBusinessViews(kRepo);
  EXPECT_THAT(library.Names(), ElementsAre("WvCriteriaCreate"));
}

struct UuidRead {
  const char* label;
  bool zero_handle;
  std::optional<Value> value;  // the object's "uuid"; none: no such property
  bool read;
};

class ObjectUuid : public RepositoryTest, public ::testing::WithParamInterface<UuidRead> {};

TEST_P(ObjectUuid, OnlyAUuidValueIsAccepted) {
  Properties properties;
  if (GetParam().value) properties["uuid"] = *GetParam().value;
  const Handle object = GetParam().zero_handle ? 0 : library.AddObject(properties);
  // Filled with a value that differs from the expected 0x12, so a read that answers true without
  // writing the uuid is caught.
  Uuid uuid = FilledUuid(0xEE);
  EXPECT_EQ(ReadObjectUuid(object, &uuid), GetParam().read);
  if (GetParam().read) {
    EXPECT_EQ(uuid, FilledUuid(0x12));
  }
  if (GetParam().zero_handle) {
    EXPECT_THAT(library.calls(), IsEmpty());
  }
}

// The text has sixteen characters, as many as a uuid has bytes, so checking the size without the
// type would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Values, ObjectUuid,
    ::testing::Values(UuidRead{"Uuid", false, Value::OfUuid(FilledUuid(0x12)), true},
                      UuidRead{"ZeroHandle", true, Value::OfUuid(FilledUuid(0x12)), false},
                      UuidRead{"Text", false, Value::Text("0123456789abcdef"), false},
                      UuidRead{"Missing", false, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zep::repository::testing
