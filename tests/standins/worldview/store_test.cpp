// The repository file: what survives a reopen, a torn or damaged tail, compaction, and
// several openers of the same file (as several processes are).
#include "standins/worldview/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_folder.h"
#include "tests/standins/worldview/engine_fixture.h"

namespace zep::worldview::testing {
namespace {

namespace fs = std::filesystem;

// Mixed case on purpose: the creation test asks for the same name in capitals and must meet this
// file.
constexpr const char* kName = "Durable";

// Gives each test a new, empty repository file in a temporary folder. Tests open it as often as
// they need, and what one opener knows of another's changes has to come through that file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() + "/worldview";
    std::string detail;
    ASSERT_EQ(Store::CreateFile(folder_, kName, &detail), wv::kOk) << detail;
  }

  // A failed open is reported without stopping the test, since ASSERT macros need a function that
  // returns void. The caller then gets a null pointer, so the reported failure comes before any
  // crash on using it.
  std::shared_ptr<Store> OpenStore() {
    Result r = 0;
    std::string detail;
    auto store = Store::Open(folder_, kName, &r, &detail);
    EXPECT_EQ(r, wv::kOk) << detail;
    return store;
  }

  // The uuid is made from n so that Numbers can turn it back into n. A failure here leaves only
  // Add, not the calling test, which goes on to its own checks.
  static void Add(Store& store, std::uint32_t n, const std::string& name = "") {
    NewObject o;
    o.class_name = "Host";
    o.values = {{"uuid", Value::FromUuid(MakeUuid(n))},
                {"name", Value::Text(name.empty() ? "host" + std::to_string(n) : name)}};
    std::string detail;
    ASSERT_EQ(store.CreateObject(o, nullptr, &detail), wv::kOk) << detail;
  }

  // Identifies the stored objects by the first four bytes of their uuids, lowest byte first: bytes
  // 3, 0, 0, 0 give 3. The result is a set, so the order in which the store lists objects does not
  // matter, and two objects with the same number would show as one.
  static std::set<std::uint32_t> Numbers(Store& store) {
    std::set<std::uint32_t> out;
    std::string detail;
    for (const ObjectPtr& o : store.AllObjects(&detail)) {
      Uuid u = o->uuid();
      // The cast comes before the shift because a byte is promoted to int, and a top byte of 128
      // or more shifted by 24 does not fit in a signed int.
      out.insert(u[0] | u[1] << 8 | u[2] << 16 | static_cast<std::uint32_t>(u[3]) << 24);
    }
    return out;
  }

  std::string Path() const { return Store::DataPath(folder_, kName); }

  platform::testing::TempFolder temp_;
  std::string folder_;
};

TEST_F(StoreTest, EveryKindOfChangeSurvivesAReopen) {
  {
    // The inner scope ends the first store before the second is opened, so the checks below can
    // pass only on what was written to the file.
    auto store = OpenStore();
    Add(*store, 1);
    Add(*store, 2);
    Add(*store, 3);
    std::string detail;
    std::int32_t count = 0;
    // Changes object 2 alone, so the later query for severity 5 must find exactly one object and
    // shows that the filter was kept as well as the value.
    ASSERT_EQ(store->UpdateObjects("Host", {{"uuid", Value::FromUuid(MakeUuid(2))}},
                                   {{"severity", Value::Integer(5)}}, &count, &detail),
              wv::kOk);
    ASSERT_EQ(
        store->DeleteObjects("Host", {{"uuid", Value::FromUuid(MakeUuid(3))}}, &count, &detail),
        wv::kOk);
    ASSERT_EQ(store->SetClassProperties("Korvane", {{"hWnd", Value::Integer(9), "Tavix"}}, &detail),
              wv::kOk);
    // The class is given a property first so that deleting it has something to undo. If the
    // deletion were lost, the reopened store would list two classes instead of one.
    ASSERT_EQ(store->SetClassProperties("Gone", {{"x", Value::Integer(1), "o"}}, &detail), wv::kOk);
    ASSERT_EQ(store->DeleteClass("Gone", &detail), wv::kOk);
  }
  auto store = OpenStore();
  EXPECT_EQ(store->name(), kName);
  EXPECT_EQ(Numbers(*store), (std::set<std::uint32_t>{1, 2}));
  std::vector<ObjectPtr> found;
  std::string detail;
  ASSERT_EQ(store->Query("Host", {{"severity", Value::Integer(5)}}, &found, &detail), wv::kOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->uuid(), MakeUuid(2));
  auto classes = store->ClassDefinitions(&detail);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].name, "Korvane");
  EXPECT_EQ(classes[0].properties,
            (std::vector<ClassProperty>{{"hWnd", Value::Integer(9), "Tavix"}}));
}

