// Creating objects and links, single-property writes and reads, the normalized
// address, and the search for a child through a record's links.
#include "platform/testing/case_label.h"
#include "repository/records.h"
#include "repository_fixture.h"

namespace zep::repository::testing {
namespace {

using platform::testing::PrintTo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wv::testing::kCreateObject;
using wv::testing::kFetchDetail;
using wv::testing::kGetProperty;
using wv::testing::kQueryObjects;
using wv::testing::kUpdateObjects;
using wv::testing::kValuesAdd;

// Runs record operations against a scripted library, then compares the calls it recorded, the
// fields of the record and the answer given. A test queues results before it calls the record, and
// calls to one library function use up their queued results in order, so the scripting order
// decides which attempt fails. Names gives the order of the calls, while TraceOf and CallsTo show
// the arguments of one function. Record fixtures and parameter tables vary one condition at a
// time: a uuid given or drawn, a text left out, a failing step. The address cases need no library,
// since that result comes from two fields alone.
const Uuid kObjectUuid = FilledUuid(0x22);

// One creation and the value list it must send. The text in values directly follows the uuid
// inside the brackets, so it starts with a comma, or is empty when neither text is given.
struct CreateCase {
  const char* label;
  bool given_uuid;
  std::string name;
  std::string object_label;
  std::string values;  // the value list the object is created with
};

class CreateObject : public RepositoryTest, public ::testing::WithParamInterface<CreateCase> {};

// An empty name or label is left out of the value list rather than sent as an empty text, while
// the uuid is sent in every case.
TEST_P(CreateObject, SendsUuidAndOnlyTheTextsGiven) {
  const CreateCase& c = GetParam();
  const Uuid given = FilledUuid(0x5A);
  ManagedObject record;
  // Creation must overwrite this old name even when the new one is empty: in the NoName and
  // NoTexts cases the record ends with an empty name, not with "before".
  record.name = "before";
  EXPECT_EQ(
      record.Create(kRepo, "Unispace", c.name, c.object_label, c.given_uuid ? &given : nullptr),
      wv::kOk);
  // A given uuid is used as it is and nothing is drawn from the uuid source. Otherwise exactly one
  // is drawn, and it ends up both in the request and in the record.
  const Uuid expected_uuid = c.given_uuid ? given : Fresh(1);
  EXPECT_EQ(uuids.calls(), c.given_uuid ? 0 : 1);
  EXPECT_THAT(TraceOf(kCreateObject), ElementsAre("WvCreateObject(7002, \"Unispace\", [uuid=" +
                                                  UuidText(expected_uuid) + c.values + "])"));
  // The list is made with room for uuid, name and label whichever texts are present, so even
  // NoTexts, which sends one value, asks for 3.
  EXPECT_EQ(library.CallsTo(wv::testing::kValuesCreate)[0].args[1], "3");
  EXPECT_EQ(record.uuid, expected_uuid);
  EXPECT_EQ(record.class_name, "Unispace");
  EXPECT_EQ(record.name, c.name);
  EXPECT_EQ(record.last_result, wv::kOk);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CreateObject,
    ::testing::Values(
        CreateCase{"FreshUuid", false, "srv1", "Server 1", ", name=\"srv1\", label=\"Server 1\""},
        CreateCase{"GivenUuid", true, "srv1", "Server 1", ", name=\"srv1\", label=\"Server 1\""},
        CreateCase{"NoName", false, "", "Server 1", ", label=\"Server 1\""},
        CreateCase{"NoLabel", false, "srv1", "", ", name=\"srv1\""},
        CreateCase{"NoTexts", true, "", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A local-only uuid ends the creation with 29 before any value is added. The value list already
// exists by then, so it must still be freed, and no object is requested.
TEST_F(RepositoryTest, CreateWithALocalOnlyUuidSendsNothing) {
  uuids.ScriptLocalOnly();
  ManagedObject record;
  EXPECT_EQ(record.Create(kRepo, "Korvane", "KOA_srv1", "KOA_srv1", nullptr), 29);
  EXPECT_EQ(record.last_result, 29);
  EXPECT_THAT(library.Names(), ElementsAre("WvValuesCreate", "WvValuesFree"));
}

// The value list comes before the uuid. When the list can't be made, its code is returned, no uuid
// is used up, and there is no list to free.
TEST_F(RepositoryTest, CreateWithoutAValueListDrawsNoUuid) {
  library.ScriptResult(wv::testing::kValuesCreate, 31);
  ManagedObject record;
  EXPECT_EQ(record.Create(kRepo, "Korvane", "KOA_srv1", "", nullptr), 31);
  EXPECT_EQ(uuids.calls(), 0);
  EXPECT_THAT(library.Names(), ElementsAre("WvValuesCreate"));
}

// Pairs the result of the creation with the result of asking for its detail. The field result is
// what the caller must see, and fetched tells whether the detail may be asked for at all.
struct DetailCase {
  const char* label;
  Result create;
  Result detail;  // the answer of WvFetchDetail, when it is asked
  Result result;
  bool fetched;
};

class CreateFailure : public RepositoryTest, public ::testing::WithParamInterface<DetailCase> {};

// Only code 29 leads to a detail request. With 29 and a detail of 1205 the caller gets 1205; with
// 29 and a detail of 0 it keeps 29, so a failed creation never turns into success; with 17 the
// scripted 1205 stays unused. The returned code and last_result must agree.
TEST_P(CreateFailure, TwentyNineIsExplainedByTheDetail) {
  library.ScriptResult(kCreateObject, GetParam().create);
  library.ScriptResult(kFetchDetail, GetParam().detail);
  ManagedObject record;
  EXPECT_EQ(record.Create(kRepo, "Korvane", "KOA_srv1", "", nullptr), GetParam().result);
  EXPECT_EQ(record.last_result, GetParam().result);
  EXPECT_EQ(record.name, "") << "a failed creation keeps no name";
  if (GetParam().fetched) {
    EXPECT_THAT(TraceOf(kFetchDetail), ElementsAre("WvFetchDetail(7002, &, 1024, &)"));
  } else {
    EXPECT_THAT(TraceOf(kFetchDetail), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, CreateFailure,
                         ::testing::Values(DetailCase{"DetailGivesTheCause", 29, 1205, 1205, true},
                                           // A detail fetched without complaint leaves the
                                           // creation failed.
                                           DetailCase{"DetailWithoutACause", 29, 0, 29, true},
                                           DetailCase{"OtherCodeAsksNoDetail", 17, 1205, 17,
                                                      false}));

// Expected calls for one kind of property write. The field text selects the string or the integer
// setter, and the numbers are kept as text because the library records its arguments that way.
struct PropertyWrite {
  const char* label;
  bool text;
  std::string criteria_capacity;
  std::string value_add;
  std::string update_values;
};

class PropertyWrites : public RepositoryTest, public ::testing::WithParamInterface<PropertyWrite> {
 protected:
  // Lets both tests of this fixture run the same checks over the two setters; each instance uses
  // just one of them.
  bool Write(ManagedObject& record) {
    return GetParam().text ? record.SetStringProperty(kRepo, "address", "10.1.2.3")
                           : record.SetIntegerProperty(kRepo, "child_sequence_no", 1);
  }
};

// Both lists are made before either is filled, and they are freed in the reverse order after the
// update. The criteria hold only the uuid, with the class passed as a separate argument, so the
// update reaches just the object this record stands for.
TEST_P(PropertyWrites, UpdatesTheObjectOfTheRecordsUuidAndClass) {
  ManagedObject record;
  record.uuid = kObjectUuid;
  record.class_name = "Korvane";
  EXPECT_TRUE(Write(record));
  EXPECT_THAT(library.Names(),
              ElementsAre("WvValuesCreate", "WvCriteriaCreate", "WvValuesAdd", "WvCriteriaAdd",
                          "WvUpdateObjects", "WvCriteriaFree", "WvValuesFree"));
  EXPECT_EQ(library.CallsTo(wv::testing::kValuesCreate)[0].args[1], "1");
  // The room asked for differs between the setters, 3 for text and 1 for an integer, although both
  // add a single criterion.
  EXPECT_EQ(library.CallsTo(wv::testing::kCriteriaCreate)[0].args[1], GetParam().criteria_capacity);
  EXPECT_THAT(TraceOf(kValuesAdd), ElementsAre(GetParam().value_add));
  EXPECT_THAT(TraceOf(kUpdateObjects),
              ElementsAre("WvUpdateObjects(7002, \"Korvane\", [uuid=" + UuidText(kObjectUuid) +
                          "], " + GetParam().update_values + ", &)"));
}

// Fails the write at three points, from the last call back to the first. Without criteria only the
// value list is freed, and without a value list nothing is. Clearing the calls between attempts
// keeps each list of names to one write.
TEST_P(PropertyWrites, FailuresAnswerFalseAndReleaseWhatWasMade) {
  ManagedObject record;
  record.class_name = "Korvane";
  library.ScriptResult(kUpdateObjects, 40);
  EXPECT_FALSE(Write(record));
  EXPECT_EQ(record.last_result, 40);

  library.ClearCalls();
  library.ScriptResult(wv::testing::kCriteriaCreate, 41);
  EXPECT_FALSE(Write(record));
  EXPECT_THAT(library.Names(), ElementsAre("WvValuesCreate", "WvCriteriaCreate", "WvValuesFree"));

  library.ClearCalls();
  library.ScriptResult(wv::testing::kValuesCreate, 42);
  EXPECT_FALSE(Write(record));
  EXPECT_THAT(library.Names(), ElementsAre("WvValuesCreate"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PropertyWrites,
    ::testing::Values(PropertyWrite{"Text", true, "3",
                                    "WvValuesAdd(101, \"address\", 0, 8, \"10.1.2.3\", 0)",
                                    "[address=\"10.1.2.3\"]"},
                      PropertyWrite{"Integer", false, "1",
                                    "WvValuesAdd(101, \"child_sequence_no\", 1, 4, 1, 0)",
                                    "[child_sequence_no=1]"}),
    [](const auto& info) { return std::string(info.param.label); });

// A class name of 600 characters must reach the update whole, neither cut nor refused.
TEST_F(RepositoryTest, StringWriteTakesAClassNameOfAnyLength) {
  ManagedObject record;
  record.class_name = std::string(600, 'C');
  EXPECT_TRUE(record.SetStringProperty(kRepo, "address", "x"));
  EXPECT_EQ(library.CallsTo(kUpdateObjects)[0].args[1], "\"" + record.class_name + "\"");
}

class PropertyRead : public RepositoryTest {
 protected:
  // The record of an object that holds `value` as "label".
  ManagedObject RecordOf(const Value& value) {
    // The record gets only a uuid and a class, not this handle, so a read has to find the object
    // through a query. One query answer is queued per call, which means one read for each record
    // made here.
    const Handle object = library.AddObject({{"label", value}});
    ScriptQuery({object});
    ManagedObject record;
    record.uuid = kObjectUuid;
    record.class_name = "Host";
    return record;
  }
};

// The criteria are freed as soon as the object is found, but the query result is kept until the
// text has been copied out, so it is released last.
TEST_F(PropertyRead, TextIsReadAfterLookingTheObjectUpAgain) {
  ManagedObject record = RecordOf(Value::Text("Server 1"));
  std::string label;
  EXPECT_TRUE(record.GetStringProperty(kRepo, "label", &label));
  EXPECT_EQ(label, "Server 1");
  EXPECT_THAT(library.Names(),
              ElementsAre("WvCriteriaCreate", "WvCriteriaAdd", "WvQueryObjects", "WvNextObject",
                          "WvCriteriaFree", "WvGetProperty", "WvValueText", "WvFreeResult"));
  EXPECT_THAT(TraceOf(kQueryObjects),
              ElementsAre("WvQueryObjects(7002, \"Host\", [uuid=" + UuidText(kObjectUuid) +
                          "], null, 0, &, &, 0, null)"));
  // Two different lengths are in play. The property is asked for with a fixed 256, while the copy
  // asks for 9, the 8 characters of "Server 1" plus one for the terminator.
  EXPECT_EQ(library.CallsTo(kGetProperty)[0].args[3], "&256");
  EXPECT_EQ(library.CallsTo(wv::testing::kValueText)[0].args[1], "9");
}

// The fixed 256 doesn't limit the text: the 1000 characters come from the later copy, so a longer
// label is not cut.
TEST_F(PropertyRead, LongTextIsReadWhole) {
  const std::string long_label(1000, 'L');
  ManagedObject record = RecordOf(Value::Text(long_label));
  std::string label;
  EXPECT_TRUE(record.GetStringProperty(kRepo, "label", &label));
  EXPECT_EQ(label, long_label);
  EXPECT_EQ(library.CallsTo(kGetProperty)[0].args[3], "&256") << "the length given stays 256";
}

// A value of the wrong type makes the read fail and leaves the caller's variable as it was. The
// type is checked before the copy, so no text is requested for the integer; a text read as a uuid
// fails in the same way.
TEST_F(PropertyRead, WrongTypeFails) {
  ManagedObject record = RecordOf(Value::Integer(7));
  std::string label = "kept";
  EXPECT_FALSE(record.GetStringProperty(kRepo, "label", &label));
  EXPECT_EQ(label, "kept");
  EXPECT_THAT(library.CallsTo(wv::testing::kValueText), IsEmpty());

  ManagedObject other = RecordOf(Value::Text("not a uuid"));
  Uuid uuid = kObjectUuid;
  EXPECT_FALSE(other.GetUuidProperty(kRepo, "label", &uuid));
  EXPECT_EQ(uuid, kObjectUuid);
}

TEST_F(PropertyRead, UuidIsReadWithLength16) {
  ManagedObject record = RecordOf(Value::OfUuid(FilledUuid(0x77)));
  Uuid uuid{};
  EXPECT_TRUE(record.GetUuidProperty(kRepo, "label", &uuid));
  EXPECT_EQ(uuid, FilledUuid(0x77));
  EXPECT_EQ(library.CallsTo(kGetProperty)[0].args[3], "&16");
}

// Two ways to find nothing. With no object the property is never asked for; with an object that
// holds only "label", asking for "name" fails and the library's code stays in last_result.
TEST_F(PropertyRead, MissingObjectOrPropertyFails) {
  ScriptQuery({});
  ManagedObject record;
  record.class_name = "Host";
  std::string text;
  EXPECT_FALSE(record.GetStringProperty(kRepo, "label", &text));
  EXPECT_THAT(library.CallsTo(kGetProperty), IsEmpty());

  ManagedObject without = RecordOf(Value::Text("x"));
  EXPECT_FALSE(without.GetStringProperty(kRepo, "name", &text));
  EXPECT_EQ(without.last_result, wv::testing::kNoSuchProperty);
}

// The busy answer is queued before the one from RecordOf, so the first query is refused and the
// second finds the object, with one sleep of 1000 between them. The child search further down
// doesn't wait like this.
TEST_F(PropertyRead, LookupWaitsWhileBusy) {
  library.ScriptResult(kQueryObjects, wv::kBusyAlt);
  ManagedObject record = RecordOf(Value::Text("Server 1"));
  std::string label;
  EXPECT_TRUE(record.GetStringProperty(kRepo, "label", &label));
  EXPECT_THAT(kernel.sleeps(), ElementsAre(1000));
}

struct AddressCase {
  const char* label;
  std::int32_t type;
  std::string address;
  std::string normalized;
};

// Needs no repository fixture, as the result depends only on address_type and address.
class Normalized : public ::testing::TestWithParam<AddressCase> {};

// Just one dot is removed, wherever it stands: for type 4, "1.2.3" becomes "12.3" and ".abc"
// becomes "abc". A text without a dot, an empty text and the other types tried come back
// unchanged.
TEST_P(Normalized, OnlyTypeFourLosesItsFirstDot) {
  ManagedObject record;
  record.address_type = GetParam().type;
  record.address = GetParam().address;
  EXPECT_EQ(record.NormalizedAddress(), GetParam().normalized);
}

INSTANTIATE_TEST_SUITE_P(Addresses, Normalized,
                         ::testing::Values(AddressCase{"Type4OneDot", 4, "12.34", "1234"},
                                           AddressCase{"Type4FirstOfTwoDots", 4, "1.2.3", "12.3"},
                                           AddressCase{"Type4LeadingDot", 4, ".abc", "abc"},
                                           AddressCase{"Type4TrailingDot", 4, "abc.", "abc"},
                                           AddressCase{"Type4NoDot", 4, "abc", "abc"},
                                           AddressCase{"Type4Empty", 4, "", ""},
                                           AddressCase{"Type0", 0, "1.2.3", "1.2.3"},
                                           AddressCase{"Type1", 1, "10.1.2.3", "10.1.2.3"},
                                           AddressCase{"Type5", 5, "12.34", "12.34"}));

class ChildSearch : public RepositoryTest {
 protected:
  // The uuid is enough for the parent, because links are looked up by parent_uuid; its class name
  // stays unset and plays no part.
  ChildSearch() { parent.uuid = kObjectUuid; }

  // Scripts the query of the parent's links with these rows.
  void Links(const std::vector<Row>& rows) {
    Answer answer;
    answer.rows = rows;
    library.Script(kQueryObjects, answer);
  }

  ManagedObject parent;
  Uuid child{};
};

// One query fetches the uuid, child uuid and child class of all the parent's links as columns, so
// no property has to be read link by link. The criteria list has room for 2 although it holds one
// entry.
TEST_F(ChildSearch, QueriesTheParentsLinksOnceWithTheirColumns) {
  Links({Row{AddLink("Unispace", FilledUuid(0x31))}});
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0x31));
  EXPECT_THAT(
      TraceOf(kQueryObjects),
      ElementsAre("WvQueryObjects(7002, \"Inclusion\", [parent_uuid=" + UuidText(kObjectUuid) +
                  "], \"uuid,child_uuid,child_class\", 0, &, &, 0, &)"));
  EXPECT_EQ(library.CallsTo(wv::testing::kCriteriaCreate)[0].args[1], "2");
  EXPECT_THAT(library.CallsTo(wv::testing::kValueText), IsEmpty())
      << "the class is compared in place";
}

TEST_F(ChildSearch, ClassIsComparedIgnoringCase) {
  Links({Row{AddLink("UNISPACE", FilledUuid(0x31))}});
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0x31));
}

// Each row has its own uuid, so taking the value from a neighbouring row would show as 0x02 or
// 0x04 instead of 0x03. The match is in lower case, which must count as well.
TEST_F(ChildSearch, ReadsTheUuidOfExactlyTheMatchingRow) {
  Links({Row{AddLink("Korvane", FilledUuid(0x01))}, Row{AddLink("Host", FilledUuid(0x02))},
         Row{AddLink("unispace", FilledUuid(0x03))}, Row{AddLink("Other", FilledUuid(0x04))}});
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0x03));
}

// Step number and row position differ by one here: the first step gives row 1, and the search must
// answer with that row's uuid, 0x02.
TEST_F(ChildSearch, ColumnIsIndexedByTheRowPositionNotByTheStep) {
  // The first row is passed over, so the first step yields row 1.
  Row gone{AddLink("Unispace", FilledUuid(0x01))};
  gone.passed_over = true;
  Links({gone, Row{AddLink("unispace", FilledUuid(0x02))}, Row{AddLink("Host", FilledUuid(0x03))}});
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0x02));
}

// The search doesn't stop at its first match. It walks on to the end and overwrites the child each
// time, so 0x03 replaces 0x01.
TEST_F(ChildSearch, LaterOfTwoMatchingLinksWins) {
  Links({Row{AddLink("Unispace", FilledUuid(0x01))}, Row{AddLink("Host", FilledUuid(0x02))},
         Row{AddLink("Unispace", FilledUuid(0x03))}});
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0x03));
}

