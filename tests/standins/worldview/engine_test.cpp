// The operations of the embedded repository through the engine, as the program calls
// them: registration and repositories, objects and their queries, the row and column
// contract of result lists, class-level properties and the value copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/testing/case_label.h"
#include "tests/standins/worldview/engine_fixture.h"

namespace zep::worldview::testing {
namespace {

using platform::testing::PrintTo;

namespace fs = std::filesystem;

using EngineTest = EngineFixture;

// --- applications and repositories ---------------------------------------------------

TEST_F(EngineTest, RepositoryMustExistBeforeItOpens) {
  // A name that was not prepared is reported as missing rather than created on the fly, and the
  // handle stays 0, so a caller can tell from the handle alone that there is nothing to close.
  Handle other = 0;
  EXPECT_EQ(engine_->OpenRepository(app_, "NOSUCH", &other), kNoSuchRepository);
  EXPECT_EQ(other, 0u);
}

// Equal store pointers are the point here: a lower-case spelling has to lead to the store that
// repo_ already uses. A second store under the other spelling would split the data without any
// error code showing it.
TEST_F(EngineTest, RepositoryNamesIgnoreCase) {
  CreateWithUuid("Host", {{"name", Value::Text("srv1")}});
  Handle other = 0;
  ASSERT_EQ(engine_->OpenRepository(app_, "tngrep", &other), wv::kOk);
  EXPECT_EQ(engine_->StoreOf(other), engine_->StoreOf(repo_));
}

// Releasing takes the address of a handle and zeroes that variable only. Copies such as repo_ and
// app_ keep their old number, so the engine itself has to recognise a released number and refuse
// it.
TEST_F(EngineTest, HandlesAreClearedWhenReleasedAndRefusedAfterwards) {
  Handle repo = repo_;
  ASSERT_EQ(engine_->CloseRepository(&repo), wv::kOk);
  EXPECT_EQ(repo, 0u);
  // This copies the number that was already closed through the other variable, which makes the
  // second close a real double release and not a call with 0.
  Handle closed = repo_;
  EXPECT_EQ(engine_->CloseRepository(&closed), kInvalidHandle);
  Handle app = app_;
  ASSERT_EQ(engine_->EndApplication(&app), wv::kOk);
  EXPECT_EQ(app, 0u);
  Handle repository = 0;
  EXPECT_EQ(engine_->OpenRepository(app_, kDefaultRepositoryName, &repository), kInvalidHandle);
}

// A handle is checked for its kind as well as for being live. A value list is no result list, no
// criteria list and no repository, and each mix-up answers kInvalidHandle without acting on the
// object behind the handle.
TEST_F(EngineTest, HandlesOfOneKindAreRefusedWhereAnotherIsExpected) {
  Handle values = ValueList({});
  Handle criteria = CriteriaList({});
  Handle object = 0;
  EXPECT_EQ(engine_->NextObject(values, &object, nullptr), kInvalidHandle);
  EXPECT_EQ(engine_->CriteriaFree(&values), kInvalidHandle);
  EXPECT_EQ(engine_->CreateObject(repo_, "Host", criteria), kInvalidHandle);
  EXPECT_EQ(engine_->CreateObject(app_, "Host", values), kInvalidHandle);
  // The wrong CriteriaFree above must have left the value list alive and its handle unchanged,
  // otherwise this proper release would fail. Once it is freed, adding to the list is refused.
  EXPECT_EQ(engine_->ValuesFree(&values), wv::kOk);
  EXPECT_EQ(engine_->ValuesAdd(values, "name", 0, 1, "x", 0), kInvalidHandle);
}

// The object is created through the second application's repository handle and then counted
// without naming that handle. Finding it shows that the data belongs to the process and not to the
// application that opened the repository.
TEST_F(EngineTest, SeveralApplicationsShareTheProcessRepositories) {
  Handle second = 0;
  ASSERT_EQ(engine_->RegisterApplication("OTHER", &second, 0), wv::kOk);
  EXPECT_NE(second, app_);
  Handle repo = 0;
  ASSERT_EQ(engine_->OpenRepository(second, kDefaultRepositoryName, &repo), wv::kOk);
  Uuid uuid = MakeUuid(77);
  ASSERT_EQ(Create("Host", {{"uuid", Value::FromUuid(uuid)}}, repo), wv::kOk);
  EXPECT_EQ(Count("Host", {{"uuid", Value::FromUuid(uuid)}}), 1);
}

struct DefaultNameCase {
  const char* label;
  const char* name;
  Result expected;
};

class DefaultRepositoryName : public EngineFixture,
                              public ::testing::WithParamInterface<DefaultNameCase> {};

// The buffer holds 31 bytes: 30 characters and the terminator. A name of 30 characters, the 26
// letters plus 0123, just fits; one more character gives kNameTooLong instead of a shortened name,
// which could denote a different repository.
TEST_P(DefaultRepositoryName, FitsThirtyCharactersOrFails) {
  host_.default_name = GetParam().name;
  char buffer[31];
  // Filling the buffer with x leaves no terminator in it, so the string built below is only well
  // defined if the engine terminates the buffer itself, on failure as well as on success.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(engine_->GetDefaultRepository(app_, buffer), GetParam().expected);
  EXPECT_EQ(std::string(buffer), GetParam().expected == wv::kOk ? GetParam().name : "");
}

// An empty default name is refused with the same code as one that is too long, so a caller cannot
// tell the two apart by the result.
INSTANTIATE_TEST_SUITE_P(
    Names, DefaultRepositoryName,
    ::testing::Values(
        DefaultNameCase{"Short", "TNGREP", wv::kOk},
        DefaultNameCase{"ThirtyCharacters", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", wv::kOk},
        DefaultNameCase{"ThirtyOneCharacters", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", kNameTooLong},
        DefaultNameCase{"Empty", "", kNameTooLong}));

// Names from outside must never reach a file outside the repository folder.
class HostileRepositoryName : public EngineFixture,
                              public ::testing::WithParamInterface<const char*> {};

// The name has to be usable as well as harmless: preparing and opening it must both succeed, so it
// is mapped to some file inside the folder and not rejected.
TEST_P(HostileRepositoryName, StaysInsideTheFolder) {
  host_.default_name = GetParam();
  // Opening does not create a repository, so the default one is prepared under this name first.
  // Without this step the open below would answer kNoSuchRepository and the search for stray files
  // would prove nothing.
  ASSERT_EQ(engine_->PrepareDefault(app_, 1), wv::kOk);
  Handle repo = 0;
  ASSERT_EQ(engine_->OpenRepository(app_, GetParam(), &repo), wv::kOk);
  std::set<std::string> outside;
  // Only regular files count, and each must lie directly in the repository folder. A file in a
  // subdirectory of that folder would be reported too, so a slash in a name may not turn into a
  // directory level.
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().parent_path() != fs::path(host_.folder)) outside.insert(entry.path());
  }
  // The message is evaluated only when the expectation fails, and then the set has at least one
  // entry. That is why dereferencing begin() is valid here although the set is normally empty.
  EXPECT_TRUE(outside.empty()) << *outside.begin();
  // The walk above covers the temporary directory only, so a name that climbs out of it altogether
  // needs this separate look at the parent.
  EXPECT_FALSE(fs::exists(fs::path(temp_.path()).parent_path() / "evil.wvr"));
}

// There is no name generator here, unlike in the suites with readable labels: these strings
// contain characters a test name may not have, and the framework numbers the cases instead.
INSTANTIATE_TEST_SUITE_P(Names, HostileRepositoryName,
                         ::testing::Values("../evil", "..", "a/../../evil", "/tmp/evil", "C:\\evil",
                                           "name with blanks", "%2e%2e"));

// A detail is fetched after the failing call through the same repository handle. The length always
// tells the size of the full text, 22 here, even when the buffer of 6 bytes receives only five
// characters and the terminator. A caller can thus detect truncation and ask again with a larger
// buffer.
TEST_F(EngineTest, FetchDetailDescribesTheLastFailureAndTruncates) {
  ASSERT_EQ(Create("Host", {{"name", Value::Text("no uuid")}}), wv::kCreateDetail);
  char buffer[1024];
  std::int32_t length = 0;
  ASSERT_EQ(engine_->FetchDetail(repo_, buffer, sizeof buffer, &length), wv::kOk);
  EXPECT_STREQ(buffer, "an object needs a uuid");
  EXPECT_EQ(length, static_cast<std::int32_t>(std::strlen(buffer)));
  char small[6];
  ASSERT_EQ(engine_->FetchDetail(repo_, small, sizeof small, &length), wv::kOk);
  EXPECT_STREQ(small, "an ob");
  EXPECT_EQ(length, static_cast<std::int32_t>(std::strlen(buffer)));
}

// --- creation ----------------------------------------------------------------------

struct CreateCase {
  // The label serves twice: it is printed for a failing case and, with blanks replaced, becomes
  // part of the test name. Two cases with the same label would therefore clash.
  const char* what;
  const char* class_name;
  std::vector<P> props;
  // Only a fragment of the detail text is compared, so the wording can change around it as long as
  // the reason stays recognisable.
  const char* detail_part;
};

// The framework finds this overload by argument-dependent lookup. Without it, it would fall back
// to a generic dump of the structure in its failure messages.
void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.what; }

class CreateRefused : public EngineFixture, public ::testing::WithParamInterface<CreateCase> {};

// The object made first takes MakeUuid(1), which the duplicate case then tries to reuse under
// class Other; a uuid is therefore unique across classes, not within one. Counting with no class
// and no criteria covers all objects, so a half-made object of whatever class would raise the
// count to 2.
TEST_P(CreateRefused, AnswersTwentyNineWithADetailAndCreatesNothing) {
  CreateWithUuid("Host", {{"name", Value::Text("existing")}});  // uuid MakeUuid(1)
  ASSERT_EQ(Create(GetParam().class_name, GetParam().props), wv::kCreateDetail);
  EXPECT_NE(Detail().find(GetParam().detail_part), std::string::npos) << Detail();
  EXPECT_EQ(Count(nullptr, {}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateRefused,
    ::testing::Values(
        CreateCase{"no uuid", "Host", {{"name", Value::Text("a")}}, "needs a uuid"},
        CreateCase{"uuid as text", "Host", {{"uuid", Value::Text("x")}}, "must be a uuid"},
        CreateCase{"duplicate uuid", "Other", {{"uuid", Value::FromUuid(MakeUuid(1))}}, "exists"},
        CreateCase{"class differs",
                   "Host",
                   {{"uuid", Value::FromUuid(MakeUuid(9))}, {"class_name", Value::Text("Other")}},
                   "differs"},
        CreateCase{"property twice",
                   "Host",
                   {{"uuid", Value::FromUuid(MakeUuid(9))},
                    {"name", Value::Text("a")},
                    {"NAME", Value::Text("b")}},
                   "twice"},
        CreateCase{"bad class", "Bad Class", {{"uuid", Value::FromUuid(MakeUuid(9))}}, "class"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores. The labels here have blanks as
      // their only other character, so replacing those is enough: "no uuid" becomes "no_uuid".
      std::string name = info.param.what;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

// The class is readable as the property class_name although it was passed only as the class
// argument. Property names ignore case on reading too, which the upper-case ADDRESS_TYPE shows.
TEST_F(EngineTest, CreatedObjectCarriesItsClassAndValues) {
  Uuid uuid = CreateWithUuid("Windows_NT_Server",
                             {{"name", Value::Text("srv1")}, {"address_type", Value::Integer(4)}});
  Query q = Run("Windows_NT_Server", {{"uuid", Value::FromUuid(uuid)}});
  ASSERT_EQ(q.count, 1);
  Handle object = 0;
  ASSERT_EQ(engine_->NextObject(q.list, &object, nullptr), wv::kOk);
  EXPECT_EQ(TextOf(object, "class_name"), "Windows_NT_Server");
  EXPECT_EQ(TextOf(object, "name"), "srv1");
  std::int32_t type = -1;
  // GetProperty hands out a pointer to the value, not a copy. ValueInt and ValueUuid then copy
  // from it into the caller's variables, and this has to happen before FreeResult.
  const void* value = nullptr;
  ASSERT_EQ(engine_->GetProperty(object, "ADDRESS_TYPE", &type, nullptr, &value, nullptr), wv::kOk);
  std::int32_t n = 0;
  ASSERT_EQ(engine_->ValueInt(value, &n), wv::kOk);
  EXPECT_EQ(type, wv::kTypeInteger);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(engine_->GetProperty(object, "uuid", &type, nullptr, &value, nullptr), wv::kOk);
  Uuid read{};
  ASSERT_EQ(engine_->ValueUuid(value, read.data()), wv::kOk);
  EXPECT_EQ(read, uuid);
  EXPECT_EQ(engine_->FreeResult(&q.list), wv::kOk);
}

// --- queries --------------------------------------------------------------------------

struct QueryCase {
  // As in the creation cases, this label is both the printed text and the source of the test name.
  const char* what;
  const char* class_name;
  std::vector<P> criteria;
  int expected;
};

void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.what; }

class QuerySelects : public EngineFixture, public ::testing::WithParamInterface<QueryCase> {
 protected:
  // The base setup has to come first, because CreateWithUuid works on the engine and the
  // repository that the fixture holds.
  void SetUp() override {
    EngineFixture::SetUp();
    CreateWithUuid("Host", {{"name", Value::Text("srv1")},
                            {"address", Value::Text("10.1.2.3")},
                            {"label", Value::Text("Server One")},
                            {"address_type", Value::Integer(1)}});
    CreateWithUuid("Host", {{"name", Value::Text("SRV2")},
                            {"address", Value::Text("10.1.2.3")},
                            {"address_type", Value::Integer(4)}});
    CreateWithUuid("Router", {{"name", Value::Text("srv1")}, {"address", Value::Text("10.9.9.9")}});
  }
};

TEST_P(QuerySelects, ObjectsMatchingEveryCriterion) {
  EXPECT_EQ(Count(GetParam().class_name, GetParam().criteria), GetParam().expected);
}

// Criteria are joined by "and", even for the same property: srv1 and srv2 both asked of name give
// 0, not the match of the last one. Types must agree as well: the text "1" does not find the
// integer 1, while the integer criterion finds one host. A property that an object lacks matches
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuerySelects,
    ::testing::Values(
        QueryCase{"class only", "Host", {}, 2}, QueryCase{"class ignores case", "HOST", {}, 2},
        QueryCase{"no class: every class", nullptr, {{"name", Value::Text("srv1")}}, 2},
        QueryCase{"text ignores case", "Host", {{"name", Value::Text("Srv2")}}, 1},
        QueryCase{"indexed address", "Host", {{"address", Value::Text("10.1.2.3")}}, 2},
        QueryCase{
            "unindexed label ignores case", "Host", {{"label", Value::Text("server one")}}, 1},
        QueryCase{"conjunction",
                  "Host",
                  {{"address", Value::Text("10.1.2.3")}, {"address_type", Value::Integer(4)}},
                  1},
        QueryCase{"contradiction",
                  "Host",
                  {{"name", Value::Text("srv1")}, {"name", Value::Text("srv2")}},
                  0},
        QueryCase{"integer value", "Host", {{"address_type", Value::Integer(1)}}, 1},
        QueryCase{"type must agree", "Host", {{"address_type", Value::Text("1")}}, 0},
        QueryCase{"missing property", "Router", {{"address_type", Value::Integer(1)}}, 0},
        QueryCase{"prefix is no match", "Host", {{"address", Value::Text("10.1.2")}}, 0},
        QueryCase{
            "class and criterion disagree", "Router", {{"class_name", Value::Text("Host")}}, 0},
        QueryCase{"class criterion", nullptr, {{"class_name", Value::Text("router")}}, 1}),
    [](const auto& info) {
      // These labels also contain a colon, so all characters other than letters and digits are
      // replaced: "no class: every class" becomes "no_class__every_class". The cast is needed
      // because isalnum is undefined for negative char values.
      std::string name = info.param.what;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(EngineTest, UuidCriterionComparesAllSixteenBytes) {
  Uuid a = MakeUuid(1);
  Uuid b = a;
  // Flipping the lowest bit of the last byte makes the two uuids differ in the final position
  // only, so a comparison that stops one byte early would find the wrong object.
  b[15] ^= 1;
  ASSERT_EQ(Create("Host", {{"uuid", Value::FromUuid(a)}}), wv::kOk);
  EXPECT_EQ(Count("Host", {{"uuid", Value::FromUuid(b)}}), 0);
  EXPECT_EQ(Count("Host", {{"uuid", Value::FromUuid(a)}}), 1);
}

// The last two arguments are accepted only as 0 and 1, the pair used by the other calls here.
// Another value in either place gives kUnsupported, while an unknown type, or type 1 with a length
// of three bytes, counts as kInvalidArgument.
TEST_F(EngineTest, CriteriaOtherThanEqualityAreRefused) {
  Handle list = 0;
  ASSERT_EQ(engine_->CriteriaCreate(&list, 1), wv::kOk);
  EXPECT_EQ(engine_->CriteriaAdd(list, "name", 0, 1, "a", 1, 1), kUnsupported);
  EXPECT_EQ(engine_->CriteriaAdd(list, "name", 0, 1, "a", 0, 0), kUnsupported);
  EXPECT_EQ(engine_->CriteriaAdd(list, "name", 7, 1, "a", 0, 1), kInvalidArgument);
  EXPECT_EQ(engine_->CriteriaAdd(list, "name", 1, 3, "abc", 0, 1), kInvalidArgument);
  EXPECT_EQ(engine_->CriteriaFree(&list), wv::kOk);
}

// One criteria list serves two deletions. If the clear left the first name in place, both names
// would be required of the same object, the second deletion would match nothing and its count
// would be 0 instead of 1.
TEST_F(EngineTest, ClearedCriteriaSelectAnew) {
  CreateWithUuid("Method", {{"name", Value::Text("Launch_ZEP")}});
  CreateWithUuid("Method", {{"name", Value::Text("Launch_Tavix_DMI")}});
  Handle list = CriteriaList({{"name", Value::Text("Launch_ZEP")}});
  std::int32_t count = 0;
  ASSERT_EQ(engine_->DeleteObjects(repo_, "Method", list, &count), wv::kOk);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(engine_->CriteriaClear(list), wv::kOk);
  const char* second = "Launch_Tavix_DMI";
  // The length 16 is the number of characters in the name, without its terminator.
  ASSERT_EQ(engine_->CriteriaAdd(list, "name", 0, 16, second, 0, 1), wv::kOk);
  ASSERT_EQ(engine_->DeleteObjects(repo_, "Method", list, &count), wv::kOk);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Count("Method", {}), 0);
  engine_->CriteriaFree(&list);
}

// The list is separated by commas, with blanks allowed around the names. It is exact: parent_class
// is stored but not listed, and class_name is not added on its own, so reading either from a row
// answers kNoSuchProperty.
TEST_F(EngineTest, PropertyListRestrictsWhatTheRowsYield) {
  CreateWithUuid("Inclusion", {{"child_uuid", Value::FromUuid(MakeUuid(50))},
                               {"child_class", Value::Text("Unispace")},
                               {"parent_class", Value::Text("Host")}});
  Query q = Run("Inclusion", {}, "uuid, child_uuid,child_class");
  ASSERT_EQ(q.result, wv::kOk);
  Handle object = 0;
  ASSERT_EQ(engine_->NextObject(q.list, &object, nullptr), wv::kOk);
  EXPECT_EQ(TextOf(object, "child_class"), "Unispace");
  const void* value = nullptr;
  EXPECT_EQ(engine_->GetProperty(object, "parent_class", nullptr, nullptr, &value, nullptr),
            kNoSuchProperty);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(engine_->GetProperty(object, "class_name", nullptr, nullptr, &value, nullptr),
            kNoSuchProperty);
  // The restriction also holds for whole columns, so a caller cannot get around the list by asking
  // for a column instead of a row.
  const std::uint8_t* values = nullptr;
  const std::uint8_t* nulls = nullptr;
  std::int32_t count = 0;
  EXPECT_EQ(
      engine_->ColumnValues(q.list, "parent_class", nullptr, nullptr, &values, &nulls, &count),
      kNoSuchProperty);
  engine_->FreeResult(&q.list);
  // An empty name between two commas makes the query itself fail with kInvalidArgument; it is not
  // skipped.
  Query bad = Run("Inclusion", {}, "uuid,,child_uuid");
  EXPECT_EQ(bad.result, kInvalidArgument);
}

// --- the row and column contract --------------------------------------------------------

TEST_F(EngineTest, RowsCountUpAndEndWithFifteen) {
  // The hosts get no properties beyond their uuid, since only the number of rows matters.
  for (int i = 0; i < 3; ++i) CreateWithUuid("Host", {});
  Query q = Run("Host", {});
  ASSERT_EQ(q.count, 3);
  // A set drops duplicates, so its size of 3 after the loop shows that each row has an object
  // handle of its own, and not one handle that moves along the list.
  std::set<Handle> objects;
  for (std::int32_t expected = 0; expected < 3; ++expected) {
    Handle object = 0;
    std::int32_t row = -1;
    ASSERT_EQ(engine_->NextObject(q.list, &object, &row), wv::kOk);
    EXPECT_EQ(row, expected);
    EXPECT_NE(object, 0u);
    objects.insert(object);
  }
  EXPECT_EQ(objects.size(), 3u);
  // Asking past the end is repeatable: the second call answers the same as the first and does not
  // start over. The preset 99 shows that the object handle is actively reset to 0.
  for (int i = 0; i < 2; ++i) {
    Handle object = 99;
    EXPECT_EQ(engine_->NextObject(q.list, &object, nullptr), wv::kEndOfList);
    EXPECT_EQ(object, 0u);
  }
  ASSERT_EQ(engine_->FreeResult(&q.list), wv::kOk);
  EXPECT_EQ(q.list, 0u);
  // Object handles live only as long as the result they came from. Freeing the list invalidates
  // them although they were not released one by one.
  EXPECT_EQ(engine_->GetProperty(*objects.begin(), "uuid", nullptr, nullptr, nullptr, nullptr),
            kInvalidHandle);
}

// A caller may combine both ways of reading: the row number from NextObject is also the index into
// the column arrays. A missing value must therefore keep its slot; leaving it out would shift the
// later rows to the wrong objects.
TEST_F(EngineTest, ColumnRowsLineUpWithTheRowPositions) {
  // Three links under one parent: one without a child uuid, children of two classes.
  Uuid parent = MakeUuid(1000);
  CreateWithUuid("Inclusion", {{"parent_uuid", Value::FromUuid(parent)},
                               {"child_uuid", Value::FromUuid(MakeUuid(1))},
                               {"child_class", Value::Text("Unispace")}});
  CreateWithUuid("Inclusion", {{"parent_uuid", Value::FromUuid(parent)},
                               {"child_class", Value::Text("Korvane")}});
  CreateWithUuid("Inclusion", {{"parent_uuid", Value::FromUuid(parent)},
                               {"child_uuid", Value::FromUuid(MakeUuid(3))},
                               {"child_class", Value::Text("A_longer_class_name")}});
  Query q =
      Run("Inclusion", {{"parent_uuid", Value::FromUuid(parent)}}, "uuid,child_uuid,child_class");
  ASSERT_EQ(q.count, 3);

  std::int32_t type = -1, length = -1, count = -1;
  const std::uint8_t* values = nullptr;
  const std::uint8_t* nulls = nullptr;
  ASSERT_EQ(engine_->ColumnValues(q.list, "child_uuid", &type, &length, &values, &nulls, &count),
            wv::kOk);
  EXPECT_EQ(type, wv::kTypeUuid);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(count, 3);
  std::int32_t ttype = -1, tlength = -1;
  const std::uint8_t* texts = nullptr;
  const std::uint8_t* tnulls = nullptr;
  ASSERT_EQ(engine_->ColumnValues(q.list, "child_class", &ttype, &tlength, &texts, &tnulls, &count),
            wv::kOk);
  EXPECT_EQ(ttype, wv::kTypeText);
  // All slots of a text column have the same width, that of the longest value with its terminator:
  // 19 characters and 1 give 20. Row 2 therefore starts at byte 40, however short the texts before
  // it are.
  EXPECT_EQ(tlength, static_cast<std::int32_t>(std::strlen("A_longer_class_name") + 1));

  for (;;) {
    Handle object = 0;
    std::int32_t row = -1;
    if (engine_->NextObject(q.list, &object, &row) == wv::kEndOfList) break;
    // The class name identifies the link in this row, so the loop does not depend on the order in
    // which the engine returns the three objects.
    std::string cls = *TextOf(object, "child_class");
    EXPECT_EQ(reinterpret_cast<const char*>(texts + row * tlength), cls);
    EXPECT_EQ(tnulls[row], 0);
    const void* value = nullptr;
    Result r = engine_->GetProperty(object, "child_uuid", nullptr, nullptr, &value, nullptr);
    // This is the link without a child uuid. The two ways of reading report the gap differently:
    // the row read answers kNoSuchProperty, while the column read succeeds and sets the null flag
    // of that row.
    if (cls == "Korvane") {
      EXPECT_EQ(r, kNoSuchProperty);
      EXPECT_NE(nulls[row], 0);
    } else {
      ASSERT_EQ(r, wv::kOk);
      EXPECT_EQ(nulls[row], 0);
      // Uuid slots are 16 bytes wide, so row 2 starts at byte 32. Its bytes must equal those
      // reached through the object handle.
      EXPECT_EQ(std::memcmp(values + row * length, value, 16), 0);
    }
  }
  // The arrays are kept: asking again gives the same storage.
  const std::uint8_t* again = nullptr;
  // Outputs that are not wanted may be passed as null, here the type, the length, the null flags
  // and the count.
  ASSERT_EQ(engine_->ColumnValues(q.list, "child_uuid", nullptr, nullptr, &again, nullptr, nullptr),
            wv::kOk);
  EXPECT_EQ(again, values);
  engine_->FreeResult(&q.list);
}

// No match is a success with a real list handle, so the caller walks and frees it as usual. The
// column call also succeeds, with a count of 0, and needs no special case before a loop over the
// rows.
TEST_F(EngineTest, EmptyResultHasNoRowsAndAnEmptyColumn) {
  Query q = Run("Host", {{"name", Value::Text("none")}});
  ASSERT_EQ(q.result, wv::kOk);
  EXPECT_EQ(q.count, 0);
  EXPECT_NE(q.list, 0u);
  Handle object = 0;
  EXPECT_EQ(engine_->NextObject(q.list, &object, nullptr), wv::kEndOfList);
  std::int32_t count = -1;
  const std::uint8_t* values = nullptr;
  EXPECT_EQ(engine_->ColumnValues(q.list, "uuid", nullptr, nullptr, &values, nullptr, &count),
            wv::kOk);
  EXPECT_EQ(count, 0);
  engine_->FreeResult(&q.list);
}

// The knob changes the code for a delivered row only. The end of the list keeps its own code, so a
// caller that loops until kEndOfList works with either setting.
TEST_F(EngineTest, RowResultKnobMakesRowsAnswerFourteen) {
  CreateWithUuid("Host", {});
  engine_->knobs().SetRowResult(wv::kRowAlt);
  Query q = Run("Host", {});
  Handle object = 0;
  EXPECT_EQ(engine_->NextObject(q.list, &object, nullptr), wv::kRowAlt);
  EXPECT_NE(object, 0u);
  EXPECT_EQ(engine_->NextObject(q.list, &object, nullptr), wv::kEndOfList);
  engine_->FreeResult(&q.list);
}

// --- property reads and value copies ----------------------------------------------------

TEST_F(EngineTest, LengthReportsTheWholeValueWhateverWasPreset) {
  CreateWithUuid("Host", {{"label", Value::Text("a label of 22 letters")}});
  Query q = Run("Host", {});
  Handle object = 0;
  engine_->NextObject(q.list, &object, nullptr);
  std::int32_t type = -1;
  // The preset 4 imitates a caller that passes a buffer size. The engine must treat length as an
  // output only: a limit of 4 would cut the text short.
  std::int32_t length = 4;
  const void* value = nullptr;
  ASSERT_EQ(engine_->GetProperty(object, "label", &type, &length, &value, nullptr), wv::kOk);
  // The text has 21 characters and the length leaves out the terminator, unlike the width of a
  // text column, which includes it.
  EXPECT_EQ(length, 21);
  EXPECT_STREQ(static_cast<const char*>(value), "a label of 22 letters");
  EXPECT_EQ(engine_->GetProperty(object, "missing", &type, &length, &value, nullptr),
            kNoSuchProperty);
  engine_->FreeResult(&q.list);
}

// The two optional values select one of three outcomes: a written value is read back, an unwritten
// one with a read value shows the class default, and neither means that the property does not
// exist.
struct ClassDefaultCase {
  const char* label;
  const char* class_name;
  const char* property;          // the name read (and written, when it is)
  std::optional<Value> written;  // nullopt: never written
  std::optional<Value> read;     // nullopt: no such property
};

class ClassDefaultRead : public EngineFixture,
                         public ::testing::WithParamInterface<ClassDefaultCase> {
 protected:
  // The property of the class's one object, read through a query with the given list.
  Result ReadOnly(const char* property_list, std::optional<Value>* read) {
    const ClassDefaultCase& c = GetParam();
    Query q = Run(c.class_name, {}, property_list);
    EXPECT_EQ(q.count, 1);
    Handle object = 0;
    EXPECT_EQ(engine_->NextObject(q.list, &object, nullptr), wv::kOk);
    std::int32_t type = -1;
    std::int32_t length = -1;
    const void* value = nullptr;
    // The value pointer belongs to the result list, so the bytes are copied out before the list is
    // freed below. The copy takes an explicit length because the bytes of an integer may be zero,
    // and a copy that stops at a terminator would lose them. On failure the caller's optional
    // stays as it was.
    const Result result = engine_->GetProperty(object, c.property, &type, &length, &value, nullptr);
    if (result == wv::kOk)
      *read = Value{type,
                    std::string(static_cast<const char*>(value), static_cast<std::size_t>(length))};
    engine_->FreeResult(&q.list);
    return result;
  }
};

TEST_P(ClassDefaultRead, NeverWrittenReadsAsTheClassDefinitionsDefaultAndOnlyThere) {
  const ClassDefaultCase& c = GetParam();
  // The object always gets a name, so the restricted query further down has an ordinary property
  // to list. It is the only object of its class, which ReadOnly relies on when it expects a count
  // of 1.
  std::vector<P> props = {{"name", Value::Text("object")}};
  if (c.written) props.push_back({c.property, *c.written});
  CreateWithUuid(c.class_name, props);

  std::optional<Value> read;
  const Result result = ReadOnly(nullptr, &read);
  if (!c.read) {
    EXPECT_EQ(result, kNoSuchProperty);
  } else {
    ASSERT_EQ(result, wv::kOk);
    EXPECT_EQ(read, c.read);
  }
  // What follows holds for defaults only. A written property is stored, so a criterion would match
  // it and Find would return it.
  if (c.written) return;

  // Only reads see a default: a criterion finds no such property to match, a property
  // list that leaves it out keeps it out, and the stored object (what dumps show) does
  // not have it.
  if (c.read) {
    EXPECT_EQ(Count(c.class_name, {{c.property, *c.read}}), 0);
  }
  EXPECT_EQ(ReadOnly("uuid,name", &read), kNoSuchProperty);
  std::string detail;
  for (const ObjectPtr& object : engine_->StoreOf(repo_)->AllObjects(&detail))
    EXPECT_EQ(object->Find(Fold(c.property)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Properties, ClassDefaultRead,
                         ::testing::Values(
                             // The base class's properties, on every class.
                             ClassDefaultCase{"AddressTypeOfAView", "BusinessView", "Address_Type",
                                              std::nullopt, Value::Integer(0)},
                             ClassDefaultCase{"AddressTypeOfAManagedSystem", "Korvane",
                                              "address_type", std::nullopt, Value::Integer(0)},
                             ClassDefaultCase{"AddressTypeWritten", "Host", "address_type",
                                              Value::Integer(4), Value::Integer(4)},
                             ClassDefaultCase{"LabelOfAHost", "Windows_NT_Server", "label",
                                              std::nullopt, Value::Text("")},
                             ClassDefaultCase{"LabelOfAManagedSystem", "Korvane", "LABEL",
                                              std::nullopt, Value::Text("")},
                             ClassDefaultCase{"LabelWritten", "Windows_NT_Server", "label",
                                              Value::Text("Server 1"), Value::Text("Server 1")},
                             // The launch properties of the system's own class.
                             ClassDefaultCase{"LaunchWParam", "Korvane", "Launch_WParam",
                                              std::nullopt, Value::Integer(0)},
                             ClassDefaultCase{"LaunchLParam", "Korvane", "launch_lparam",
                                              std::nullopt, Value::Integer(0)},
                             ClassDefaultCase{"LaunchLParamClassInOtherCase", "KORVANE",
                                              "Launch_LParam", std::nullopt, Value::Integer(0)},
                             ClassDefaultCase{"LaunchLParamWritten", "Korvane", "Launch_LParam",
                                              Value::Integer(4660), Value::Integer(4660)},
                             // Nothing else has a default.
                             ClassDefaultCase{"LaunchWParamOfAnotherClass", "Unispace",
                                              "Launch_WParam", std::nullopt, std::nullopt},
                             ClassDefaultCase{"SeverityOfAManagedSystem", "Korvane", "severity",
                                              std::nullopt, std::nullopt},
                             ClassDefaultCase{"AddressOfAHost", "Windows_NT_Server", "address",
                                              std::nullopt, std::nullopt}));

struct TextCopyCase {
  // This is the size of the target buffer including the terminator, not the number of characters
  // to copy.
  std::int32_t size;
  Result expected;
  const char* copied;
};

void PrintTo(const TextCopyCase& c, std::ostream* out) { *out << "Size" << c.size; }

class ValueTextCopy : public EngineFixture, public ::testing::WithParamInterface<TextCopyCase> {};

// With size 4 the text abcdef becomes abc plus the terminator, and the byte at index 4 must still
// be #. Shortening counts as success, so the result alone does not reveal it. Size 1 leaves room
// for the terminator only, and sizes below 1 are refused.
TEST_P(ValueTextCopy, CopiesAtMostSizeMinusOneAndATerminator) {
  const char* value = "abcdef";
  // The buffer is larger than the largest size tested, 12, so looking at the byte just behind the
  // given size stays within it.
  std::string buffer(16, '#');
  EXPECT_EQ(engine_->ValueText(value, GetParam().size, buffer.data()), GetParam().expected);
  if (GetParam().expected == wv::kOk) {
    EXPECT_STREQ(buffer.c_str(), GetParam().copied);
    EXPECT_EQ(buffer[static_cast<std::size_t>(GetParam().size)], '#');  // nothing past size
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ValueTextCopy,
                         ::testing::Values(TextCopyCase{7, wv::kOk, "abcdef"},
                                           TextCopyCase{12, wv::kOk, "abcdef"},
                                           TextCopyCase{4, wv::kOk, "abc"},
                                           TextCopyCase{1, wv::kOk, ""},
                                           TextCopyCase{0, kInvalidArgument, ""},
                                           TextCopyCase{-1, kInvalidArgument, ""}));

// A result keeps the values as they were when the query ran. The object is first changed and then
// deleted, and the pointer obtained before both steps must still show the old name, because
// callers hold such pointers while they modify the repository.
TEST_F(EngineTest, ValuesStayReadableUntilTheResultIsFreed) {
  Uuid uuid = CreateWithUuid("Host", {{"name", Value::Text("before the update")}});
  Query q = Run("Host", {});
  Handle object = 0;
  engine_->NextObject(q.list, &object, nullptr);
  const void* value = nullptr;
  ASSERT_EQ(engine_->GetProperty(object, "name", nullptr, nullptr, &value, nullptr), wv::kOk);
  Handle values = ValueList({{"name", Value::Text("after")}});
  Handle criteria = CriteriaList({{"uuid", Value::FromUuid(uuid)}});
  std::int32_t count = 0;
  ASSERT_EQ(engine_->UpdateObjects(repo_, "Host", criteria, values, &count), wv::kOk);
  ASSERT_EQ(engine_->DeleteObjects(repo_, "Host", criteria, &count), wv::kOk);
  EXPECT_STREQ(static_cast<const char*>(value), "before the update");
  engine_->FreeResult(&q.list);
  engine_->ValuesFree(&values);
  engine_->CriteriaFree(&criteria);
}

// --- updates and deletions ---------------------------------------------------------------

TEST_F(EngineTest, UpdateChangesEveryMatchAndCountsThem) {
  CreateWithUuid("Korvane", {{"address", Value::Text("10.1.2.3")}});
  CreateWithUuid("Korvane", {{"address", Value::Text("10.1.2.3")}});
  CreateWithUuid("Korvane", {{"address", Value::Text("10.1.2.4")}});
  Handle values = ValueList({{"severity", Value::Integer(2)}});
  Handle criteria = CriteriaList({{"address", Value::Text("10.1.2.3")}});
  // Starting at -1 makes sure that the count checked below was written by the engine and is not
  // left over from the initialisation.
  std::int32_t count = -1;
  ASSERT_EQ(engine_->UpdateObjects(repo_, "Korvane", criteria, values, &count), wv::kOk);
  EXPECT_EQ(count, 2);
  // The third object has another address. A severity count of 2 shows that the update changed the
  // two matches and left that one alone.
  EXPECT_EQ(Count("Korvane", {{"severity", Value::Integer(2)}}), 2);
  engine_->ValuesFree(&values);
  engine_->CriteriaFree(&criteria);
}

// Callers have to look at the count to learn whether something changed, since the result code is
// the same as for a change that took effect.
TEST_F(EngineTest, ChangesThatMatchNothingSucceedWithCountZero) {
  CreateWithUuid("Korvane", {{"address", Value::Text("10.1.2.3")}});
  Handle values = ValueList({{"severity", Value::Integer(2)}});
  Handle criteria = CriteriaList({{"address", Value::Text("10.9.9.9")}});
  std::int32_t count = -1;
  EXPECT_EQ(engine_->UpdateObjects(repo_, "Korvane", criteria, values, &count), wv::kOk);
  EXPECT_EQ(count, 0);
  // The count is reset so that the deletion has to write its own 0; otherwise the one from the
  // update would pass the check.
  count = -1;
  EXPECT_EQ(engine_->DeleteObjects(repo_, "Korvane", criteria, &count), wv::kOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Count("Korvane", {}), 1);
  engine_->ValuesFree(&values);
  engine_->CriteriaFree(&criteria);
}

// The uuid and the class are refused in whatever case they are spelled. The handle 0 stands for no
// criteria, so the update would otherwise reach the host; the count is set to 0 even though the
// call fails.
TEST_F(EngineTest, IdentityCannotBeUpdated) {
  CreateWithUuid("Host", {});
  for (const char* property : {"uuid", "class_name", "UUID"}) {
    // The value has the type that the property expects, so the refusal is due to the property and
    // not to a wrong type.
    Value v = std::string(property) == "class_name" ? Value::Text("Other")
                                                    : Value::FromUuid(MakeUuid(500));
    Handle values = ValueList({{property, v}});
    std::int32_t count = -1;
    EXPECT_EQ(engine_->UpdateObjects(repo_, "Host", 0, values, &count), kInvalidArgument)
        << property;
    EXPECT_EQ(count, 0);
    engine_->ValuesFree(&values);
  }
  EXPECT_EQ(Count("Host", {{"uuid", Value::FromUuid(MakeUuid(1))}}), 1);
}

// The handle 0 selects all objects of the class, whose name ignores case here as well. The final
// count over all classes is 1: the host survives.
TEST_F(EngineTest, DeleteWithoutCriteriaTakesTheWholeClassOnly) {
  CreateWithUuid("Korvane", {});
  CreateWithUuid("Korvane", {});
  CreateWithUuid("Host", {});
  std::int32_t count = 0;
  ASSERT_EQ(engine_->DeleteObjects(repo_, "korvane", 0, &count), wv::kOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Count(nullptr, {}), 1);
}

// --- class-level properties --------------------------------------------------------------

std::array<std::uint8_t, 336> Descriptor(const char* name, std::int32_t type, std::int32_t size,
                                         std::uint32_t value, const char* owner) {
  // The array starts out zeroed, which terminates both texts. The name field runs from byte 2 up
  // to byte 36, so a name may have at most 33 characters; the owner has the 20 bytes from 316 to
  // the end, so at most 19. Longer arguments would lose the terminator or overwrite what follows.
  std::array<std::uint8_t, 336> d{};
  d[0] = 1;
  std::memcpy(d.data() + 2, name, std::strlen(name));
  std::memcpy(d.data() + 36, &type, 4);
  std::memcpy(d.data() + 40, &size, 4);
  std::memcpy(d.data() + 48, &value, 4);
  std::memcpy(d.data() + 316, owner, std::strlen(owner));
  return d;
}

// Returns a copy of the properties. The result is empty both for a class without a definition and
// for a definition without properties, so callers cannot tell these apart.
std::vector<ClassProperty> ClassProps(Store& store, const char* class_name) {
  std::string detail;
  for (const ClassDefinition& def : store.ClassDefinitions(&detail))
    if (EqualNoCase(def.name, class_name)) return def.properties;
  return {};
}

// Setting properties merges by name, ignoring case. After the first call the class has hWnd =
// 0x1234 and Launch_MessageID = 0xC001; the second call passes only HWND = 0x5678. The value of
// hWnd changes, its place and first spelling stay, and the other property is kept.
TEST_F(EngineTest, ClassPropertiesComeFromTheDescriptorAndReplaceByName) {
  Handle list = 0;
  ASSERT_EQ(engine_->ClassPropsCreate(&list, 2), wv::kOk);
  auto hwnd = Descriptor("hWnd", 1, 4, 0x1234, "Tavix");
  auto message = Descriptor("Launch_MessageID", 1, 4, 0xC001, "Tavix");
  ASSERT_EQ(engine_->ClassPropsAdd(list, hwnd.data()), wv::kOk);
  ASSERT_EQ(engine_->ClassPropsAdd(list, message.data()), wv::kOk);
  ASSERT_EQ(engine_->SetClassProperties(repo_, "Korvane", list), wv::kOk);
  // The list is freed before the properties are read back, so what the store holds may not depend
  // on the list.
  engine_->ClassPropsFree(&list);
  ASSERT_EQ(engine_->ClassPropsCreate(&list, 1), wv::kOk);
  auto moved = Descriptor("HWND", 1, 4, 0x5678, "Tavix");
  ASSERT_EQ(engine_->ClassPropsAdd(list, moved.data()), wv::kOk);
  ASSERT_EQ(engine_->SetClassProperties(repo_, "Korvane", list), wv::kOk);
  engine_->ClassPropsFree(&list);

  auto props = ClassProps(*engine_->StoreOf(repo_), "Korvane");
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].name, "hWnd");
  EXPECT_EQ(props[0].value, Value::Integer(0x5678));
  EXPECT_EQ(props[0].owner, "Tavix");
  EXPECT_EQ(props[1].value, Value::Integer(0xC001));
}

TEST_F(EngineTest, MalformedDescriptorsAreRefused) {
  Handle list = 0;
  ASSERT_EQ(engine_->ClassPropsCreate(&list, 1), wv::kOk);
  auto no_terminator = Descriptor("hWnd", 1, 4, 1, "Tavix");
  // Overwrites all 34 bytes of the name field, which leaves no terminator before the type. An
  // engine that searched for one would read on into the neighbouring fields.
  std::memset(no_terminator.data() + 2, 'n', 34);
  // Type 1 goes with a size of 4, so 8 contradicts it.
  auto wrong_size = Descriptor("hWnd", 1, 8, 1, "Tavix");
  auto unknown_type = Descriptor("hWnd", 3, 4, 1, "Tavix");
  auto long_owner = Descriptor("hWnd", 1, 4, 1, "Tavix");
  // Fills the 20 bytes of the owner up to the end of the descriptor. A search for the terminator
  // would run past the array.
  std::memset(long_owner.data() + 316, 'o', 20);
  for (const auto* d : {&no_terminator, &wrong_size, &unknown_type, &long_owner})
    EXPECT_EQ(engine_->ClassPropsAdd(list, d->data()), kInvalidArgument);
  EXPECT_EQ(engine_->ClassPropsAdd(list, nullptr), kInvalidArgument);
  engine_->ClassPropsFree(&list);
}

// A class can be deleted only when it has no objects left. The refused attempt must change
// nothing, so its one property is still there afterwards; once the objects are gone, the same call
// succeeds and takes the definition with it.
TEST_F(EngineTest, ClassDeletionWaitsForTheLastObject) {
  Handle list = 0;
  engine_->ClassPropsCreate(&list, 1);
  auto hwnd = Descriptor("hWnd", 1, 4, 1, "Tavix");
  engine_->ClassPropsAdd(list, hwnd.data());
  engine_->SetClassProperties(repo_, "Korvane", list);
  engine_->ClassPropsFree(&list);
  CreateWithUuid("Korvane", {});

  EXPECT_EQ(engine_->DeleteClass(repo_, "Korvane"), kClassInUse);
  EXPECT_EQ(ClassProps(*engine_->StoreOf(repo_), "Korvane").size(), 1u);
  std::int32_t count = 0;
  engine_->DeleteObjects(repo_, "Korvane", 0, &count);
  EXPECT_EQ(engine_->DeleteClass(repo_, "korvane"), wv::kOk);
  EXPECT_TRUE(ClassProps(*engine_->StoreOf(repo_), "Korvane").empty());
  // A class that has no definition (any more) is deleted without complaint.
  EXPECT_EQ(engine_->DeleteClass(repo_, "Korvane"), wv::kOk);
}

}  // namespace
}  // namespace zep::worldview::testing