TEST_F(StoreTest, CreatingAnExistingRepositoryIsRefusedAndKeepsIt) {
  // The temporary pointer is released at the end of this statement, so no store from this test
  // holds the file when the creation is tried.
  Add(*OpenStore(), 1);
  std::string detail;
  // Names match without regard to case: "DURABLE" is taken because "Durable" exists. Object 1 must
  // still be there afterwards, which rules out a refusal that has already emptied the file.
  EXPECT_EQ(Store::CreateFile(folder_, "DURABLE", &detail), kRepositoryExists);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
}

// A crash while a record is written leaves a prefix of it; any prefix must vanish.
class TornTail : public StoreTest, public ::testing::WithParamInterface<int> {};

// Measures the file before and after the second record, cuts it somewhere inside that record and
// reopens it. Object 1 must survive, object 2 must be gone, and a new record must be readable
// after the cut.
TEST_P(TornTail, DropsThePartialRecordAndAppendsAfterTheGoodOnes) {
  std::uintmax_t before = 0;
  {
    auto store = OpenStore();
    Add(*store, 1);
    before = fs::file_size(Path());
    Add(*store, 2);
  }
  std::uintmax_t full = fs::file_size(Path());
  // Keeps the first record and GetParam() eighths of the second. With a record of 80 bytes the
  // parameters 0 to 7 keep 0, 10, 20 and so on up to 70 bytes of it. Parameter 0 cuts exactly
  // between the records, so nothing partial is left.
  std::uintmax_t keep = before + static_cast<std::uintmax_t>(GetParam()) * (full - before) / 8;
  ASSERT_LT(keep, full);
  fs::resize_file(Path(), keep);
  auto store = OpenStore();
  EXPECT_EQ(Numbers(*store), (std::set<std::uint32_t>{1}));
  Add(*store, 3);
  // Objects 2 and 3 have names and uuids of equal length, so their records should be equally long
  // and the file returns to its full size. Leftover bytes of the torn record would make it longer.
  EXPECT_EQ(fs::file_size(Path()), full) << "the tail was not cut before appending";
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1, 3}));
}

INSTANTIATE_TEST_SUITE_P(Eighths, TornTail, ::testing::Range(0, 8));

// Unlike a torn tail, the second record keeps its full length here and only one byte inside it
// changes, so the length alone cannot reveal the damage.
TEST_F(StoreTest, ADamagedRecordAndWhatFollowsAreNotReplayed) {
  std::uintmax_t before = 0;
  {
    auto store = OpenStore();
    Add(*store, 1);
    before = fs::file_size(Path());
    Add(*store, 2);
  }
  {
    // Opened for reading as well as writing because a stream opened with out alone would empty the
    // file.
    std::fstream f(Path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(before + 12));
    f.put('\x7f');
  }
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
}

TEST_F(StoreTest, AFileThatIsNoRepositoryIsRefused) {
  { std::ofstream(Path(), std::ios::trunc) << "not a repository at all"; }
  Result r = 0;
  std::string detail;
  EXPECT_EQ(Store::Open(folder_, kName, &r, &detail), nullptr);
  EXPECT_EQ(r, kIoError);
  EXPECT_NE(detail.find("not a repository"), std::string::npos);
}

// Rewrites the same 20 objects 40 times under a low threshold, so nearly everything written is
// soon out of date and can be dropped. An empty filter selects every object.
TEST_F(StoreTest, CompactionShrinksTheFileAndKeepsTheState) {
  auto store = OpenStore();
  store->SetCompactionThreshold(2048);
  for (std::uint32_t n = 1; n <= 20; ++n) Add(*store, n);
  std::string detail;
  std::int32_t count = 0;
  for (int round = 0; round < 40; ++round)
    ASSERT_EQ(
        store->UpdateObjects("Host", {}, {{"severity", Value::Integer(round)}}, &count, &detail),
        wv::kOk);
  EXPECT_GT(store->compactions(), 0);
  // The limit is 32000 bytes, or 40 bytes for each of the 800 object updates.
  EXPECT_LT(fs::file_size(Path()), 20u * 40u * 40u);
  auto reopened = OpenStore();
  EXPECT_EQ(Numbers(*reopened).size(), 20u);
  std::vector<ObjectPtr> found;
  // The last round wrote 39, so all 20 objects must have that value. An older one would mean that
  // compaction lost or reordered an update.
  ASSERT_EQ(reopened->Query("Host", {{"severity", Value::Integer(39)}}, &found, &detail), wv::kOk);
  EXPECT_EQ(found.size(), 20u);
}