// The field child is the fill byte of the expected uuid. Rows are filled with their index plus
// one, so 3 means row 2; when found is false it isn't looked at.
struct StepCase {
  const char* label;
  std::vector<Result> steps;  // the step result of each row; rows 0 and 2 match
  bool found;
  std::uint8_t child;
};

class ChildSearchSteps : public ChildSearch, public ::testing::WithParamInterface<StepCase> {};

// Results 0 and 14 both deliver a row, 15 ends the walk, and 7 drops only its own row. With {0, 0,
// 7} row 0 matches, row 1 is a Host and row 2 is dropped, which leaves uuid 1. With {0, 15, 0} the
// walk ends before row 2, which also leaves 1.
TEST_P(ChildSearchSteps, StepResultsDecideWhichRowsCount) {
  const std::vector<std::string> classes = {"Unispace", "Host", "Unispace"};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    rows.push_back(Row{AddLink(classes[i], FilledUuid(static_cast<std::uint8_t>(i + 1))),
                       GetParam().steps[i]});
  }
  Links(rows);
  EXPECT_EQ(parent.FindChildUuid(kRepo, "Unispace", &child), GetParam().found);
  if (GetParam().found) {
    EXPECT_EQ(child, FilledUuid(GetParam().child));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, ChildSearchSteps,
                         ::testing::Values(StepCase{"AllRows", {0, 0, 0}, true, 3},
                                           StepCase{"FourteenGivesARow", {0, 0, 14}, true, 3},
                                           StepCase{"OtherResultSkipsTheRow", {0, 0, 7}, true, 1},
                                           StepCase{"EndOfListEndsTheWalk", {0, 15, 0}, true, 1},
                                           StepCase{"EndBeforeAnyMatch", {15, 0, 0}, false, 0},
                                           StepCase{"NoRowCounts", {7, 7, 7}, false, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// A matching row without a child uuid ends the walk but doesn't undo an earlier match. Row 2
// matches too and would have given 0x03, so the answer 0x01 shows it was not reached.
TEST_F(ChildSearch, NullMarkerOfTheMatchingRowEndsTheWalk) {
  const Handle without_child = library.AddObject({{"child_class", Value::Text("Unispace")}});
  Links({Row{AddLink("Unispace", FilledUuid(0x01))}, Row{without_child},
         Row{AddLink("Unispace", FilledUuid(0x03))}});
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0x01)) << "the walk ended at the row without a child uuid";
}

// An unreadable class costs only its own row and the walk goes on, unlike a missing child uuid in
// a matching row, which ends it.
TEST_F(ChildSearch, RowWhoseClassCannotBeReadIsSkipped) {
  const Handle classless = library.AddObject({{"child_uuid", Value::OfUuid(FilledUuid(0x09))}});
  Links({Row{classless}, Row{AddLink("Unispace", FilledUuid(0x02))}});
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0x02));
}