TEST_F(StoreTest, TwoOpenersSeeEachOthersChanges) {
  auto a = OpenStore();
  auto b = OpenStore();
  // Two opens must give two stores. With one shared object the checks below would pass without
  // anything being read from the file.
  ASSERT_NE(a, b);
  Add(*a, 1);
  Add(*b, 2);
  Add(*a, 3);
  // The writes alternate, so each store has missed at least one change made by the other after its
  // own first write and must catch up before it answers.
  EXPECT_EQ(Numbers(*a), (std::set<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(Numbers(*b), (std::set<std::uint32_t>{1, 2, 3}));
  // A uuid the other opener created is a duplicate here too.
  NewObject dup;
  dup.class_name = "Host";
  dup.values = {{"uuid", Value::FromUuid(MakeUuid(3))}};
  std::string detail;
  EXPECT_EQ(b->CreateObject(dup, nullptr, &detail), wv::kCreateDetail);
}

// Opener b reads the file, then a compacts it and appends object 3. Next b writes without reading
// first, so its record has to land in the compacted file: otherwise 3 would be missing for b, or 4
// for the fresh opener.
TEST_F(StoreTest, AnOpenerFollowsACompactionDoneByAnother) {
  auto a = OpenStore();
  auto b = OpenStore();
  Add(*a, 1);
  Add(*a, 2);
  EXPECT_EQ(Numbers(*b).size(), 2u);
  std::string detail;
  ASSERT_EQ(a->Compact(&detail), wv::kOk);
  Add(*a, 3);
  Add(*b, 4);
  EXPECT_EQ(Numbers(*b), (std::set<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1, 2, 3, 4}));
}

// The first two objects of the batch are valid and the third is varied. Both refusals must leave
// the file with object 1 alone, although 10 and 11 come before the object that fails.
TEST_F(StoreTest, LoadIsAllOrNothing) {
  auto store = OpenStore();
  Add(*store, 1);
  std::vector<NewObject> batch(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    batch[i].class_name = "Host";
    batch[i].values = {{"uuid", Value::FromUuid(MakeUuid(10 + i))}};
  }
  batch[2].values = {{"uuid", Value::FromUuid(MakeUuid(1))}};  // exists already
  // Starts at a value that is no index of the batch, so a call that leaves it untouched is
  // noticed. The index counts from 0: the third object is 2.
  std::size_t failed = 99;
  std::string detail;
  EXPECT_EQ(store->Load(batch, {}, &failed, &detail), wv::kCreateDetail);
  EXPECT_EQ(failed, 2u);
  batch[2].values = {{"uuid", Value::FromUuid(MakeUuid(10))}};  // twice in the batch
  EXPECT_EQ(store->Load(batch, {}, &failed, &detail), wv::kCreateDetail);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1}));
  batch[2].values = {{"uuid", Value::FromUuid(MakeUuid(12))}};
  // Also shows that the refused loads left nothing in this store's memory, since 10 and 11 would
  // otherwise be duplicates now.
  EXPECT_EQ(store->Load(batch, {}, &failed, &detail), wv::kOk);
  EXPECT_EQ(Numbers(*OpenStore()), (std::set<std::uint32_t>{1, 10, 11, 12}));
}

// Puts one change of each of four kinds through encoding, framing, parsing and decoding. The text
// with quotes and a newline and the negative number are values that a careless text format would
// garble.
TEST(Journal, ChangesRoundTripThroughTheRecordFormat) {
  Change put;
  put.kind = Change::Kind::kPut;
  put.props = {{"uuid", Value::FromUuid(MakeUuid(1))},
               {"name", Value::Text("a \"quoted\" name\n")},
               {"n", Value::Integer(-7)}};
  Change del;
  del.kind = Change::Kind::kDelete;
  del.uuid = MakeUuid(2);
  Change cls;
  cls.kind = Change::Kind::kClassProps;
  cls.text = "Korvane";
  cls.class_props = {{"hWnd", Value::Integer(1), "Tavix"}};
  Change drop;
  drop.kind = Change::Kind::kDeleteClass;
  drop.text = "Old";
  std::vector<Change> changes{put, del, cls, drop};
  std::string framed = Frame(EncodeChanges(changes));
  // A whole frame followed by the first five bytes of another, as an interrupted append leaves it.
  // The parser must return the one whole payload, report the tail as torn, and set good_end to the
  // end of the first frame.
  std::string file = framed + framed.substr(0, 5);
  ParsedFrames parsed = ParseFrames(file);
  ASSERT_EQ(parsed.payloads.size(), 1u);
  EXPECT_TRUE(parsed.torn);
  EXPECT_EQ(parsed.good_end, framed.size());
  auto decoded = DecodeChanges(parsed.payloads[0]);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, changes);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the standard check value
}

}  // namespace
}  // namespace zep::worldview::testing