// The reported count of 5 is only an upper limit. The first step gives the single row and the
// second reports the end of the list, so there are two steps, not five, and the match found stays
// valid.
TEST_F(ChildSearch, CountBeyondTheRowsStopsAtTheEndOfTheList) {
  Answer answer;
  answer.rows = {Row{AddLink("Unispace", FilledUuid(0x01))}};
  answer.count = 5;
  library.Script(kQueryObjects, answer);
  EXPECT_TRUE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(library.CallsTo(wv::testing::kNextObject).size(), 2u);
}

// The field ordinal selects the library function that fails, and result is the code it fails with.
struct NotFound {
  const char* label;
  std::uint16_t ordinal;
  Result result;
};

class ChildSearchFails : public ChildSearch, public ::testing::WithParamInterface<NotFound> {};

// A failure before the walk gives false without a retry or a sleep, even for the busy codes, and
// the caller's child keeps its 0xEE bytes. The bound is at most one query because without criteria
// none is sent. Where the query itself fails, the rows scripted after it are never used.
TEST_P(ChildSearchFails, AnswersFalseAtOnce) {
  library.ScriptResult(GetParam().ordinal, GetParam().result);
  Links({Row{AddLink("Unispace", FilledUuid(0x01))}});
  child = FilledUuid(0xEE);
  EXPECT_FALSE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_EQ(child, FilledUuid(0xEE));
  EXPECT_LE(library.CallsTo(kQueryObjects).size(), 1u);
  EXPECT_THAT(kernel.sleeps(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ChildSearchFails,
                         ::testing::Values(NotFound{"QueryFails", kQueryObjects, 9},
                                           NotFound{"NoCriteria", wv::testing::kCriteriaCreate, 9},
                                           NotFound{"NoColumn", wv::testing::kColumnValues, 9}),
                         [](const auto& info) { return std::string(info.param.label); });

// A busy answer taken for "no child" would have the caller make a second one.
TEST_F(ChildSearch, BusyQueryIsRepeatedUntilItAnswers) {
  library.ScriptResult(kQueryObjects, wv::kBusy);
  library.ScriptResult(kQueryObjects, wv::kBusyAlt);
  Links({Row{AddLink("Unispace", FilledUuid(0x01))}});
  EXPECT_EQ(parent.FindChild(kRepo, "Unispace", &child), Presence::kPresent);
  EXPECT_EQ(child, FilledUuid(0x01));
  EXPECT_EQ(library.CallsTo(kQueryObjects).size(), 3u);
  EXPECT_EQ(kernel.sleeps(), (std::vector<std::uint32_t>{1000, 1000}));
}

TEST_F(ChildSearch, AFailedOrStoppedQueryIsNeitherPresentNorAbsent) {
  library.ScriptResult(kQueryObjects, 9);
  EXPECT_EQ(parent.FindChild(kRepo, "Unispace", &child), Presence::kUnknown);
  EXPECT_EQ(parent.last_result, 9);

  library.SetDefault(kQueryObjects, [] {
    Answer busy;
    busy.result = wv::kBusy;
    return busy;
  }());
  kernel.set_on_sleep([this](std::uint32_t) { kernel.RequestStop(); });
  EXPECT_EQ(parent.FindChild(kRepo, "Unispace", &child), Presence::kUnknown);
  EXPECT_EQ(kernel.sleeps().size(), 1u) << "the stop ends the waiting";
  EXPECT_EQ(library.LiveLists(), 0u);
}

// An empty answer is a successful query with no match, so the search gives false without taking a
// single step.
TEST_F(ChildSearch, NoLinksIsNotFound) {
  Links({});
  EXPECT_FALSE(parent.FindChildUuid(kRepo, "Unispace", &child));
  EXPECT_THAT(library.CallsTo(wv::testing::kNextObject), IsEmpty());
}

// Parent and child have different fill bytes, so exchanging the two in a link would show in the
// recorded values.
class Inclusion : public RepositoryTest {
 protected:
  const Uuid parent_uuid = FilledUuid(0x0A);
  const Uuid child_uuid = FilledUuid(0x0B);
};

// The class name is set by constructing the link, not by the caller. The 5 places are for the
// link's own uuid, the two uuids it joins and their two classes, sent in that order.
TEST_F(Inclusion, CreatesTheLinkWithAFreshUuidOfItsOwn) {
  InclusionObject link;
  EXPECT_EQ(link.class_name, "Inclusion");
  EXPECT_TRUE(link.CreateInclusion(kRepo, "Unispace", parent_uuid, "Korvane", child_uuid));
  EXPECT_EQ(link.uuid, Fresh(1));
  EXPECT_EQ(library.CallsTo(wv::testing::kValuesCreate)[0].args[1], "5");
  EXPECT_THAT(TraceOf(kCreateObject),
              ElementsAre("WvCreateObject(7002, \"Inclusion\", [uuid=" + UuidText(Fresh(1)) +
                          ", parent_uuid=" + UuidText(parent_uuid) +
                          ", child_uuid=" + UuidText(child_uuid) +
                          ", parent_class=\"Unispace\", child_class=\"Korvane\"])"));
}

// Linking two records must send the same values as passing their classes and uuids by hand. The
// comparison starts after the link's own uuid, which the previous test covers.
TEST_F(Inclusion, LinkTakesClassAndUuidOfParentAndChild) {
  ManagedObject parent;
  parent.class_name = "BusinessView";
  parent.uuid = parent_uuid;
  ManagedSystem child;
  child.class_name = "Korvane";
  child.uuid = child_uuid;
  InclusionObject link;
  EXPECT_TRUE(link.Link(kRepo, parent, child));
  EXPECT_THAT(TraceOf(kCreateObject),
              ElementsAre(::testing::HasSubstr(", parent_uuid=" + UuidText(parent_uuid) +
                                               ", child_uuid=" + UuidText(child_uuid) +
                                               ", parent_class=\"BusinessView\", "
                                               "child_class=\"Korvane\"]")));
}

class InclusionAddFails : public Inclusion, public ::testing::WithParamInterface<int> {};

// The parameter is the index of the value that fails. That many successes are queued first, so
// with 2 the first two additions pass, the third returns 62, three additions are recorded and no
// object is created. A link with some of its values missing must never be sent.
TEST_P(InclusionAddFails, StopsAtTheFailingValueAndCreatesNothing) {
  const int failing = GetParam();
  for (int i = 0; i < failing; ++i) library.Script(kValuesAdd, Answer{});
  library.ScriptResult(kValuesAdd, 60 + failing);
  InclusionObject link;
  EXPECT_FALSE(link.CreateInclusion(kRepo, "Unispace", parent_uuid, "Korvane", child_uuid));
  EXPECT_EQ(link.last_result, 60 + failing);
  EXPECT_EQ(library.CallsTo(kValuesAdd).size(), static_cast<std::size_t>(failing + 1));
  EXPECT_THAT(library.CallsTo(kCreateObject), IsEmpty());
}

// The end of the range is excluded, so indexes 0 to 4 cover each of the five values of a link.
INSTANTIATE_TEST_SUITE_P(Values, InclusionAddFails, ::testing::Range(0, 5));

// Uses one link for three failures in turn. The local-only answer holds for one draw, so the
// second attempt gets as far as the creation and reports its 13. The value list is freed if it was
// made, and when it can't be made no further call follows.
TEST_F(Inclusion, LocalOnlyUuidOrFailedCreationAnswersFalse) {
  uuids.ScriptLocalOnly();
  InclusionObject link;
  EXPECT_FALSE(link.CreateInclusion(kRepo, "Unispace", parent_uuid, "Korvane", child_uuid));
  EXPECT_THAT(library.Names(), ElementsAre("WvValuesCreate", "WvValuesFree"));

  library.ClearCalls();
  library.ScriptResult(kCreateObject, 13);
  EXPECT_FALSE(link.CreateInclusion(kRepo, "Unispace", parent_uuid, "Korvane", child_uuid));
  EXPECT_EQ(link.last_result, 13);

  library.ClearCalls();
  library.ScriptResult(wv::testing::kValuesCreate, 14);
  EXPECT_FALSE(link.CreateInclusion(kRepo, "Unispace", parent_uuid, "Korvane", child_uuid));
  EXPECT_THAT(library.Names(), ElementsAre("WvValuesCreate"));
}

}  // namespace
}  // namespace zep::repository::testing
